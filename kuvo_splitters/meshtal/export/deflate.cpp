// The blocks of compressed VTK arrays in zlib's format, compressed by a pool
// of threads of this module while the interpreter goes on.
//
//     pool = Compressor(threads)
//     ticket = pool.submit(buffers, block_size, level, start=0, length=-1)
//     blocks = pool.collect(ticket)      # waits; a list of bytes, one per block
//     pool.close()
//
// submit() takes bytes of one array as a sequence of buffers (numpy pieces,
// bytes, memoryviews), cuts the bytes [start, start + length) of their
// concatenation into blocks of block_size bytes (the last one shorter) and
// queues them; the pool's threads compress each block as a zlib stream of its
// own, as vtkZLibDataCompressor writes and reads them, without the interpreter
// lock. The buffers are held until collect() hands the blocks back. Blocks of
// several submissions are worked side by side, so the threads never wait for
// the end of one batch to start the next.
//
// Where the module was built with libdeflate, the blocks are compressed by
// it at the level asked for (1 to 9, zlib's scale from the fastest to the
// tightest; level 0 stores them, by zlib): more than twice zlib's speed at
// level 1, and about its ratio. Every build without libdeflate uses zlib.
// Either way the same block gives the same bytes on every thread and run.
#include <Python.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>
#include <zlib.h>
#ifdef MESHTAL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "../frame/compat.h"
#include "../frame/guarded.h"

namespace meshtal {
namespace deflate {
namespace {

struct Block {
    std::vector<unsigned char> out;
    int error = 0;  // zlib's code of a failure
};

// One submission: its buffers (released by the interpreter's thread) and blocks.
struct Job {
    std::vector<Py_buffer> views;
    std::vector<size_t> starts;
    size_t total = 0;
    size_t start = 0, length = 0, block = 0;
    int level = 6;
    std::vector<Block> blocks;
    size_t remaining = 0;  // blocks not yet compressed, under the pool's mutex

    ~Job() {
        for (Py_buffer& v : views) PyBuffer_Release(&v);  // the interpreter lock is held
    }

    bool add(PyObject* obj) {
        Py_buffer v;
        if (PyObject_GetBuffer(obj, &v, PyBUF_SIMPLE) < 0) return false;
        views.push_back(v);
        starts.push_back(total);
        total += static_cast<size_t>(v.len);
        return true;
    }

    // The bytes [at, at + n) of the concatenation: a pointer into one buffer
    // when they lie in one, else gathered into `scratch`.
    const unsigned char* range(size_t at, size_t n, std::vector<unsigned char>& scratch) const {
        size_t k = std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1;
        size_t off = at - starts[k];
        if (off + n <= static_cast<size_t>(views[k].len)) return static_cast<const unsigned char*>(views[k].buf) + off;
        scratch.resize(n);
        size_t done = 0;
        while (done < n) {
            size_t take = std::min(static_cast<size_t>(views[k].len) - off, n - done);
            std::memcpy(scratch.data() + done, static_cast<const unsigned char*>(views[k].buf) + off, take);
            done += take;
            off = 0;
            ++k;
        }
        return scratch.data();
    }
};

void zlib_block(const unsigned char* in, size_t n, int level, Block& b) {
    uLongf room = compressBound(static_cast<uLong>(n));
    b.out.resize(room);
    int r = compress2(b.out.data(), &room, in, static_cast<uLong>(n), level);
    if (r != Z_OK) {
        b.error = r;
        std::vector<unsigned char>().swap(b.out);
        return;
    }
    b.out.resize(room);
}

#ifdef MESHTAL_HAVE_LIBDEFLATE
// A thread's libdeflate compressors, one a level, made when first needed.
class Libdeflate {
public:
    Libdeflate() = default;
    ~Libdeflate() {
        for (libdeflate_compressor* c : compressors_)
            if (c) libdeflate_free_compressor(c);
    }
    Libdeflate(const Libdeflate&) = delete;
    Libdeflate& operator=(const Libdeflate&) = delete;

