// mesh.read's inputs: plain files in place, compressed files and file
// objects streamed (see input.h).
#include "input.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "../frame/compat.h"

namespace meshtal {
namespace mesh {

namespace {

// ------------------------------------------------------------------ the feed

// What the producer thread writes to: write(bytes) -> True, or False once
// the reader has gone; finish(None) at the end of the input, finish(exc)
// when reading or decompressing failed (the reader raises exc).
struct FeedObject {
    PyObject_HEAD
    std::shared_ptr<StreamBuffer>* stream;
    PyObject* failure;  // the producer's exception, or null
    bool finished;
};

// The slots are filled in when the type is readied; the header alone here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FeedType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The producer's exception holds its traceback, whose frames hold the feed:
// the collector must see the feed's reference to break that cycle.
int feed_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<FeedObject*>(self)->failure);
    return 0;
}

int feed_clear(PyObject* self) {
    FeedObject* f = reinterpret_cast<FeedObject*>(self);
    PyObject* failure = f->failure;
    f->failure = nullptr;
    Py_XDECREF(failure);
    return 0;
}

void feed_dealloc(PyObject* self) {
    FeedObject* f = reinterpret_cast<FeedObject*>(self);
    PyObject_GC_UnTrack(self);
    // A producer that went without a word: the reader must not wait for it.
    if (f->stream && !f->finished) (*f->stream)->finish(StreamBuffer::kProducerFailed);
    delete f->stream;
    Py_XDECREF(f->failure);
    Py_TYPE(self)->tp_free(self);
}

PyObject* feed_write(PyObject* self, PyObject* data) {
    FeedObject* f = reinterpret_cast<FeedObject*>(self);
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    int err;
    StreamBuffer* stream = f->stream->get();
    Py_BEGIN_ALLOW_THREADS
    err = stream->append(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&view);
    if (err == ECANCELED) Py_RETURN_FALSE;
    if (err) {
        errno = err;
        return PyErr_SetFromErrno(PyExc_IOError);
    }
    Py_RETURN_TRUE;
}

PyObject* feed_finish(PyObject* self, PyObject* failure) {
    FeedObject* f = reinterpret_cast<FeedObject*>(self);
    if (failure != Py_None) {
        Py_XDECREF(f->failure);
        f->failure = Ref::borrow(failure).release();
    }
    f->finished = true;
    // A compressed file cut short (EOFError) ends the text where its
    // decompressed bytes end: the tallies wholly before the cut are read
    // and handed out, and the reader raises the failure where it stops.
    // Any other failure stops the reads at once.
    const bool cut = failure != Py_None && PyObject_IsInstance(failure, PyExc_EOFError) == 1;
    (*f->stream)->finish(failure == Py_None || cut ? 0 : StreamBuffer::kProducerFailed);
    Py_RETURN_NONE;
}

PyMethodDef feed_methods[] = {
    {"write", feed_write, METH_O, "write(data) -> True, or False once the reader has gone"},
    {"finish", feed_finish, METH_O, "finish(exception or None): the end of the input"},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------ waiting

// The reader waits for the producer without the interpreter lock (the
// producer needs it), and answers a Ctrl-C while it waits.
void* release_lock() { return compat::holds_gil() ? PyEval_SaveThread() : nullptr; }

void restore_lock(void* held) {
    if (held) PyEval_RestoreThread(static_cast<PyThreadState*>(held));
}

bool interrupted(void* held) {
    if (!held) return false;  // a worker thread, or a wait whose caller checks itself
    PyEval_RestoreThread(static_cast<PyThreadState*>(held));
    bool stop = PyErr_CheckSignals() < 0;  // the exception stays set
    PyThreadState* again = PyEval_SaveThread();
    (void)again;  // the same thread state as `held`
    return stop;
}

const WaitHooks kHooks = {release_lock, restore_lock, interrupted};

// ------------------------------------------------------------------ opening

bool is_path_like(PyObject* source) {
    if (PyUnicode_Check(source) || PyBytes_Check(source)) return true;
#if MESHTAL_PY3
    return PyObject_HasAttrString(source, "__fspath__") != 0;
#else
    return false;
#endif
}

bool is_file_object(PyObject* source) {
    return PyObject_HasAttrString(source, "readinto") || PyObject_HasAttrString(source, "read");
}

const char* compression_of(const char* head, long long n) {
    auto starts = [&](const char* magic, long long len) { return n >= len && std::memcmp(head, magic, static_cast<std::size_t>(len)) == 0; };
    if (starts("\x1f\x8b", 2)) return "gzip";
    if (starts("BZh", 3)) return "bzip2";
    if (starts("\xfd" "7zXZ\x00", 6)) return "xz";
    return nullptr;
}

// HDF5's signature opens the file or a user block before it, whose size is
// a power of two from 512 bytes; a text file never holds it there.
bool is_hdf5(FileReader& file, const char* head, long long n) {
    static const char kSignature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
    if (n >= 8 && std::memcmp(head, kSignature, 8) == 0) return true;
    if (n < 8) return false;
    char at[8];
    for (long long offset = 512; offset <= (1LL << 30); offset *= 2) {
        if (file.read_at(offset, at, sizeof at) != static_cast<long long>(sizeof at)) return false;
        if (std::memcmp(at, kSignature, 8) == 0) return true;
    }
    return false;
}

// The name of a file object for messages: its `name` when that is text.
PyObject* display_of_file_object(PyObject* source) {
    Ref name(PyObject_GetAttrString(source, "name"));
    if (!name) PyErr_Clear();
    if (name && (PyUnicode_Check(name.get()) || PyBytes_Check(name.get()))) {
#if MESHTAL_PY3
        if (PyBytes_Check(name.get()))
            return PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(name.get()), PyBytes_GET_SIZE(name.get()));
#endif
        return name.release();
    }
    return compat::str_from("<file object>");
}

int start_stream(PyObject* source, bool is_path, FileReader& file, OpenedInput& out) {
    Ref streams(PyImport_ImportModule("kuvo_splitters.meshtal.streams"));
    if (!streams) return -1;
    std::shared_ptr<StreamBuffer> stream(new StreamBuffer());
    int err;
    Py_BEGIN_ALLOW_THREADS
    err = stream->create();
    Py_END_ALLOW_THREADS
    if (err) {
        errno = err;
        PyErr_SetFromErrno(PyExc_IOError);
        return -1;
    }
    FeedObject* feed = PyObject_GC_New(FeedObject, &FeedType);
    if (!feed) return -1;
    feed->stream = nullptr;
    feed->failure = nullptr;
    feed->finished = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(feed));
    out.feed.reset(reinterpret_cast<PyObject*>(feed));
    feed->stream = new std::shared_ptr<StreamBuffer>(stream);
    file.open_stream(stream, kHooks);
    Ref started(PyObject_CallMethod(streams.get(), const_cast<char*>("start"), const_cast<char*>("OOOO"), source,
                                    is_path ? Py_True : Py_False, out.feed.get(), out.display.get()));
    return started ? 0 : -1;
}

}  // namespace

