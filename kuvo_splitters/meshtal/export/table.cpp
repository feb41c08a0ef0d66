// The rows of a tally's CSV table (export/table.py), made by threads and
// written to a file descriptor without the interpreter lock.
//
//     written = rows(fd, prefix, n2, n3, axes, columns, start, stop, threads)
//
// writes the rows of voxels [start, stop) of a mesh of (n1, n2, n3) voxels in
// C order, each
//
//     prefix + axes[0][i] + "," + axes[1][j] + "," + axes[2][k] + ("," + number)... + "\n"
//
// with (i, j, k) the voxel's bins: `prefix` the row's leading columns (the
// energy and time bin, with its comma), axes[a] the already written columns
// of each bin of axis a (its bounds and centre), and one number from each of
// `columns` (float64 buffers, one value a voxel). Returns the bytes written.
//
// Numbers are written as Python's repr() writes a float: the shortest digits
// that read back to the same double (std::to_chars), laid out in fixed
// notation for decimal exponents -4 < e <= 16 ("0.0001", "1000000000000000.0")
// and in exponent notation otherwise ("1e-05", "1e+16", "1.5e-300"), so that
// float() of every field gives the same bits back and the text is the one the
// pure Python writer makes.
//
// Blocks of rows are made side by side by `threads` threads while the calling
// thread writes the blocks made before, in order (a ring of buffers between
// them, so that memory stays bounded whatever the table's length).
#include <Python.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../frame/compat.h"
#include "../frame/guarded.h"