    // One block in zlib's format; false when libdeflate cannot (the block is then left to zlib).
    bool compress(const unsigned char* in, size_t n, int level, Block& b) {
        if (level < 1 || level > 9) return false;
        libdeflate_compressor*& c = compressors_[level];
        if (!c) c = libdeflate_alloc_compressor(level);
        if (!c) return false;
        size_t room = libdeflate_zlib_compress_bound(c, n);
        b.out.resize(room);
        size_t got = libdeflate_zlib_compress(c, in, n, b.out.data(), room);
        if (!got) return false;
        b.out.resize(got);
        return true;
    }

private:
    libdeflate_compressor* compressors_[10] = {nullptr};
};
#endif

class Pool {
public:
    explicit Pool(int threads) : owner_(getpid()) {
        try {
            for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) throw;  // fewer threads than asked for will do
        }
    }
    ~Pool() { stop(); }

    // Whether this process made the pool: a process made by fork has none of its threads.
    bool owned() const { return owner_ == getpid(); }

    void queue(Job* job) {
        std::lock_guard<std::mutex> lock(m_);
        size_t n = job->blocks.size();
        job->remaining = n;
        for (size_t k = 0; k < n; ++k) tasks_.emplace_back(job, k);
        if (n >= threads_.size()) {
            work_cv_.notify_all();
        } else {
            for (size_t k = 0; k < n; ++k) work_cv_.notify_one();
        }
    }

    // Waits until the job's blocks are done; false when the pool was stopped.
    bool wait(Job* job) {
        std::unique_lock<std::mutex> lock(m_);
        ++waiters_;
        done_cv_.wait(lock, [&] { return stopping_ || job->remaining == 0; });
        bool done = !stopping_;
        --waiters_;
        done_cv_.notify_all();
        return done;
    }

    // Drops the blocks not begun, waits for the threads and for every wait()
    // to have returned: the pool may be deleted then.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
            tasks_.clear();
        }
        work_cv_.notify_all();
        done_cv_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
        std::unique_lock<std::mutex> lock(m_);
        done_cv_.wait(lock, [&] { return waiters_ == 0; });
    }

private:
    void work() {
        std::vector<unsigned char> scratch;
#ifdef MESHTAL_HAVE_LIBDEFLATE
        Libdeflate fast;
#endif
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            std::pair<Job*, size_t> task = tasks_.front();
            tasks_.pop_front();
            lock.unlock();
            Job* job = task.first;
            size_t at = task.second * job->block;
            size_t n = std::min(job->block, job->length - at);
            Block& b = job->blocks[task.second];
            try {
                const unsigned char* in = job->range(job->start + at, n, scratch);
#ifdef MESHTAL_HAVE_LIBDEFLATE
                if (!fast.compress(in, n, job->level, b))
#endif
                    zlib_block(in, n, job->level, b);
            } catch (const std::bad_alloc&) {
                b.error = Z_MEM_ERROR;
            }
            lock.lock();
            if (--job->remaining == 0) done_cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::pair<Job*, size_t>> tasks_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    int waiters_ = 0;
    pid_t owner_;
};

struct CompressorObject {
    PyObject_HEAD
    Pool* pool;
    std::map<long, Job*>* jobs;
    long next;
};

// The slots are filled in when the type is readied; the header alone here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject CompressorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Stops the threads (the interpreter lock released meanwhile) and lets go of every buffer.
void close_pool(CompressorObject* c) {
    if (c->pool && !c->pool->owned()) {
        // inherited through fork: its threads, and the work they had, stayed
        // with the parent; joining them here could hang, so it is left as it is
        c->pool = nullptr;
        c->jobs = nullptr;
        return;
    }
    if (c->pool) {
        Pool* pool = c->pool;
        Py_BEGIN_ALLOW_THREADS
        pool->stop();
        Py_END_ALLOW_THREADS
        delete pool;
        c->pool = nullptr;
    }
    if (c->jobs) {
        for (auto& kv : *c->jobs) delete kv.second;
        delete c->jobs;
        c->jobs = nullptr;
    }
}

int compressor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    CompressorObject* c = reinterpret_cast<CompressorObject*>(self);
    static const char* names[] = {"threads", nullptr};
    int threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:Compressor", const_cast<char**>(names), &threads)) return -1;
    if (threads < 1 || threads > 256) {
        PyErr_Format(PyExc_ValueError, "threads %d: expected 1..256", threads);
        return -1;
    }
    close_pool(c);
    try {
        c->jobs = new std::map<long, Job*>();
        c->pool = new Pool(threads);
    } catch (const std::bad_alloc&) {
        close_pool(c);
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception& e) {
        close_pool(c);
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return -1;
    }
    return 0;
}

