"""The inputs of mesh.read that are no plain file: compressed files (gzip,
bzip2, xz, told by their first bytes) and binary file objects.

A thread of its own reads the input, decompresses it with the standard
library's zlib, bz2 or lzma (each gives up the interpreter lock while it
works), and hands the bytes to the reader's feed, which writes them into an
unlinked temporary file and lets the parse read them as they come. The
parse goes on meanwhile; memory stays bounded by the pieces in flight.
"""
import threading
import zlib

try:
    import bz2
except ImportError:  # an interpreter built without it
    bz2 = None
try:
    import lzma
except ImportError:  # Python 2.7 has none
    lzma = None

PIECE = 1 << 18  # compressed bytes a read: small pieces stay in the caches

MAGIC = [(b"\x1f\x8b", "gzip"), (b"BZh", "bzip2"), (b"\xfd7zXZ\x00", "xz")]
LONGEST_MAGIC = 6


def kind_of(head):
    """'gzip', 'bzip2', 'xz' or None (plain text) for the first bytes."""
    for magic, kind in MAGIC:
        if head[:len(magic)] == magic:
            return kind
    return None


def decompressor(kind, name):
    """A new decompressor of one stream (member) of that kind."""
    if kind == "gzip":
        return zlib.decompressobj(16 + zlib.MAX_WBITS)
    if kind == "bzip2":
        if bz2 is None:
            raise IOError("%s is bzip2-compressed, and this Python has no bz2 module" % name)
        return bz2.BZ2Decompressor()
    if lzma is None:
        raise IOError("%s is xz-compressed, which needs the lzma module of Python 3 (Python 2.7 has none): "
                      "decompress it first (xz -d) or read it under Python 3" % name)
    return lzma.LZMADecompressor()


def _reader_of(source):
    read = getattr(source, "read", None)
    if read is not None:
        return read
    readinto = source.readinto

    def read_by_readinto(n):
        buf = bytearray(n)
        got = readinto(buf)
        return bytes(buf[:got or 0])
    return read_by_readinto


def _binary(data):
    if not isinstance(data, bytes):
        raise TypeError("mesh.read needs a binary file object (opened with 'rb'): its read() gave %s, not bytes"
                        % type(data).__name__)
    return data


class _Decompressed(object):
    """The decompressed bytes of a compressed input, stream after stream
    (gzip members, bzip2 and xz streams written one after the other)."""

    def __init__(self, kind, name):
        self.kind = kind
        self.name = name
        self.d = decompressor(kind, name)
        self.began = False  # the current stream has taken bytes

    def feed(self, data):
        out = []
        while data:
            self.began = True
            out.append(self.d.decompress(data))
            rest = self.d.unused_data
            if not rest or not self.ended():
                break
            # the next stream; what follows the last one must be one too
            self.d = decompressor(self.kind, self.name)
            self.began = False
            data = rest
        return b"".join(out)

    def ended(self):
        eof = getattr(self.d, "eof", None)
        return True if eof is None else eof  # Python 2.7's decompressors do not say

    def finish(self):
        if self.began and getattr(self.d, "eof", True) is False:
            raise EOFError("%s ends inside its %s data (the compressed file is cut short)" % (self.name, self.kind))
        flush = getattr(self.d, "flush", None)
        return flush() if flush is not None else b""


def _copy(read, feed, name):
    head = b""
    while len(head) < LONGEST_MAGIC:
        data = _binary(read(PIECE))
        if not data:
            break
        head += data
    kind = kind_of(head)
    unpack = _Decompressed(kind, name) if kind else None
    data = head
    while data:
        out = unpack.feed(data) if unpack else data
        if out and not feed.write(out):
            return  # the reader has gone
        data = _binary(read(PIECE))
    if unpack:
        tail = unpack.finish()
        if tail:
            feed.write(tail)


def _produce(source, is_path, feed, name):
    try:
        if is_path:
            with open(source, "rb") as f:
                _copy(f.read, feed, name)
        else:
            _copy(_reader_of(source), feed, name)
    except BaseException as e:  # handed to the reader, which raises it where it reads
        feed.finish(e)
    else:
        feed.finish(None)


def start(source, is_path, feed, name):
    """Starts the thread that fills `feed` from `source` (a path, or a binary
    file object); returns it."""
    t = threading.Thread(target=_produce, args=(source, is_path, feed, name), name="meshtal input")
    t.daemon = True
    t.start()
    return t
