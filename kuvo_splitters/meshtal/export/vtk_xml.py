"""VTK files of a mesh tally, for ParaView and VTK's own readers.

`write_vtk` writes a tally's voxels (see dataset.py for what the files hold)
as VTK's XML format (.vtr for a Cartesian mesh, .vts for a cylinder or a
Cartesian mesh turned by a transform) or as VTK's legacy format (.vtk, see
vtk_legacy.py); `write_points` writes the voxel centres as a point cloud
(.vtp). A cuv tally also gets its per-cell table as `<name>_cells.vtu`.

The XML files keep every array in one appended block of raw binary (no
base64), each array preceded by its byte count as UInt64
(header_type="UInt64"), in the byte order asked for; compressed, each array
is a header of block sizes and the blocks compressed one by one, as VTK's
vtkZLibDataCompressor, vtkLZ4DataCompressor and vtkLZMADataCompressor write
them (see compression.py), which VTK and ParaView read without help.

Every file is written under a temporary name in its folder and renamed once
whole (see output.py).
"""
from __future__ import absolute_import, division

import errno
import io
import os
import struct
import sys
import threading
import time

from . import compression as _compression
from . import dataset as _dataset
from . import frame as _frame
from . import output as _output
from .dataset import Rows, bytes_view as _bytes_view

PY2 = sys.version_info[0] == 2

EXTENSIONS = {"xyz": ".vtr", "rzt": ".vts"}
KIND_EXTENSIONS = {"RectilinearGrid": ".vtr", "StructuredGrid": ".vts", "PolyData": ".vtp",
                   "UnstructuredGrid": ".vtu"}
LEGACY_EXTENSION = ".vtk"
CELLS_SUFFIX = "_cells.vtu"
VTK_SUFFIXES = (".vtr", ".vts", ".vtu", ".vtp", ".vti", ".vtk")
FORMATS = ("xml", "legacy")
BYTE_ORDERS = {"little": "<", "big": ">"}

_TYPES = {"f8": "Float64", "f4": "Float32", "i8": "Int64", "i4": "Int32", "u1": "UInt8", "i1": "Int8",
          "u8": "UInt64", "u4": "UInt32", "i2": "Int16", "u2": "UInt16"}

SLAB_BYTES = _dataset.SLAB_BYTES
# Views gathered before one os.writev.
BATCH_BYTES = 4 << 20
SCRATCH_BUFFERS = 4
# Batches handed to the writing thread and not yet written, at most.
QUEUED_BATCHES = 8
# Files of more array bytes than this are written by a thread of their own
# while the next pieces are made (numpy's copies and the file's writes both
# run without the interpreter lock).
THREADED_BYTES = 8 << 20
# Threads that compress blocks, at most.
COMPRESS_THREADS = 16
# Threads that make and write the arrays of one large uncompressed file, each
# array at its own offset (os.pwritev): a file takes one write at a time (the
# kernel locks it for each), so while one thread copies its bytes into the
# page cache the others make their next pieces, and the file is never idle.
ARRAY_WRITERS = 2
# Their slabs are this many times SLAB_BYTES: with several files written side
# by side, each numpy operation and each write hands the interpreter lock
# over twice, and fewer, larger pieces (2 MiB: still within the last-level
# cache) make the files side by side about a tenth faster here.
ARRAY_SLABS = 2
try:
    IOV_MAX = min(1024, os.sysconf("SC_IOV_MAX"))
except (AttributeError, ValueError, OSError):
    IOV_MAX = 16
if IOV_MAX <= 0:
    IOV_MAX = 16


def _xml_attr(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("\n", "&#10;").replace("\r", "&#13;").replace("\t", "&#9;"))


def text_of(value):
    """A str of the value (bytes decoded as latin-1, which never fails)."""
    if value is None:
        return ""
    if isinstance(value, bytes) and not PY2:
        return value.decode("latin-1")
    return value if isinstance(value, str) else str(value)


def utf8(text):
    if PY2:
        if isinstance(text, unicode):  # noqa: F821
            return text.encode("utf-8")
        return text
    return text.encode("utf-8", "replace")


def string_bytes(value):
    """A field data string as written: UTF-8, no NUL inside."""
    return utf8(text_of(value)).replace(b"\0", b" ")


class Context(object):
    """What an Array's make() is given: the file's byte order, scratch
    buffers lent by the sink, the slab size, and whether Rows may be given."""

    def __init__(self, order, sink=None, views=True):
        import numpy
        self.order = order
        self.sink = sink
        self.views = views
        self.slab_bytes = SLAB_BYTES
        self._numpy = numpy

    def dtype(self, code):
        return self._numpy.dtype(self.order + code)

    def scratch(self, shape, dtype):
        """A buffer of this shape for the next piece; it must be the next piece given."""
        dtype = self._numpy.dtype(dtype)
        count = 1
        for n in shape:
            count *= n
        nbytes = count * dtype.itemsize
        if self.sink is None:
            return self._numpy.empty(shape, dtype=dtype)
        return self.sink.buffer(nbytes)[:nbytes].view(dtype).reshape(shape)