void compressor_dealloc(PyObject* self) {
    close_pool(reinterpret_cast<CompressorObject*>(self));
    Py_TYPE(self)->tp_free(self);
}

bool closed(CompressorObject* c) {
    if (c->pool && c->pool->owned()) return false;
    PyErr_SetString(PyExc_ValueError, c->pool ? "the compressor belongs to the process this one was forked from"
                                              : "the compressor is closed");
    return true;
}

PyObject* submit_impl(CompressorObject* c, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"buffers", "block_size", "level", "start", "length", nullptr};
    PyObject* seq;
    Py_ssize_t block_size, start = 0, length = -1;
    int level;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oni|nn:submit", const_cast<char**>(names), &seq, &block_size,
                                     &level, &start, &length))
        return nullptr;
    if (closed(c)) return nullptr;
    if (level < 0 || level > 9) {
        PyErr_Format(PyExc_ValueError, "zlib's level %d: expected 0..9", level);
        return nullptr;
    }
    if (block_size <= 0 || block_size > (Py_ssize_t(1) << 30)) {
        PyErr_SetString(PyExc_ValueError, "block_size: 1 byte to 1 GiB");
        return nullptr;
    }
    Ref items(PySequence_Fast(seq, "submit() takes a sequence of buffers"));
    if (!items) return nullptr;
    std::unique_ptr<Job> job(new Job());
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!job->add(PySequence_Fast_GET_ITEM(items.get(), i))) return nullptr;
    }
    if (start < 0 || static_cast<size_t>(start) > job->total) {
        PyErr_Format(PyExc_ValueError, "start %zd: the buffers hold %zu bytes", start, job->total);
        return nullptr;
    }
    size_t n = job->total - static_cast<size_t>(start);
    if (length >= 0) {
        if (static_cast<size_t>(length) > n) {
            PyErr_Format(PyExc_ValueError, "start %zd, length %zd: the buffers hold %zu bytes", start, length,
                         job->total);
            return nullptr;
        }
        n = static_cast<size_t>(length);
    }
    job->start = static_cast<size_t>(start);
    job->length = n;
    job->block = static_cast<size_t>(block_size);
    job->level = level;
    job->blocks.resize((n + job->block - 1) / job->block);
    long ticket = c->next++;
    (*c->jobs)[ticket] = job.get();
    c->pool->queue(job.release());
    return PyLong_FromLong(ticket);
}