int input_type_ready() {
    FeedType.tp_name = "kuvo_splitters.meshtal.mesh.Feed";
    FeedType.tp_basicsize = sizeof(FeedObject);
    FeedType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    FeedType.tp_traverse = feed_traverse;
    FeedType.tp_clear = feed_clear;
    FeedType.tp_doc = "Where the thread that reads a streamed input of mesh.read() puts its bytes.";
    FeedType.tp_dealloc = feed_dealloc;
    FeedType.tp_methods = feed_methods;
    return PyType_Ready(&FeedType);
}

int open_input(PyObject* source, FileReader& file, OpenedInput& out) {
    if (!is_path_like(source) && is_file_object(source)) {
        out.display.reset(display_of_file_object(source));
        if (!out.display) return -1;
        return start_stream(source, false, file, out);
    }
    Ref fs(compat::path_bytes(source));  // TypeError for what is neither
    if (!fs) return -1;
#if MESHTAL_PY3
    out.display.reset(PyUnicode_DecodeFSDefault(compat::bytes_data(fs.get())));
#else
    out.display = Ref::borrow(fs.get());
#endif
    if (!out.display) return -1;
    int err;
    char head[8];
    long long got = 0;
    bool hdf5 = false;
    Py_BEGIN_ALLOW_THREADS
    err = file.open(compat::bytes_data(fs.get()));
    if (!err) got = file.read_at(0, head, sizeof head);
    if (!err && got >= 0) hdf5 = is_hdf5(file, head, got);
    Py_END_ALLOW_THREADS
    if (!err && got < 0) err = static_cast<int>(-got);
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_IOError, source);
        return -1;
    }
    if (hdf5) {
        file.close();
        out.hdf5 = true;
        return 0;
    }
    const char* kind = compression_of(head, got);
    if (!kind) return 0;  // plain text: read in place
    file.close();
    // A decompressor that this interpreter lacks (xz under Python 2.7) says
    // so here, at the call.
    Ref streams(PyImport_ImportModule("kuvo_splitters.meshtal.streams"));
    if (!streams) return -1;
    Ref probe(PyObject_CallMethod(streams.get(), const_cast<char*>("decompressor"), const_cast<char*>("sO"), kind,
                                  out.display.get()));
    if (!probe) return -1;
    return start_stream(source, true, file, out);
}

int raise_producer_failure(PyObject* feed) {
    FeedObject* f = reinterpret_cast<FeedObject*>(feed);
    if (!f || !f->failure) return 0;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(f->failure));
    if (PyExceptionInstance_Check(f->failure))
        PyErr_SetObject(type, f->failure);
    else
        PyErr_SetObject(PyExc_RuntimeError, f->failure);
    return 1;
}

}  // namespace mesh
}  // namespace meshtal