def pieces_of(array, ctx):
    """The pieces of an Array in the file's byte order, checked for their byte count."""
    import numpy
    dtype = ctx.dtype(array.code)
    nbytes = array.ntuples * array.components * dtype.itemsize
    data = array.make(ctx)
    pieces = data if _is_generator(data) else [data]
    done = 0
    for piece in pieces:
        _output.check_cancel()
        if not isinstance(piece, Rows):
            piece = numpy.ascontiguousarray(piece, dtype=dtype)
        done += piece.nbytes
        yield piece
    if done != nbytes:
        raise AssertionError("array %r: %d bytes, expected %d" % (array.name, done, nbytes))


def array_bytes(array, order):
    import numpy
    return array.ntuples * array.components * numpy.dtype(order + array.code).itemsize


# ---------------------------------------------------------------- writing the bytes

class _HandsOver(object):
    """What the writing threads of a file share: an error met on one of them
    is kept in `error` and raised on the calling thread by _raise()."""

    error = None

    def _raise(self):
        if self.error is not None:
            error, self.error = self.error, None
            raise error


class _Sink(_HandsOver):
    """The bytes of one file, in order: pieces (bytes, arrays, Rows) are
    gathered as a list of buffers and written in batches, each with one
    os.writev where there is one, by a thread of its own when `threaded`.

    Scratch buffers come from a pool of SCRATCH_BUFFERS: one lent by
    buffer() is filled and given to put() as the next piece, goes out with
    its batch and comes back to the pool once that batch is written. Every
    other piece must stay unchanged until close(). An error of the thread
    comes out of put, buffer or close."""

    def __init__(self, f, threaded):
        self.f = f
        self.batch = []
        self.batch_bytes = 0
        self.batch_scratch = []
        self.lent = None
        self.made = 0
        self.error = None
        self.thread = None
        self.written = 0
        self.free = _queue_module().Queue()
        if threaded:
            self.work = _queue_module().Queue(maxsize=QUEUED_BATCHES)
            self.thread = threading.Thread(target=self._run)
            self.thread.daemon = True
            self.thread.start()

    # -- the calling thread

    def buffer(self, nbytes):
        import numpy
        if self.lent is not None:
            raise AssertionError("a scratch buffer was lent and not written")
        buf = self._free_buffer()
        if buf is None and self.made < SCRATCH_BUFFERS:
            self.made += 1
        elif buf is None:
            self.flush()
            buf = self._wait_buffer()
        if buf is None or buf.nbytes < nbytes:
            buf = numpy.empty(max(nbytes, SLAB_BYTES), dtype=numpy.uint8)
        self.lent = buf
        return buf

    def put(self, piece):
        self._raise()
        if isinstance(piece, bytes):
            views = [piece] if piece else []
        elif isinstance(piece, Rows):
            views = piece.views
        else:
            views = [_bytes_view(piece)] if piece.nbytes else []
        self.batch.extend(views)
        self.batch_bytes += piece.nbytes if isinstance(piece, Rows) else sum(len(v) for v in views)
        if self.lent is not None:
            self.batch_scratch.append(self.lent)
            self.lent = None
        if self.batch_bytes >= BATCH_BYTES or len(self.batch) >= IOV_MAX or self.batch_scratch:
            self.flush()

    def flush(self):
        if not self.batch and not self.batch_scratch:
            return
        item = (self.batch, self.batch_scratch)
        self.batch, self.batch_bytes, self.batch_scratch = [], 0, []
        if self.thread is None:
            self._write(item)
            self._raise()
        else:
            while True:
                self._raise()
                try:
                    self.work.put(item, timeout=0.05)
                    return
                except _queue_module().Full:
                    if not self.thread.is_alive():
                        raise IOError("the file's writer thread ended")

    def close(self):
        """Writes what is left and waits for the thread."""
        self.flush()
        self._stop()
        self._raise()

    def abort(self):
        """Stops the thread without writing what is left."""
        self.batch, self.batch_scratch = [], []
        self._stop()

    def _stop(self):
        if self.thread is not None:
            self.work.put(None)
            while self.thread.is_alive():
                self.thread.join(0.05)
            self.thread = None

    def _free_buffer(self):
        try:
            return self.free.get_nowait()
        except _queue_module().Empty:
            return None

    def _wait_buffer(self):
        while True:
            self._raise()
            try:
                return self.free.get(timeout=0.05)
            except _queue_module().Empty:
                if self.thread is None or not self.thread.is_alive():
                    raise AssertionError("no scratch buffer comes back")

    # -- the writing thread (or the calling one)

    def _write(self, item):
        views, scratch = item
        try:
            if self.error is None:
                _write_all(self.f, views)
                self.written += sum(len(v) for v in views)
        except BaseException as e:  # handed to the calling thread
            self.error = e
        for buf in scratch:
            self.free.put(buf)

    def _run(self):
        while True:
            item = self.work.get()
            if item is None:
                return
            self._write(item)


class _Job(object):
    """One block to compress; done is set once `result` (or `error`) is there."""
    __slots__ = ("data", "size", "result", "error", "done")

    def __init__(self, data):
        self.data = data
        self.size = len(data)
        self.result = self.error = None
        self.done = threading.Event()