PyObject* collect_impl(CompressorObject* c, PyObject* arg) {
    long ticket = PyLong_AsLong(arg);
    if (ticket == -1 && PyErr_Occurred()) return nullptr;
    if (closed(c)) return nullptr;
    auto it = c->jobs->find(ticket);
    if (it == c->jobs->end()) {
        PyErr_Format(PyExc_KeyError, "no submission %ld waits to be collected", ticket);
        return nullptr;
    }
    Job* job = it->second;
    Pool* pool = c->pool;
    bool done;
    Py_BEGIN_ALLOW_THREADS
    done = pool->wait(job);
    Py_END_ALLOW_THREADS
    // closed meanwhile (by another thread): the job is gone with the pool
    if (!done || !c->pool) {
        PyErr_SetString(PyExc_ValueError, "the compressor was closed while the blocks were compressed");
        return nullptr;
    }
    std::unique_ptr<Job> owned(job);
    c->jobs->erase(ticket);
    Ref out(PyList_New(static_cast<Py_ssize_t>(job->blocks.size())));
    if (!out) return nullptr;
    for (size_t k = 0; k < job->blocks.size(); ++k) {
        Block& b = job->blocks[k];
        if (b.error) {
            PyErr_Format(b.error == Z_MEM_ERROR ? PyExc_MemoryError : PyExc_RuntimeError,
                         "zlib failed on block %zu (code %d)", k, b.error);
            return nullptr;
        }
        PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.out.data()),
                                                    static_cast<Py_ssize_t>(b.out.size()));
        if (!bytes) return nullptr;
        std::vector<unsigned char>().swap(b.out);
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), bytes);
    }
    return out.release();
}

PyObject* submit_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return submit_impl(reinterpret_cast<CompressorObject*>(self), args, kwargs); });
}

PyObject* collect_entry(PyObject* self, PyObject* arg) {
    return guarded([&] { return collect_impl(reinterpret_cast<CompressorObject*>(self), arg); });
}

PyObject* close_entry(PyObject* self, PyObject*) {
    close_pool(reinterpret_cast<CompressorObject*>(self));
    Py_RETURN_NONE;
}

PyMethodDef compressor_methods[] = {
    {"submit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&submit_entry)),
     METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("submit", ", buffers, block_size, level, start=0, length=-1")
     "Queues the bytes [start, start + length) of the concatenated `buffers`\n"
     "(length -1: to their end), cut into blocks of block_size bytes (the last\n"
     "one shorter); returns the ticket for collect(). The buffers are held\n"
     "until then and must not change."},
    {"collect", collect_entry, METH_O,
     MESHTAL_METHOD_SIGNATURE("collect", ", ticket")
     "Waits for a submission's blocks: a list of bytes, one zlib stream a block."},
    {"close", close_entry, METH_NOARGS,
     MESHTAL_METHOD_SIGNATURE("close", "")
     "Drops what is not compressed yet, stops the threads and lets go of the buffers."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

int load(PyObject* module) {
    compat::init_threads();
    CompressorType.tp_name = "kuvo_splitters.meshtal.export._deflate.Compressor";
    CompressorType.tp_basicsize = sizeof(CompressorObject);
    CompressorType.tp_flags = Py_TPFLAGS_DEFAULT;
    CompressorType.tp_doc = "Compressor(threads=1): a pool of threads compressing zlib blocks.";
    CompressorType.tp_new = PyType_GenericNew;
    CompressorType.tp_init = compressor_init;
    CompressorType.tp_dealloc = compressor_dealloc;
    CompressorType.tp_methods = compressor_methods;
    if (PyType_Ready(&CompressorType) < 0) return -1;
    Py_INCREF(&CompressorType);
    if (PyModule_AddObject(module, "Compressor", reinterpret_cast<PyObject*>(&CompressorType)) < 0) {
        Py_DECREF(&CompressorType);
        return -1;
    }
#ifdef MESHTAL_HAVE_LIBDEFLATE
    const int libdeflate = 1;
#else
    const int libdeflate = 0;
#endif
    // whether the blocks are compressed by libdeflate (else by zlib)
    return PyModule_AddIntConstant(module, "LIBDEFLATE", libdeflate);
}

}  // namespace
}  // namespace deflate
}  // namespace meshtal

MESHTAL_MODULE_INIT_METHODS(_deflate, "zlib blocks of VTK's compressed arrays, compressed by a pool of threads.",
                            meshtal::deflate::no_functions, meshtal::deflate::load)