namespace meshtal {
namespace table {
namespace {

// Rows a thread makes at a time.
const Py_ssize_t BLOCK_ROWS = 1 << 13;

// Python's repr() of a double into out (room for 32 chars); returns the length.
int repr_double(double v, char* out) {
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    char* p = out;
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (std::isinf(v)) {
        std::memcpy(p, "inf", 3);
        return static_cast<int>(p - out) + 3;
    }
    if (v == 0.0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<int>(p - out) + 3;
    }
    // the shortest digits, as d.ddde[+-]x
    char sci[40];
    std::to_chars_result r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    char* end = r.ptr;
    *end = '\0';
    char digits[24] = {0};
    int nd = 0;
    char* q = sci;
    for (; q < end && *q != 'e'; ++q) {
        if (*q != '.') digits[nd++] = *q;
    }
    int exponent = std::atoi(q + 1);   // q points at 'e'
    int decpt = exponent + 1;          // digits are 0.d1d2... x 10^decpt
    if (decpt > -4 && decpt <= 16) {
        // fixed notation
        if (decpt <= 0) {
            *p++ = '0';
            *p++ = '.';
            for (int k = 0; k < -decpt; ++k) *p++ = '0';
            std::memcpy(p, digits, nd);
            p += nd;
        } else if (decpt >= nd) {
            std::memcpy(p, digits, nd);
            p += nd;
            for (int k = nd; k < decpt; ++k) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
        } else {
            std::memcpy(p, digits, decpt);
            p += decpt;
            *p++ = '.';
            std::memcpy(p, digits + decpt, nd - decpt);
            p += nd - decpt;
        }
        return static_cast<int>(p - out);
    }
    *p++ = digits[0];
    if (nd > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, nd - 1);
        p += nd - 1;
    }
    *p++ = 'e';
    int e = exponent;
    if (e < 0) {
        *p++ = '-';
        e = -e;
    } else {
        *p++ = '+';
    }
    if (e < 10) *p++ = '0';
    char ebuf[8];
    std::to_chars_result er = std::to_chars(ebuf, ebuf + sizeof ebuf, e);
    std::memcpy(p, ebuf, er.ptr - ebuf);
    p += er.ptr - ebuf;
    return static_cast<int>(p - out);
}

struct Plan {
    std::string prefix;
    Py_ssize_t n2 = 1, n3 = 1;
    std::vector<std::string> axes[3];
    std::vector<const double*> columns;
    size_t row_room = 0;    // the most bytes a row can take
};

// A block of rows made: its bytes are [data, data + size). The buffer is
// kept from block to block (grown, never filled ahead).
struct Block {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t size = 0;
    bool empty() const { return size == 0; }
    void clear() { size = 0; }
};

void make_block(const Plan& plan, Py_ssize_t first, Py_ssize_t last, Block& out) {
    const size_t need = static_cast<size_t>(last - first) * plan.row_room;
    if (out.capacity < need) {
        out.data.reset(new char[need]);
        out.capacity = need;
    }
    char* p = out.data.get();
    const Py_ssize_t n23 = plan.n2 * plan.n3;
    for (Py_ssize_t v = first; v < last; ++v) {
        const Py_ssize_t i = v / n23, j = (v / plan.n3) % plan.n2, k = v % plan.n3;
        std::memcpy(p, plan.prefix.data(), plan.prefix.size());
        p += plan.prefix.size();
        const std::string* parts[3] = {&plan.axes[0][i], &plan.axes[1][j], &plan.axes[2][k]};
        for (int a = 0; a < 3; ++a) {
            if (a) *p++ = ',';
            std::memcpy(p, parts[a]->data(), parts[a]->size());
            p += parts[a]->size();
        }
        for (const double* column : plan.columns) {
            *p++ = ',';
            p += repr_double(column[v], p);
        }
        *p++ = '\n';
    }
    out.size = static_cast<size_t>(p - out.data.get());
}

// Writes all of `data`; errno set and false on failure.
bool write_all(int fd, const Block& data) {
    const char* p = data.data.get();
    size_t left = data.size;
    while (left) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The blocks of [start, stop): `threads` threads take the next block to make
// in turn, into a ring of 2 x threads slots; the calling thread writes the
// blocks in order as they are ready, and frees their slots. Returns the bytes
// written, or -1 with *error the errno of the failed write.
Py_ssize_t run(const Plan& plan, int fd, Py_ssize_t start, Py_ssize_t stop, int threads, int* error) {
    if (start >= stop) return 0;
    const Py_ssize_t nblocks = (stop - start + BLOCK_ROWS - 1) / BLOCK_ROWS;
    threads = static_cast<int>(std::min<Py_ssize_t>(threads, nblocks));
    const Py_ssize_t nslots = 2 * threads;
    std::vector<Block> slots(static_cast<size_t>(nslots));
    // the block each slot holds once made, -1 while it is free or being made
    std::vector<Py_ssize_t> ready(static_cast<size_t>(nslots), -1);
    std::mutex lock;
    std::condition_variable made, freed;
    Py_ssize_t next = 0;        // the next block to make
    Py_ssize_t written_up_to = 0;  // blocks written
    bool stopping = false;
    auto work = [&]() {
        for (;;) {
            Py_ssize_t b;
            {
                std::unique_lock<std::mutex> hold(lock);
                if (stopping || next >= nblocks) return;
                b = next++;
                // a slot is free once the block nslots before is written
                freed.wait(hold, [&] { return stopping || b - written_up_to < nslots; });
                if (stopping) return;
            }
            Block& slot = slots[static_cast<size_t>(b % nslots)];
            const Py_ssize_t first = start + b * BLOCK_ROWS;
            make_block(plan, first, std::min(stop, first + BLOCK_ROWS), slot);
            {
                std::lock_guard<std::mutex> hold(lock);
                ready[static_cast<size_t>(b % nslots)] = b;
            }
            made.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(work);
    Py_ssize_t written = 0;
    bool ok = true;
    for (Py_ssize_t b = 0; b < nblocks && ok; ++b) {
        const size_t k = static_cast<size_t>(b % nslots);
        {
            std::unique_lock<std::mutex> hold(lock);
            made.wait(hold, [&] { return ready[k] == b; });
        }
        if (!write_all(fd, slots[k])) {
            ok = false;
            *error = errno;
        } else {
            written += static_cast<Py_ssize_t>(slots[k].size);
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            ready[k] = -1;
            written_up_to = b + 1;
            if (!ok) stopping = true;
        }
        freed.notify_all();
    }
    for (std::thread& w : workers) w.join();
    return ok ? written : -1;
}

bool bytes_of(PyObject* o, std::string& out) {
    char* b;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(o, &b, &n) < 0) return false;
    out.assign(b, static_cast<size_t>(n));
    return true;
}

PyObject* rows_entry(PyObject*, PyObject* args) {
    return guarded([&]() -> PyObject* {
        int fd, threads;
        PyObject *prefix, *axes, *columns;
        Py_ssize_t n2, n3, start, stop;
        if (!PyArg_ParseTuple(args, "iSnnOOnni:rows", &fd, &prefix, &n2, &n3, &axes, &columns, &start, &stop,
                              &threads))
            return nullptr;
        Plan plan;
        if (!bytes_of(prefix, plan.prefix)) return nullptr;
        plan.n2 = n2;
        plan.n3 = n3;
        if (n2 < 1 || n3 < 1 || start < 0 || stop < start || threads < 1) {
            PyErr_SetString(PyExc_ValueError, "rows: bad shape, range or thread count");
            return nullptr;
        }
        if (!PySequence_Check(axes) || PySequence_Size(axes) != 3) {
            PyErr_SetString(PyExc_ValueError, "rows: axes must be three lists of bytes");
            return nullptr;
        }
        size_t room = plan.prefix.size() + 3;
        for (int a = 0; a < 3; ++a) {
            PyObject* list = PySequence_GetItem(axes, a);
            if (!list) return nullptr;
            PyObject* fast = PySequence_Fast(list, "rows: axes must be three lists of bytes");
            Py_DECREF(list);
            if (!fast) return nullptr;
            size_t longest = 0;
            for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast); ++k) {
                std::string text;
                if (!bytes_of(PySequence_Fast_GET_ITEM(fast, k), text)) {
                    Py_DECREF(fast);
                    return nullptr;
                }
                longest = std::max(longest, text.size());
                plan.axes[a].push_back(text);
            }
            Py_DECREF(fast);
            room += longest;
        }
        const Py_ssize_t n1 = static_cast<Py_ssize_t>(plan.axes[0].size());
        if (static_cast<Py_ssize_t>(plan.axes[1].size()) != n2 || static_cast<Py_ssize_t>(plan.axes[2].size()) != n3 ||
            stop > n1 * n2 * n3) {
            PyErr_SetString(PyExc_ValueError, "rows: the axes' bins and the range do not match the shape");
            return nullptr;
        }
        PyObject* fast = PySequence_Fast(columns, "rows: columns must be a list of float64 buffers");
        if (!fast) return nullptr;
        std::vector<Py_buffer> views;
        auto release = [&views]() {
            for (Py_buffer& view : views) PyBuffer_Release(&view);
        };
        for (Py_ssize_t c = 0; c < PySequence_Fast_GET_SIZE(fast); ++c) {
            Py_buffer view;
            if (PyObject_GetBuffer(PySequence_Fast_GET_ITEM(fast, c), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
                release();
                Py_DECREF(fast);
                return nullptr;
            }
            views.push_back(view);
            if (view.itemsize != 8 || !view.format || std::strcmp(view.format, "d") != 0 ||
                view.len / 8 < stop) {
                release();
                Py_DECREF(fast);
                PyErr_SetString(PyExc_ValueError, "rows: every column must be float64, one value a voxel");
                return nullptr;
            }
            plan.columns.push_back(static_cast<const double*>(view.buf));
            room += 1 + 32;
        }
        plan.row_room = room + 1;
        Py_ssize_t written = 0;
        int error = 0;
        Py_BEGIN_ALLOW_THREADS
        written = run(plan, fd, start, stop, threads, &error);
        Py_END_ALLOW_THREADS
        release();
        Py_DECREF(fast);
        if (written < 0) {
            errno = error;
            return PyErr_SetFromErrno(PyExc_OSError);
        }
        return PyLong_FromSsize_t(written);
    });
}

PyObject* repr_entry(PyObject*, PyObject* arg) {
    double v = PyFloat_AsDouble(arg);
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    char buf[40];
    int n = repr_double(v, buf);
    return PyBytes_FromStringAndSize(buf, n);
}

PyMethodDef functions[] = {
    {"rows", rows_entry, METH_VARARGS,
     MESHTAL_FUNCTION_SIGNATURE("rows", "fd, prefix, n2, n3, axes, columns, start, stop, threads")
     "Writes the CSV rows of voxels [start, stop) to fd (see the module notes);\n"
     "returns the bytes written."},
    {"repr", repr_entry, METH_O,
     MESHTAL_FUNCTION_SIGNATURE("repr", "x")
     "The bytes of repr(float(x)), as the rows write numbers."},
    {nullptr, nullptr, 0, nullptr},
};

int load(PyObject*) {
    compat::init_threads();
    return 0;
}

}  // namespace
}  // namespace table
}  // namespace meshtal

MESHTAL_MODULE_INIT_METHODS(_table, "The rows of CSV tables of mesh tallies, made by threads.",
                            meshtal::table::functions, meshtal::table::load)