class _CompressingSink(_HandsOver):
    """The appended block of a compressed file. The calling thread cuts each
    array into blocks and hands them to a pool of threads that compress them;
    a writer thread waits for an array's blocks in order and writes the
    array's header of sizes and its blocks, noting where each array starts
    (the offsets of the XML head, written last). The calling thread only
    makes the pieces: compressing and writing run on the other threads.
    At most QUEUED blocks wait to be compressed, so memory stays bounded by
    them and the compressed blocks of the arrays not yet written."""

    QUEUED = 4 * COMPRESS_THREADS

    def __init__(self, f, codec, order, threads=None):
        self.f = f
        self.codec = codec
        self.order = order
        self.offsets = []
        self.position = 0           # bytes of the appended block written
        self.error = None
        self.stopping = False
        self.slots = threading.Semaphore(self.QUEUED)
        self.jobs = _queue_module().Queue()
        self.arrays = _queue_module().Queue()
        n = threads or min(COMPRESS_THREADS, max(1, _cpu_count()))
        self.workers = [threading.Thread(target=self._compress_loop) for _ in range(n)]
        self.writer = threading.Thread(target=self._write_loop)
        for t in self.workers + [self.writer]:
            t.daemon = True
            t.start()
        self.block = None
        self.filled = 0
        self.current = None

    # -- the calling thread

    def begin(self, nbytes):
        self._raise()
        self.current = []
        self.expected = nbytes
        self.block = bytearray(min(_compression.BLOCK_BYTES, nbytes))
        self.filled = 0

    def piece(self, piece):
        if isinstance(piece, Rows):
            for v in piece.views:
                self._take(v)
        else:
            self._take(_bytes_view(piece) if not isinstance(piece, bytes) else piece)

    def _take(self, view):
        view = memoryview(view)
        if not PY2 and view.format != "B":
            view = view.cast("B")
        at = 0
        n = len(view)
        while at < n:
            room = len(self.block) - self.filled
            k = min(room, n - at)
            self.block[self.filled:self.filled + k] = view[at:at + k]
            self.filled += k
            at += k
            if self.filled == len(self.block):
                self._submit()

    def _submit(self):
        data = bytes(self.block[:self.filled]) if self.filled < len(self.block) else self.block
        if PY2:
            data = bytes(data)     # Python 2.7's zlib takes no bytearray
        while not self.slots.acquire(False):
            self._raise()
            self._wait_a_little()
        job = _Job(data)
        self.current.append(job)
        self.jobs.put(job)
        self.expected -= self.filled
        self.block = bytearray(min(_compression.BLOCK_BYTES, max(self.expected, 1)))
        self.filled = 0

    def end(self):
        if self.filled:
            self._submit()
        self.arrays.put(self.current)
        self.current = None
        self._raise()

    def close(self):
        """Waits until every array is written; returns the offsets."""
        self.arrays.put(None)
        while self.writer.is_alive():
            self.writer.join(0.05)
        self._stop_workers()
        self._raise()
        return self.offsets

    def abort(self):
        self.stopping = True
        self.arrays.put(None)
        self._stop_workers()
        while self.writer.is_alive():
            self.writer.join(0.05)

    def _stop_workers(self):
        for _ in self.workers:
            self.jobs.put(None)
        for t in self.workers:
            while t.is_alive():
                t.join(0.05)
        self.workers = []

    def _wait_a_little(self):
        import time
        time.sleep(0.001)

    # -- the other threads

    def _compress_loop(self):
        while True:
            job = self.jobs.get()
            if job is None:
                return
            try:
                if not self.stopping:
                    job.result = self.codec.compress(job.data)
            except BaseException as e:
                job.error = e
            job.data = None
            job.done.set()
            self.slots.release()

    def _write_loop(self):
        block = _compression.BLOCK_BYTES
        while True:
            jobs = self.arrays.get()
            if jobs is None:
                return
            try:
                for job in jobs:
                    while not job.done.wait(0.05):
                        if self.stopping:
                            return
                    if job.error is not None:
                        raise job.error
                if self.stopping or self.error is not None:
                    continue
                sizes = [len(j.result) for j in jobs]
                nblocks = len(jobs)
                last = 0
                if nblocks:
                    # the uncompressed size of the last block when it is short
                    rest = jobs[-1].size
                    last = rest if rest != block else 0
                head = struct.pack(self.order + "%dQ" % (3 + nblocks), nblocks, block, last, *sizes)
                self.offsets.append(self.position)
                _write_all(self.f, [head] + [j.result for j in jobs])
                self.position += len(head) + sum(sizes)
            except BaseException as e:
                self.error = e
            finally:
                for job in jobs:
                    job.result = None


