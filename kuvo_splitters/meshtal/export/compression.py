"""The compressors of VTK's XML files, as VTK itself writes and reads them.

A compressed appended array is a header of UInt64 numbers (header_type="UInt64",
in the file's byte order) followed by the compressed blocks:

    [number of blocks] [block size] [size of the last block, 0 when it is full]
    [compressed size of block 1] ... [compressed size of block n]

each block being `block size` bytes of the array (the last one shorter)
compressed on its own: zlib's format for vtkZLibDataCompressor, a raw LZ4
block (no size prefix) for vtkLZ4DataCompressor, an .xz stream for
vtkLZMADataCompressor. Blocks are independent, so several threads compress
them at once: zlib's by the pool of threads of the export._deflate module
where it was built (libdeflate when it was built with it, zlib otherwise),
lzma's and lz4's by Python threads (they let go of the interpreter lock while
they work).

zlib is always there; lzma comes with Python 3; lz4 with the `lz4` package
(Debian's python3-lz4).
"""
from __future__ import absolute_import

# VTK reads any block size from the header; blocks of twice VTK's own 32 KiB
# compress as well as larger ones (deflate looks back 32 KiB at most) and
# still give the threads of a small array several blocks to work on.
BLOCK_BYTES = 1 << 16

VTK_NAMES = {"zlib": "vtkZLibDataCompressor", "lz4": "vtkLZ4DataCompressor", "lzma": "vtkLZMADataCompressor"}
DEFAULT_LEVELS = {"zlib": 6, "lz4": 1, "lzma": 6}
LEVELS = {"zlib": (0, 9), "lz4": (1, 9), "lzma": (0, 9)}


class Codec(object):
    """compress(bytes-like) -> bytes, for one compressor at one level."""

    def __init__(self, name, level=None):
        if name not in VTK_NAMES:
            raise ValueError("compressor %r: expected one of %s (or None)" % (name, ", ".join(sorted(VTK_NAMES))))
        lo, hi = LEVELS[name]
        if level is None:
            level = DEFAULT_LEVELS[name]
        try:
            ok = int(level) == level and lo <= level <= hi
        except (TypeError, ValueError):
            ok = False
        if not ok:
            raise ValueError("compression level %r: %s takes %d..%d" % (level, name, lo, hi))
        self.name, self.level = name, int(level)
        self.vtk_name = VTK_NAMES[name]
        self.compress = self._function(name, self.level)

    @staticmethod
    def _function(name, level):
        if name == "zlib":
            import zlib
            return lambda data: zlib.compress(data, level)
        if name == "lzma":
            try:
                import lzma
            except ImportError:
                raise ValueError("compressor 'lzma' needs Python's lzma module, which this Python (%s) lacks"
                                 % _python())
            return lambda data: lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=level)
        try:
            import lz4.block
        except ImportError:
            raise ValueError("compressor 'lz4' needs the lz4 package for this Python (%s); on Debian: "
                             "apt-get install python3-lz4" % _python())
        # VTK's level 1..9 runs from the fastest to the tightest; LZ4's
        # acceleration runs the other way.
        acceleration = 10 - level
        return lambda data: lz4.block.compress(data, mode="fast", acceleration=acceleration, store_size=False)


def _python():
    import sys
    return "%d.%d" % sys.version_info[:2]


def available():
    """The compressors this Python can write."""
    found = ["zlib"]
    for name in ("lz4", "lzma"):
        try:
            Codec(name)
            found.append(name)
        except ValueError:
            pass
    return found


def codec(name, level=None):
    """A Codec, or None for no compression (name None)."""
    if name is None:
        if level is not None:
            raise ValueError("a compression level (%r) without a compressor" % (level,))
        return None
    return Codec(name, level)