class _BlocksSink(_HandsOver):
    """The appended block of a zlib-compressed file, compressed by the pool
    of threads of the export._deflate module (see _pool): the calling thread
    hands each array's buffers to the pool as they are made, in batches of
    BATCH_BLOCKS blocks, and goes on making the next ones while the pool
    compresses them; a writer thread collects the batches in order and
    writes their blocks at once, after room for the array's header of sizes
    (its length follows from the array's byte count), which it fills in when
    the array is whole. At most QUEUED batches are handed over and not yet
    written, so memory stays bounded by them. The same interface as
    _CompressingSink."""

    BATCH_BLOCKS = 32
    QUEUED = 8

    def __init__(self, f, codec, order):
        self.f = f
        self.level = codec.level
        self.order = order
        self.offsets = []
        self.position = 0
        self.error = None
        self.stopping = False
        self.pool = _pool()
        self.base = f.tell()      # where the appended block starts in the file
        self.tickets = []         # handed over, not yet collected (the pool holds their buffers)
        self.slots = threading.Semaphore(self.QUEUED)
        self.work = _queue_module().Queue()
        self.writer = threading.Thread(target=self._write_loop)
        self.writer.daemon = True
        self.writer.start()
        self.views = []
        self.start = 0          # bytes of views[0] already handed over
        self.held = 0           # bytes in views past `start`

    # -- the calling thread

    def begin(self, nbytes):
        self._raise()
        self.views, self.start, self.held = [], 0, 0
        self.work.put(("begin", nbytes))

    def piece(self, piece):
        if isinstance(piece, Rows):
            views = piece.views
        elif isinstance(piece, bytes):
            views = [piece]
        else:
            views = [_bytes_view(piece)]
        for v in views:
            n = len(v)
            if n:
                self.views.append(v)
                self.held += n
        batch = self.BATCH_BLOCKS * _compression.BLOCK_BYTES
        if self.held >= batch:
            self._hand_over(batch * (self.held // batch))

    def _hand_over(self, length):
        """Hands the next `length` bytes to the pool; keeps the views that hold bytes past them."""
        while not self.slots.acquire(False):
            self._raise()
            if not self.writer.is_alive():
                raise IOError("the file's writer thread ended")
            time.sleep(0.0005)
        ticket = self.pool.submit(self.views, _compression.BLOCK_BYTES, self.level, self.start, length)
        self.tickets.append(ticket)
        self.work.put(("batch", ticket))
        skip = self.start + length
        k = 0
        while k < len(self.views) and skip >= len(self.views[k]):
            skip -= len(self.views[k])
            k += 1
        self.views = self.views[k:]
        self.start = skip if self.views else 0
        self.held -= length

    def end(self):
        if self.held:
            self._hand_over(self.held)
        self.views = []
        self.work.put(("end",))
        self._raise()

    def close(self):
        """Waits until every array is written; returns the offsets."""
        self.work.put(None)
        while self.writer.is_alive():
            self.writer.join(0.05)
        self._raise()
        return self.offsets

    def abort(self):
        self.stopping = True
        self.work.put(None)
        while self.writer.is_alive():
            self.writer.join(0.05)
        self._collect_rest()

    def _collect_rest(self):
        # the pool lets go of a submission's buffers when it is collected
        for ticket in self.tickets:
            try:
                self.pool.collect(ticket)
            except Exception:
                pass
        self.tickets = []

    # -- the writer thread

    def _write_loop(self):
        block = _compression.BLOCK_BYTES
        sizes, head_at, nblocks, nbytes = [], 0, 0, 0
        while True:
            item = self.work.get()
            if item is None or self.stopping:
                return
            if self.error is not None:
                continue
            try:
                if item[0] == "begin":
                    nbytes = item[1]
                    nblocks = -(-nbytes // block)
                    sizes, head_at = [], self.position
                    self.offsets.append(head_at)
                    room = 8 * (3 + nblocks)
                    _write_all(self.f, [bytes(bytearray(room))])
                    self.position += room
                elif item[0] == "batch":
                    got = self.pool.collect(item[1])
                    self.tickets.remove(item[1])
                    _write_all(self.f, got)
                    self.slots.release()
                    sizes.extend(len(b) for b in got)
                    self.position += sum(len(b) for b in got)
                else:
                    if len(sizes) != nblocks:
                        raise AssertionError("%d blocks compressed, %d expected" % (len(sizes), nblocks))
                    last = nbytes % block if nblocks else 0
                    head = struct.pack(self.order + "%dQ" % (3 + nblocks), nblocks, block, last, *sizes)
                    _write_at(self.f, head, self.base + head_at)
            except BaseException as e:  # handed to the calling thread
                self.error = e


# The pool of export._deflate's threads: one per process, made at its first
# use (a process made by fork gets a pool of its own: the parent's threads
# stayed with the parent).
_POOL = {}
_POOL_LOCK = threading.Lock()


def _pool():
    from . import _deflate
    with _POOL_LOCK:
        pid = os.getpid()
        pool = _POOL.get("pool")
        if pool is not None and _POOL.get("pid") != pid:
            pool = None
        if pool is None:
            pool = _deflate.Compressor(min(COMPRESS_THREADS, max(1, _cpu_count())))
            _POOL.update(pool=pool, pid=pid)
        return pool


def _write_at(f, data, offset):
    """Writes `data` at `offset` of the file, leaving its position at the end of what was written before."""
    pwrite = getattr(os, "pwrite", None)
    if pwrite is not None:
        view = memoryview(data)
        while len(view):
            n = pwrite(f.fileno(), view, offset)
            if n <= 0:
                raise IOError("%s: nothing written" % getattr(f, "name", "file"))
            view, offset = view[n:], offset + n
        return
    end = f.tell()          # Python 2.7: no os.pwrite
    f.seek(offset)
    _write_all(f, [data])
    f.seek(end)


_PWRITEV = getattr(os, "pwritev", None)


def _pwrite_all(fd, views, offset):
    """Writes the buffers in order from `offset` on (os.pwritev), all of
    each: a short write goes on where it stopped."""
    at = [offset]

    def write(batch):
        n = _PWRITEV(fd, batch, at[0])
        if n <= 0:
            raise IOError(errno.EIO, "nothing written")
        at[0] += n
        return n
    _gather_all(write, views)


def _gather_all(write, views):
    """Hands the non-empty buffers to write(batch) (a gathering write of at
    most IOV_MAX buffers, returning the bytes it took; it raises when it
    takes none) until every byte is written: a short write goes on where it
    stopped."""
    views = [v for v in views if len(v)]   # a gathering write of nothing but empty buffers returns 0
    i = 0
    while i < len(views):
        n = write(views[i:i + IOV_MAX])
        while n and i < len(views):
            if n >= len(views[i]):
                n -= len(views[i])
                i += 1
            else:
                views[i] = memoryview(views[i])[n:]
                n = 0


class _Scratch(object):
    """The scratch buffer of a thread that writes each piece before it makes
    the next: one buffer, grown when a piece needs more, used again and again
    (a fresh buffer would pay a page fault for every 4 KiB it is filled with)."""

    def __init__(self):
        self.buf = None

    def buffer(self, nbytes):
        import numpy
        if self.buf is None or self.buf.nbytes < nbytes:
            self.buf = numpy.empty(max(nbytes, SLAB_BYTES), dtype=numpy.uint8)
        return self.buf


def _drain(q):
    try:
        while True:
            q.get_nowait()
    except _queue_module().Empty:
        pass


def _blocks_module():
    """export._deflate where it was built (zlib blocks by threads), else None."""
    try:
        from . import _deflate
        return _deflate
    except ImportError:
        return None


def _cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        try:
            import multiprocessing
            return multiprocessing.cpu_count()
        except (ImportError, NotImplementedError):
            return 1


def _queue_module():
    try:
        import queue
    except ImportError:  # Python 2.7
        import Queue as queue
    return queue


def _is_generator(x):
    return hasattr(x, "__next__") or (PY2 and hasattr(x, "next") and not hasattr(x, "__len__"))


def _write_all(f, views):
    """Writes the buffers in order, all of each (a short write goes on where it stopped)."""
    writev = getattr(os, "writev", None)
    if writev is None:
        for v in views:
            while len(v):
                n = f.write(v)
                if not n:
                    raise IOError("%s: nothing written" % getattr(f, "name", "file"))
                v = v[n:]
        return
    fd = f.fileno()

    def write(batch):
        n = writev(fd, batch)
        if n <= 0:
            raise IOError("%s: nothing written" % getattr(f, "name", "file"))
        return n
    _gather_all(write, views)


# ---------------------------------------------------------------- the XML document

class _Document(object):
    """The XML head of a Dataset, with the appended arrays in the order the
    head names them."""

    def __init__(self, ds, order, codec):
        self.ds, self.order, self.codec = ds, order, codec
        self.arrays = []
        self.lines = []
        self._build()

    def _array(self, array, tag="DataArray"):
        k = len(self.arrays)
        self.arrays.append(array)
        if array.code == "str":
            self.lines.append(('<Array type="String" Name="%s" NumberOfTuples="1" format="appended" offset="'
                               % _xml_attr(array.name), k, '"/>'))
            return
        comp = ' NumberOfComponents="%d"' % array.components if array.components != 1 else ""
        self.lines.append(('<%s type="%s" Name="%s"%s NumberOfTuples="%d" format="appended" offset="'
                           % (tag, _TYPES[array.code], _xml_attr(array.name), comp, array.ntuples), k, '"/>'))

    def _line(self, text):
        self.lines.append(text)

    def _data(self, tag, arrays, scalars):
        if not arrays:
            return
        self._line("<%s%s>" % (tag, ' Scalars="%s"' % _xml_attr(scalars) if scalars else ""))
        for a in arrays:
            self._array(a)
        self._line("</%s>" % tag)

    def _build(self):
        ds = self.ds
        kind = ds.kind
        if ds.cells is not None:
            extent = "0 %d 0 %d 0 %d" % ds.cells
            self._line('<%s WholeExtent="%s">' % (kind, extent))
        else:
            self._line("<%s>" % kind)
        if ds.field:
            self._line("<FieldData>")
            for a in ds.field:
                self._array(a)
            self._line("</FieldData>")
        if kind == "PolyData":
            self._line('<Piece NumberOfPoints="%d" NumberOfVerts="%d" NumberOfLines="0" NumberOfStrips="0" '
                       'NumberOfPolys="0">' % (ds.npoints, ds.ncells))
        elif kind == "UnstructuredGrid":
            self._line('<Piece NumberOfPoints="%d" NumberOfCells="%d">' % (ds.npoints, ds.ncells))
        else:
            self._line('<Piece Extent="%s">' % extent)
        self._data("PointData", ds.point_data, ds.scalars if ds.cells is None else None)
        self._data("CellData", ds.cell_data, ds.scalars if ds.cells is not None else None)
        if ds.coordinates is not None:
            self._line("<Coordinates>")
            for a in ds.coordinates:
                self._array(a)
            self._line("</Coordinates>")
        if ds.points is not None:
            self._line("<Points>")
            self._array(ds.points)
            self._line("</Points>")
        if ds.topology:
            tag = "Verts" if kind == "PolyData" else "Cells"
            self._line("<%s>" % tag)
            for a in ds.topology:
                self._array(a)
            self._line("</%s>" % tag)
        self._line("</Piece>")
        self._line("</%s>" % kind)

    def head(self, offsets, width=None):
        """The bytes before the appended data; offsets padded to `width`
        characters (with spaces after the attribute) when given."""
        attrs = 'type="%s" version="1.0" byte_order="%s" header_type="UInt64"' % (
            self.ds.kind, "LittleEndian" if self.order == "<" else "BigEndian")
        if self.codec is not None:
            attrs += ' compressor="%s"' % self.codec.vtk_name
        out = ['<?xml version="1.0"?>', "<VTKFile %s>" % attrs]
        for line in self.lines:
            if isinstance(line, tuple):
                start, k, end = line
                text = "%d" % offsets[k]
                pad = " " * (width - len(text)) if width else ""
                out.append(start + text + '"' + pad + end[1:])
            else:
                out.append(line)
        out.append('<AppendedData encoding="raw">')
        return utf8("\n".join(out) + "\n_")

    TAIL = b"\n</AppendedData>\n</VTKFile>\n"

    def write(self, f):
        if self.codec is None:
            self._write_raw(f)
        else:
            self._write_compressed(f)

    def _sizes(self):
        return [len(string_bytes(a.make(None))) + 1 if a.code == "str" else array_bytes(a, self.order)
                for a in self.arrays]

    def _write_raw(self, f):
        sizes = self._sizes()
        offsets, at = [], 0
        for n in sizes:
            offsets.append(at)
            at += 8 + n
        head = self.head(offsets)
        _reserve(f, len(head) + at + len(self.TAIL))
        writers = min(ARRAY_WRITERS, len(self.arrays), max(1, _cpu_count()))
        if at >= THREADED_BYTES and writers > 1 and _PWRITEV is not None:
            self._write_raw_at(f.fileno(), head, sizes, offsets, writers)
            return
        sink = _Sink(f, at >= THREADED_BYTES)
        ctx = Context(self.order, sink)
        try:
            sink.put(head)
            for array, n in zip(self.arrays, sizes):
                sink.put(struct.pack(self.order + "Q", n))
                if array.code == "str":
                    sink.put(string_bytes(array.make(ctx)) + b"\0")
                    continue
                for piece in pieces_of(array, ctx):
                    sink.put(piece)
            sink.put(self.TAIL)
            sink.close()
        finally:
            sink.abort()

    def _write_raw_at(self, fd, head, sizes, offsets, writers):
        """The raw layout by `writers` threads, each taking the next array
        (the largest first) and writing its pieces where they belong, one
        os.pwritev a piece, from where they lie (the tally's own rows, or a
        scratch buffer of the thread's own, used again for its next piece)."""
        base = len(head)
        _pwrite_all(fd, [head], 0)
        _pwrite_all(fd, [self.TAIL], base + offsets[-1] + 8 + sizes[-1])
        jobs = sorted(range(len(self.arrays)), key=lambda k: -sizes[k])
        state = {"next": 0, "error": None}
        lock = threading.Lock()

        def take():
            with lock:
                if state["error"] is not None or state["next"] >= len(jobs):
                    return None
                k = jobs[state["next"]]
                state["next"] += 1
                return k

        def run():
            ctx = Context(self.order, _Scratch())
            ctx.slab_bytes = SLAB_BYTES * ARRAY_SLABS
            try:
                while True:
                    k = take()
                    if k is None:
                        return
                    array, at = self.arrays[k], base + offsets[k]
                    if array.code == "str":
                        _pwrite_all(fd, [struct.pack(self.order + "Q", sizes[k]),
                                         string_bytes(array.make(ctx)) + b"\0"], at)
                        continue
                    _pwrite_all(fd, [struct.pack(self.order + "Q", sizes[k])], at)
                    at += 8
                    for piece in pieces_of(array, ctx):
                        if state["error"] is not None:
                            return
                        views = piece.views if isinstance(piece, Rows) else [_bytes_view(piece)]
                        _pwrite_all(fd, views, at)
                        at += piece.nbytes
            except BaseException as e:  # handed to the calling thread
                with lock:
                    if state["error"] is None:
                        state["error"] = e

        threads = [threading.Thread(target=run) for _ in range(writers)]
        for t in threads:
            t.daemon = True
            t.start()
        try:
            for t in threads:
                while t.is_alive():
                    t.join(0.05)
        except BaseException:
            with lock:
                if state["error"] is None:
                    state["error"] = _output.Cancelled()
            for t in threads:
                t.join()
            raise
        if state["error"] is not None:
            raise state["error"]

    def _write_compressed(self, f):
        width = 20
        placeholder = self.head([0] * len(self.arrays), width)
        _write_all(f, [placeholder])
        if self.codec.name == "zlib" and _blocks_module() is not None:
            sink = _BlocksSink(f, self.codec, self.order)
        else:
            sink = _CompressingSink(f, self.codec, self.order)
        ctx = Context(self.order, None, views=True)
        try:
            for array in self.arrays:
                if array.code == "str":
                    data = string_bytes(array.make(ctx)) + b"\0"
                    sink.begin(len(data))
                    sink.piece(data)
                else:
                    sink.begin(array_bytes(array, self.order))
                    for piece in pieces_of(array, ctx):
                        sink.piece(piece)
                sink.end()
            offsets = sink.close()
        except BaseException:
            sink.abort()
            raise
        _write_all(f, [self.TAIL])
        head = self.head(offsets, width)
        if len(head) != len(placeholder):
            raise AssertionError("the XML head changed its length")
        f.seek(0)
        _write_all(f, [head])


def _reserve(f, nbytes):
    """The file's blocks allocated at once for its known size (posix_fallocate):
    the writes that follow then only copy their bytes, a third faster on
    ext4 than writes that allocate as they go. A full disk shows here, before
    any byte is written; a file system that cannot allocate ahead is
    written as it comes."""
    fallocate = getattr(os, "posix_fallocate", None)
    if fallocate is None or nbytes <= 0:
        return
    try:
        fallocate(f.fileno(), 0, nbytes)
    except OSError as e:
        if e.errno in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG):
            raise


def write_dataset(ds, path, order="<", codec=None, final=None):
    """Writes a Dataset as VTK XML into `path` (a file made for it)."""
    doc = _Document(ds, order, codec)
    with io.open(path, "wb", buffering=0) as f:
        doc.write(f)


# ---------------------------------------------------------------- the entry points

def target_path(path, kind_or_geometry, format="xml"):
    """The path to write: `path` itself when it ends in the right extension,
    `path` + the extension when it ends in none of VTK's; ValueError
    (output.OutputError) for another VTK extension."""
    path = _output.fspath(path)
    if format == "legacy":
        ext = LEGACY_EXTENSION
    else:
        ext = EXTENSIONS.get(kind_or_geometry) or KIND_EXTENSIONS[kind_or_geometry]
    if not path:
        raise _output.OutputError("no file name given for the VTK file")
    if not os.path.basename(path) or os.path.isdir(path):
        raise _output.OutputError("%s: is a directory, not a file name for the VTK file" % path)
    low = path.lower()
    if low.endswith(ext):
        return path
    for other in VTK_SUFFIXES:
        if low.endswith(other):
            raise _output.OutputError("%s: this tally is written as a %s file (%s format), not %s"
                                      % (path, ext, format, other))
    return path + ext


def cells_path(path):
    low = path.lower()
    stem = path[:-4] if low[-4:] in (".vtr", ".vts", ".vtk") else path
    return stem + ("_cells.vtk" if low.endswith(".vtk") else CELLS_SUFFIX)


def _check_format(format, byte_order, compressor, level):
    if format not in FORMATS:
        raise ValueError("format %r: expected 'xml' or 'legacy'" % (format,))
    if byte_order not in BYTE_ORDERS:
        raise ValueError("byte_order %r: expected 'little' or 'big'" % (byte_order,))
    if format == "legacy":
        if compressor is not None or level is not None:
            raise ValueError("VTK's legacy format has no compression (compressor=%r)" % (compressor,))
        if byte_order != "big":
            raise ValueError("VTK's legacy binary files are big-endian: byte_order='big' (or the XML format)")
        return None
    return _compression.codec(compressor, level)


def grid_kind(tally, options):
    """The VTK data set kind a tally's voxels are written as."""
    if tally.geometry == "xyz" and _frame.is_identity_rotation(options.transform):
        return "RectilinearGrid"
    return "StructuredGrid"


def plan(tally, path, format="xml", byte_order=None, compressor=None, level=None, **choices):
    """Checks every argument of write_vtk and works out the files: returns
    (options, codec, order, [(final path, make Dataset)]), raising
    ValueError before anything is written."""
    if byte_order is None:
        byte_order = "big" if format == "legacy" else "little"
    codec = _check_format(format, byte_order, compressor, level)
    options = _dataset.Options(tally=tally, **choices)
    _dataset.check(tally)
    kind = grid_kind(tally, options)
    final = target_path(path, kind, format)
    _output.check_target(final)
    holder = {}

    def grid():
        holder["ds"], holder["frame"] = _dataset.grid(tally, options)
        return holder["ds"]

    files = [(final, grid)]
    if _dataset.cells_table(tally) is not None:
        files.append((cells_path(final), lambda: _dataset.cells_points(tally, options, holder.get("frame"))))
    # the arrays are chosen here, so that a bad choice fails before any file is made
    _dataset.cell_quantities(tally, options)
    return options, codec, BYTE_ORDERS[byte_order], files


def write_planned(planned, outputs, format):
    """Writes planned files into temporaries of `outputs` (output.Outputs);
    an error names the file asked for."""
    options, codec, order, files = planned
    for k in range(len(files)):
        prepared(planned, k, outputs, format)()


def prepared(planned, k, outputs, format):
    """The k-th file of a plan made ready to write: its temporary taken and
    its Dataset made (here, on the calling thread); returns the function that
    writes it. An error names the file asked for."""
    options, codec, order, files = planned
    final, make = files[k]
    tmp = outputs.add(final)
    try:
        ds = make()
    except (IOError, OSError) as e:
        raise _output.naming(e, final)

    def write():
        try:
            if format == "legacy":
                from . import vtk_legacy
                vtk_legacy.write_dataset(ds, tmp)
            else:
                write_dataset(ds, tmp, order, codec)
        except (IOError, OSError) as e:
            raise _output.naming(e, final)
    return write


def write_vtk(tally, path, segment_degrees=_frame.SEGMENT_DEGREES, energy=None, time=None, total_only=False,
              error=True, scale=1.0, format="xml", byte_order=None, compressor=None, level=None, transform=None,
              by_value=False):
    """See export.write_vtk."""
    planned = plan(tally, path, format, byte_order, compressor, level, segment_degrees=segment_degrees,
                   energy=energy, time=time, total_only=total_only, error=error, scale=scale,
                   transform=transform, by_value=by_value)
    outputs = _output.Outputs()
    try:
        write_planned(planned, outputs, format)
        return outputs.commit()
    finally:
        outputs.discard()


def write_vtk_all(tallies, paths, workers=None, segment_degrees=_frame.SEGMENT_DEGREES, energy=None, time=None,
                  total_only=False, error=True, scale=1.0, format="xml", byte_order=None, compressor=None,
                  level=None, transform=None, by_value=False):
    """See export.write_vtk_all."""
    from . import workers as _workers
    tallies = list(tallies)
    if callable(paths):
        paths = [paths(t) for t in tallies]
    paths = list(paths)
    if len(paths) != len(tallies):
        raise ValueError("%d tallies and %d paths" % (len(tallies), len(paths)))
    writers = _workers.Writers(workers)
    # every choice checked before any file is made
    planned = [plan(t, p, format, byte_order, compressor, level, segment_degrees=segment_degrees, energy=energy,
                    time=time, total_only=total_only, error=error, scale=scale, transform=transform,
                    by_value=by_value) for t, p in zip(tallies, paths)]
    outputs = _output.Outputs()
    try:
        for pl in planned:
            for final, _ in pl[3]:
                outputs.reserve(final)
        # the largest files first, so that the last one to start is a small
        # one; each file's Dataset is made here before its thread starts
        # (a short piece of Python that, on the threads, would wait for the
        # interpreter lock while the files started before it are made), so
        # that the largest file's first bytes go out first
        order = sorted(range(len(planned)), key=lambda k: -_cells_written(tallies[k], planned[k][0]))
        try:
            for k in order:
                for j in range(len(planned[k][3])):
                    if j:
                        # a cuv tally's cells file: its points made on its thread
                        writers.submit(lambda pl=planned[k], j=j: prepared(pl, j, outputs, format)())
                    else:
                        writers.submit(prepared(planned[k], j, outputs, format))
            writers.finish()
        except BaseException:
            writers.cancel()
            raise
        return outputs.commit()
    finally:
        outputs.discard()


def _cells_written(tally, options):
    """About how many values per array a tally's grid file holds (a
    cylinder's theta bins cut into segments), to start the largest first."""
    shape = [len(tally.edges[c]) - 1 for c in _dataset.letters_of(tally)]
    if tally.geometry == "rzt":
        shape[2] = len(_frame.theta_segments(tally.edges["t"], options.segment_degrees)[1])
    return shape[0] * shape[1] * shape[2]


def write_points(tally, path, energy=None, time=None, total_only=False, error=True, scale=1.0, format="xml",
                 byte_order=None, compressor=None, level=None, transform=None, by_value=False, outputs=None):
    """See export.write_points. With `outputs` (output.Outputs) the file is
    left under its temporary name for the caller's commit."""
    if byte_order is None:
        byte_order = "big" if format == "legacy" else "little"
    codec = _check_format(format, byte_order, compressor, level)
    options = _dataset.Options(energy=energy, time=time, total_only=total_only, error=error, scale=scale,
                               transform=transform, by_value=by_value, tally=tally)
    _dataset.check(tally)
    final = target_path(path, "PolyData", format)
    _output.check_target(final)
    _dataset.cell_quantities(tally, options)
    own = outputs is None
    if own:
        outputs = _output.Outputs()
    try:
        tmp = outputs.add(final)
        try:
            ds = _dataset.point_cloud(tally, options)
            if format == "legacy":
                from . import vtk_legacy
                vtk_legacy.write_dataset(ds, tmp)
            else:
                write_dataset(ds, tmp, BYTE_ORDERS[byte_order], codec)
        except (IOError, OSError) as e:
            raise _output.naming(e, final)
        return outputs.commit() if own else [final]
    finally:
        if own:
            outputs.discard()
