// The module frame of kuvo_splitters.meshtal.mesh: read() and its iterator
// type, FormatError and FormatWarning, the export trampolines, and the
// arrays made through numpy.empty and filled through the buffer protocol
// (no numpy headers at build time; numpy is imported when the first tally
// is built, not when the module loads).
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../frame/compat.h"
#include "../core/memory.h"
#include "../core/printable.h"
#include "../frame/guarded.h"
#include "../frame/handle.h"
#include "columns.h"
#include "input.h"
#include "parallel_py.h"
#include "scanner.h"
#include "tables.h"
#include "tally.h"

namespace meshtal {
namespace mesh {

namespace {

// Both globals are filled by load() and are not released anywhere in this module. raise_failure(),
// warn_missing() and reader_next_tally() use them without a null check, so load() must have
// succeeded before a reader can exist.
PyObject* FormatError = nullptr;    // strong, for the process
PyObject* FormatWarning = nullptr;  // strong

// Caps the default thread count alone: an explicit threads= goes through parse_threads() with a
// limit of 256 instead.
constexpr std::size_t kMaxThreads = 8;

// ------------------------------------------------------------------ arrays

// A fresh numpy array and a writable view of its memory, held until the
// array is filled.
class FilledArray {
public:
    // The view is zeroed so that an object on which make() was not called is harmless; held_, not
    // the contents of view_, decides whether there is something to release.
    FilledArray() { std::memset(&view_, 0, sizeof view_); }
    // Copying is forbidden because two objects holding the same Py_buffer would each release it.
    FilledArray(const FilledArray&) = delete;
    FilledArray& operator=(const FilledArray&) = delete;
    // The body runs before the members are destroyed, so the view is given back while array_ still
    // holds the array. This covers the early returns in build_tally(), where arrays are dropped
    // half filled.
    ~FilledArray() { release_view(); }

    // 0, or -1 with an exception.
    int make(PyObject* shape, const char* dtype, std::size_t count, std::size_t item) {
        // Importing at each call is cheap after the first one, since Python then finds numpy in
        // sys.modules. It also keeps numpy out of the module load, and a missing numpy surfaces as
        // its own ImportError here.
        Ref numpy(PyImport_ImportModule("numpy"));
        if (!numpy) return -1;
        Ref empty(PyObject_GetAttrString(numpy.get(), "empty"));
        if (!empty) {
            // The AttributeError is replaced because something can import as numpy without being
            // it, for example a bare directory of that name picked up as a namespace package; an
            // ImportError tells the user what is really missing.
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError,
                            "kuvo_splitters.meshtal.mesh needs numpy to read tallies (the numpy found has no 'empty')");
            return -1;
        }
        Ref type(compat::str_from(dtype));
        if (!type) return -1;
        array_.reset(PyObject_CallFunctionObjArgs(empty.get(), shape, type.get(), nullptr));
        if (!array_) return -1;
        // C-contiguous and writable is what the readers rely on: they get a bare pointer and write
        // elements by flat index, with the last axis running fastest.
        if (PyObject_GetBuffer(array_.get(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return -1;
        // Set before the size check, so that the error return just below still releases the view
        // through the destructor.
        held_ = true;
        // The fill code trusts `count` and does no checking against the array, so the byte length
        // must agree with it. A shape of (2, 1, 3, 4, 5) of float64 has 120 elements, and
        // view_.len must be 120 * 8 = 960.
        if (static_cast<std::size_t>(view_.len) != count * item) {
            PyErr_SetString(PyExc_RuntimeError, "numpy.empty gave an array of another size");
            return -1;
        }
        // The threshold is 8 << 20 = 8388608 bytes, which is 1048576 doubles. The advice comes
        // before the fill because numpy.empty leaves the elements unset, and huge pages help most
        // when they are in place at the first write.
        if (view_.len >= (Py_ssize_t(8) << 20)) advise_huge_pages(view_.buf, static_cast<std::size_t>(view_.len));
        return 0;
    }
    // The cast is unchecked: T must have the size and kind of the dtype given to make(), and the
    // pointer is meant for use between a successful make() and take().
    template <typename T>
    T* data() const {
        return static_cast<T*>(view_.buf);
    }
    // The array, the view given back.
    PyObject* take() {
        // The view goes first: as long as a buffer is exported, numpy refuses operations such as
        // resizing the array, and the caller is to get an ordinary array. Ownership of the
        // reference passes to the caller.
        release_view();
        return array_.release();
    }

private:
    void release_view() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    Ref array_;
    Py_buffer view_;
    bool held_ = false;
};

// Returns a new tuple, or null with an exception. An early return may drop a tuple whose later
// slots are still null, which tuple deallocation allows.
PyObject* shape_of(std::initializer_list<std::size_t> dims) {
    Ref shape(PyTuple_New(static_cast<Py_ssize_t>(dims.size())));
    if (!shape) return nullptr;
    Py_ssize_t k = 0;
    for (std::size_t d : dims) {
        PyObject* v = compat::int_from_ssize(static_cast<Py_ssize_t>(d));
        if (!v) return nullptr;
        // PyTuple_SET_ITEM steals the reference to v, so there is no decref here or on the error
        // paths.
        PyTuple_SET_ITEM(shape.get(), k++, v);
    }
    return shape.release();
}

// Copies the values, so the array does not depend on the TallyBlock they came from, which dies
// when reader_next_tally() returns.
PyObject* vector_array(const double* values, std::size_t n) {
    Ref shape(shape_of({n}));
    if (!shape) return nullptr;
    FilledArray a;
    if (a.make(shape.get(), "float64", n, sizeof(double)) < 0) return nullptr;
    std::copy(values, values + n, a.data<double>());
    return a.take();
}

// ------------------------------------------------------------------ reader

struct ReaderObject {
    // The state of one iteration. read_impl() creates it, reader_iternext() advances it through
    // reader_next_tally(), and reader_close() ends it. The raw pointers are owned by the object:
    // file, scanner and runner go at close, while wanted, seen, header and the Python references
    // stay until deallocation.
    PyObject_HEAD
    PyObject* path;     // as given
    PyObject* display;  // str for messages
    // Kept beyond reader_close(). raise_failure() and the end-of-file branch ask it whether the
    // producer failed, since a broken stream looks like an early end of file to the scanner.
    PyObject* feed;     // a streamed input: where its producer writes (see input.h), else null
    FileReader* file;
    Scanner* scanner;
    PyRunner* runner;
    // An empty set differs from null: tallies=[] passes over each tally of the file and yields
    // none.
    std::set<long long>* wanted;  // null: all
    std::set<long long>* seen;    // with `wanted`: the numbers of the tallies met so far
    RunHeader* header;
    TallyBlock* pending;  // values=False: the tally handed out whose values lie ahead, else null
    PyObject* placement;  // input=: deck._placement's callable, applied to each tally; else null
    bool values;          // false: the tallies' bins and attributes only
    bool header_read;
    bool finished;
    // Set while reader_iternext() works. A signal handler or the placement callable can run Python
    // code that calls next() or close() on this same reader, and a close at that moment would
    // delete the scanner in use.
    bool running;
};

extern PyTypeObject ReaderType;

// Can run more than once: each pointer is nulled after its delete, and deleting null does nothing.
// So close(), the end of the iteration and the deallocation may follow one another in any
// combination.
void reader_close(ReaderObject* r) {
    delete r->pending;
    r->pending = nullptr;
    delete r->runner;
    r->runner = nullptr;
    // The scanner was built on a reference to *r->file, so it has to go before the file.
    delete r->scanner;
    r->scanner = nullptr;
    delete r->file;
    r->file = nullptr;
    // From here on reader_iternext() returns before it touches the deleted scanner, and the caller
    // sees a plain end of iteration.
    r->finished = true;
}

// Also runs for a reader that read_impl() gave up half built; that works because read_impl() nulls
// the pointers before an owner exists.
void reader_dealloc(PyObject* self) {
    ReaderObject* r = reinterpret_cast<ReaderObject*>(self);
    reader_close(r);
    delete r->wanted;
    delete r->seen;
    delete r->header;
    Py_XDECREF(r->path);
    Py_XDECREF(r->display);
    Py_XDECREF(r->feed);
    Py_XDECREF(r->placement);
    Py_TYPE(self)->tp_free(self);
}

std::string display_text(ReaderObject* r) {
    const char* b = nullptr;
    const char* e = nullptr;
    if (compat::str_utf8_bytes(r->display, &b, &e)) return std::string(b, e);
    return "?";
}

// Turns a Failure into a Python exception. The order of the tests sets the priority: a failed
// producer first, then an exception already pending, then the errno of an I/O failure, and last
// the format message with its line number.
void raise_failure(ReaderObject* r, const Failure& f) {
    // A compressed input cut short: whatever stopped the reading there, the
    // cut is the reason.
    if (r->feed && !PyErr_Occurred() && raise_producer_failure(r->feed)) return;
    if (f.kind == Failure::kIO) {
        if (PyErr_Occurred()) return;  // a Ctrl-C while waiting for a streamed input
        if (r->feed && raise_producer_failure(r->feed)) return;  // its reading or decompressing failed
        // errno is set right before the call that reads it, because the calls above may have
        // changed it.
        errno = f.err;
        if (r->feed)
            PyErr_SetFromErrnoWithFilenameObject(PyExc_IOError, r->display);
        else
            PyErr_SetFromErrnoWithFilenameObject(PyExc_IOError, r->path);
        return;
    }
    std::string message = "\"" + display_text(r) + "\", line " + std::to_string(f.line) + ": ";
    // The file's text is escaped: no control sequence reaches a terminal.
    if (f.message.empty()) {
        message += "expected " + f.expected;
        if (!f.got.empty()) message += " (got: " + core::printable(f.got) + ")";
    } else {
        message += core::printable(f.message);
    }
    Ref text(compat::text_from(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return;
    // The end of the file inside a tally: EOFError, as the object reader raises it.
    PyObject* type = f.kind == Failure::kEnd ? PyExc_EOFError : FormatError;
    // The instance is made by hand rather than through PyErr_SetString because filename and lineno
    // have to be set on it before it is raised. When a step on the way fails, that step's
    // exception stays as the one reported.
    Ref exc(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    if (!exc) return;
    Ref line(compat::int_from(static_cast<long>(f.line)));
    if (!line || PyObject_SetAttrString(exc.get(), "filename", r->display) < 0 ||
        PyObject_SetAttrString(exc.get(), "lineno", line.get()) < 0)
        return;
    PyErr_SetObject(type, exc.get());
}

PyObject* text_of(const std::string& s) { return compat::text_from(s.data(), static_cast<Py_ssize_t>(s.size())); }

// tally_set() takes over the new reference, so neither this helper nor set_object() releases v
// afterwards.
int set_text(PyObject* tally, TallyField f, const std::string& s) {
    PyObject* v = text_of(s);
    if (!v) return -1;
    tally_set(tally, f, v);
    return 0;
}

// Accepts null so that a constructor call can be nested as the argument: when it fails, its
// exception is still pending and -1 passes the failure on.
int set_object(PyObject* tally, TallyField f, PyObject* v) {
    if (!v) return -1;
    tally_set(tally, f, v);
    return 0;
}

// A tuple of str.
PyObject* text_tuple(const std::vector<std::string>& items) {
    Ref t(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return nullptr;
    for (std::size_t k = 0; k < items.size(); ++k) {
        PyObject* v = text_of(items[k]);
        if (!v) return nullptr;
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), v);
    }
    return t.release();
}

// The tally's plain attributes and its edges; e_total false when the rows
// left out the energy Total that the bins announce.
int fill_common(PyObject* tally, const RunHeader& h, const TallyBlock& b, bool e_total) {
    if (set_object(tally, kNumber, compat::int_from(static_cast<long>(b.number))) < 0) return -1;
    if (set_text(tally, kParticle, b.particle) < 0 || set_text(tally, kComment, b.comment) < 0) return -1;
    if (set_text(tally, kProbid, h.probid) < 0 || set_text(tally, kTitle, h.title) < 0) return -1;
    if (set_object(tally, kNps, compat::int_from(static_cast<long>(h.nps))) < 0) return -1;
    if (set_text(tally, kGeometry, b.cylinder ? "rzt" : "xyz") < 0) return -1;
    if (set_text(tally, kLayout, layout_name(b.layout)) < 0) return -1;
    // One letter for each axis that ends in a total: "eT" for both, "e" or "T" for one, and an
    // empty string for none. The argument e_total is used, not b.e_total, because the rows may
    // have left the energy Total out.
    std::string totals = std::string(e_total ? "e" : "") + (b.t_total ? "T" : "");
    if (set_text(tally, kTotals, totals) < 0) return -1;
    if (b.cylinder) {
        if (set_object(tally, kOrigin, vector_array(b.origin, 3)) < 0) return -1;
        if (set_object(tally, kAxis, vector_array(b.axis, 3)) < 0) return -1;
        // vec is optional even for a cylinder; without it the field keeps what tally_new() gave
        // it.
        if (b.has_vec && set_object(tally, kVec, vector_array(b.vec, 3)) < 0) return -1;
    }
    Ref edges(PyDict_New());
    if (!edges) return -1;
    const char* letters = b.cylinder ? "rzt" : "xyz";
    for (int k = 0; k < 3; ++k) {
        Ref a(vector_array(b.axes[k].data(), b.axes[k].size()));
        // A one-letter C string as the key. PyDict_SetItemString takes its own reference to the
        // value, so `a` can release the one it holds when the pass ends.
        char key[2] = {letters[k], 0};
        if (!a || PyDict_SetItemString(edges.get(), key, a.get()) < 0) return -1;
    }
    // An axis has either numeric edges or listed labels. When the energy bins are listed, "e" is
    // missing from edges and appears in labels below; the time axis follows the same rule and is
    // also left out when the tally has no time bins.
    if (!b.listed[0]) {
        Ref e(vector_array(b.energy.data(), b.energy.size()));
        if (!e || PyDict_SetItemString(edges.get(), "e", e.get()) < 0) return -1;
    }
    if (b.has_time && !b.listed[1]) {
        Ref t(vector_array(b.time.data(), b.time.size()));
        if (!t || PyDict_SetItemString(edges.get(), "T", t.get()) < 0) return -1;
    }
    tally_set(tally, kEdges, edges.release());
    Ref kinds(Py_BuildValue("{s:s,s:s}", "e", b.kind[0].c_str(), "T", b.kind[1].c_str()));
    if (set_object(tally, kKinds, kinds.release()) < 0) return -1;
    Ref labels(PyDict_New());
    if (!labels) return -1;
    for (int a = 0; a < 2; ++a) {
        if (!b.listed[a]) continue;
        // A copy, since "total" may be appended and the block is const. Labels "1" and "2" with a
        // total become ("1", "2", "total"), one label for each index along that axis of result.
        std::vector<std::string> items = b.labels[a];
        if (a == 0 ? e_total : b.t_total) items.push_back("total");
        Ref t(text_tuple(items));
        if (!t || PyDict_SetItemString(labels.get(), a == 0 ? "e" : "T", t.get()) < 0) return -1;
    }
    tally_set(tally, kLabels, labels.release());
    return set_object(tally, kExtra, PyDict_New());
}

// extra of a source importance mesh: "targets", "norm", and from the rows
// "contribution" and "imesh".
int fill_srcimp(PyObject* tally, const TallyBlock& b, const double* norms, std::size_t nnorms,
                PyObject* contribution) {
    Ref extra(PyDict_New());
    if (!extra) return -1;
    Ref targets(PyTuple_New(static_cast<Py_ssize_t>(b.targets.size())));
    if (!targets) return -1;
    for (std::size_t k = 0; k < b.targets.size(); ++k) {
        PyObject* v = compat::int_from(static_cast<long>(b.targets[k]));
        if (!v) return -1;
        PyTuple_SET_ITEM(targets.get(), static_cast<Py_ssize_t>(k), v);
    }
    Ref norm(vector_array(norms, nnorms));
    if (!norm || PyDict_SetItemString(extra.get(), "targets", targets.get()) < 0 ||
        PyDict_SetItemString(extra.get(), "norm", norm.get()) < 0)
        return -1;
    if (contribution && PyDict_SetItemString(extra.get(), "contribution", contribution) < 0) return -1;
    if (!b.imesh.empty()) {
        Ref imesh(PyTuple_New(static_cast<Py_ssize_t>(b.imesh.size())));
        if (!imesh) return -1;
        for (std::size_t k = 0; k < b.imesh.size(); ++k) {
            PyObject* v = compat::int_from(static_cast<long>(b.imesh[k]));
            if (!v) return -1;
            PyTuple_SET_ITEM(imesh.get(), static_cast<Py_ssize_t>(k), v);
        }
        if (PyDict_SetItemString(extra.get(), "imesh", imesh.get()) < 0) return -1;
    }
    tally_set(tally, kExtra, extra.release());
    return 0;
}

template <typename T>
PyObject* array_of(const std::vector<T>& values, const char* dtype) {
    // One dimension, as long as the vector; sizeof(T) makes make() reject a dtype whose items have
    // another size than T.
    Ref shape(shape_of({values.size()}));
    if (!shape) return nullptr;
    FilledArray a;
    if (a.make(shape.get(), dtype, values.size(), sizeof(T)) < 0) return nullptr;
    std::copy(values.begin(), values.end(), a.data<T>());
    return a.take();
}

// The arrays of one tally, filled from its value block.
PyObject* build_tally(ReaderObject* r, const TallyBlock& b) {
    Ref tally(tally_new());
    if (!tally) return nullptr;
    Failure failure;
    int status = 0;
    // Starts from what the bins announce and is lowered below if the rows turn out to lack the
    // Total group.
    bool e_total = b.e_total;
    // The three spatial dimensions without energy and time: volume and contribution hold one value
    // for each mesh cell, not one for each group.
    const Ref cells_shape(shape_of({b.n[0], b.n[1], b.n[2]}));
    if (!cells_shape) return nullptr;
    if (b.layout == Layout::kCuv && b.d1s_cuv) {
        // The number of rows is not known ahead here, so they are collected in vectors and copied
        // into arrays afterwards; volume has one value for each voxel and is filled directly.
        VoxelCells rows;
        FilledArray volume;
        if (volume.make(cells_shape.get(), "float64", b.cells(), sizeof(double)) < 0) return nullptr;
        status = read_voxel_cells(*r->file, r->scanner->cursor(), b, rows, volume.data<double>(), *r->runner, failure);
        if (status == 0) {
            Ref cells(PyDict_New());
            if (!cells) return nullptr;
            // The initializer has made all five arrays, as owned references, by the time the loop
            // starts. The loop therefore goes on after a failure, so that each remaining array
            // still gets a Ref that releases it.
            struct {
                const char* key;
                PyObject* array;
            } columns[] = {{"voxel", array_of(rows.voxel, "int64")},
                           {"cell", array_of(rows.cell, "int64")},
                           {"fraction", array_of(rows.fraction, "float64")},
                           {"result", array_of(rows.result, "float64")},
                           {"error", array_of(rows.error, "float64")}};
            bool ok = true;
            for (auto& c : columns) {
                Ref a(c.array);
                ok = ok && a && PyDict_SetItemString(cells.get(), c.key, a.get()) == 0;
            }
            if (!ok) return nullptr;
            tally_set(tally.get(), kCells, cells.release());
            tally_set(tally.get(), kVolume, volume.take());
        }
    } else if (b.layout == Layout::kCuv) {
        // Here the length is known: 3 groups of 10 cell rows give seven columns of 30 elements
        // each.
        std::size_t rows = b.groups() * b.cell_rows;
        Ref shape(shape_of({rows}));
        if (!shape) return nullptr;
        static const char* const keys[] = {"voxel", "cell", "material", "density", "volume", "result", "error"};
        FilledArray arrays[7];
        // The first three columns are integers, the other four floating point; both dtypes have
        // 8-byte items, hence the single item size.
        for (int k = 0; k < 7; ++k)
            if (arrays[k].make(shape.get(), k < 3 ? "int64" : "float64", rows, 8) < 0) return nullptr;
        // The order must follow `keys`, as the arrays are matched to names and to the fields of
        // CellTargets by position alone.
        CellTargets t{arrays[0].data<std::int64_t>(), arrays[1].data<std::int64_t>(), arrays[2].data<std::int64_t>(),
                      arrays[3].data<double>(),       arrays[4].data<double>(),       arrays[5].data<double>(),
                      arrays[6].data<double>()};
        status = read_cells(*r->file, r->scanner->cursor(), b, t, *r->runner, failure);
        if (status == 0) {
            Ref cells(PyDict_New());
            if (!cells) return nullptr;
            for (int k = 0; k < 7; ++k) {
                Ref a(arrays[k].take());
                if (PyDict_SetItemString(cells.get(), keys[k], a.get()) < 0) return nullptr;
            }
            tally_set(tally.get(), kCells, cells.release());
        }
    } else {
        // groups() * cells() must equal the product of the five dimensions in the shape, or make()
        // raises. With ne = 2, nt = 1 and a 3 by 4 by 5 mesh that is 2 * 60 = 120.
        std::size_t count = b.groups() * b.cells();
        Ref shape(shape_of({b.ne, b.nt, b.n[0], b.n[1], b.n[2]}));
        if (!shape) return nullptr;
        // volume and contribution stay empty for layouts without them; an object on which make()
        // was not called releases nothing.
        FilledArray result, error, volume, contribution;
        if (result.make(shape.get(), "float64", count, sizeof(double)) < 0 ||
            error.make(shape.get(), "float64", count, sizeof(double)) < 0)
            return nullptr;
        ColumnTargets t;
        t.result = result.data<double>();
        t.error = error.data<double>();
        // A source importance mesh can come as rows or as matrix tables. The row form brings
        // volume and contribution with it, so those arrays are made for that form.
        const bool importance_rows = b.layout == Layout::kSrcimp && b.tables == Layout::kCol;
        if (b.layout == Layout::kCf || importance_rows) {
            if (volume.make(cells_shape.get(), "float64", b.cells(), sizeof(double)) < 0) return nullptr;
            t.volume = volume.data<double>();
        }
        // One norm for each energy group. read_matrix() gets the buffer when the layout is a
        // source importance mesh, and the row form replaces it with the norms the block already
        // carries.
        std::vector<double> norms(b.ne, 0.0);
        // Starts at the full count so that the readers which do not report a row count leave the
        // test below false.
        std::size_t rows = count;
        if (b.layout == Layout::kCol || b.layout == Layout::kCf) {
            status = read_columns(*r->file, r->scanner->cursor(), b, t, *r->runner, failure, &rows);
        } else if (importance_rows) {
            if (contribution.make(cells_shape.get(), "float64", b.cells(), sizeof(double)) < 0) return nullptr;
            ImportanceTargets it{t.result, t.error, t.volume, contribution.data<double>()};
            status = read_importance(*r->file, r->scanner->cursor(), b, it, *r->runner, failure);
            norms = b.norms;
        } else {
            status = read_matrix(*r->file, r->scanner->cursor(), b, t.result, t.error,
                                 b.layout == Layout::kSrcimp ? norms.data() : nullptr, *r->runner, failure);
        }
        if (status == 0) {
            Ref res(result.take()), err(error.take());
            // Example: 4 energy groups with the Total last, over 60 cells, announce 240 rows; if
            // 180 came, the slice 0 to 3 drops the last group. Energy is the first axis, so the
            // slice cuts off exactly that part, whose elements were not filled from rows.
            if (rows < count) {
                // The rows stopped after the named energy groups: no Total.
                e_total = false;
                Py_ssize_t groups = static_cast<Py_ssize_t>(b.ne - 1);
                // A numpy slice is a view: the tally keeps the full-size memory alive, but nothing
                // is copied.
                res.reset(PySequence_GetSlice(res.get(), 0, groups));
                err.reset(PySequence_GetSlice(err.get(), 0, groups));
                if (!res || !err) return nullptr;
            }
            tally_set(tally.get(), kResult, res.release());
            tally_set(tally.get(), kError, err.release());
            // t.volume doubles as the flag that the volume array was made.
            if (t.volume) tally_set(tally.get(), kVolume, volume.take());
            if (b.layout == Layout::kSrcimp) {
                // A null contrib is normal for the matrix form and makes fill_srcimp() leave the
                // key out; for the row form null would mean a lost array, hence the check.
                Ref contrib(importance_rows ? contribution.take() : nullptr);
                if (importance_rows && !contrib) return nullptr;
                if (fill_common(tally.get(), *r->header, b, e_total) < 0 ||
                    fill_srcimp(tally.get(), b, norms.data(), norms.size(), contrib.get()) < 0)
                    return nullptr;
                // Returns here because falling through would run fill_common() a second time and
                // put an empty dict back over extra.
                return tally.release();
            }
        }
    }
    // An interrupted read. When a signal handler has already raised, its exception is kept;
    // otherwise KeyboardInterrupt stands in for it.
    if (status == -2) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    if (status < 0) {
        raise_failure(r, failure);
        return nullptr;
    }
    if (fill_common(tally.get(), *r->header, b, e_total) < 0) return nullptr;
    return tally.release();
}

// The end of the file: tally numbers asked for that the file does not hold
// get one FormatWarning naming them (the tallies that were there have all
// been yielded by then). 0, or -1 when the warning became an exception.
int warn_missing(ReaderObject* r) {
    std::string missing;
    std::size_t count = 0;
    for (long long n : *r->wanted) {
        if (r->seen->count(n)) continue;
        // Counts each missing number but names the first 20, in ascending order since the set is
        // sorted. With 25 missing, the text ends in ", ... (25 in all)".
        if (count++ < 20) missing += (missing.empty() ? "" : ", ") + std::to_string(n);
    }
    if (!count) return 0;
    if (count > 20) missing += ", ... (" + std::to_string(count) + " in all)";
    std::string message = "\"" + display_text(r) + "\": no tall" + (count == 1 ? "y " : "ies ") + missing +
                          " in the file (asked for by tallies=)";
    return PyErr_WarnEx(FormatWarning, message.c_str(), 1);
}

// Passes over the values of `block` (a tally not asked for, or one handed
// out without its values): 0, or -1 with an exception. A block of tables
// that runs to the end of the file is read and dropped, so that a cut there
// is seen. `total_rows` as Scanner::skip_values sets it.
int pass_over(ReaderObject* r, const TallyBlock& block, bool* total_rows = nullptr) {
    Failure failure;
    int skipped = r->scanner->skip_values(block, failure, [] { return PyErr_CheckSignals() == 0; }, total_rows);
    if (skipped == -2) return -1;  // the signal handler's exception
    if (skipped < 0) {
        raise_failure(r, failure);
        return -1;
    }
    // Here the values were not skipped, so the block is read in full through build_tally() and the
    // result released at once. This costs the memory of a normal read, even with values=False.
    if (skipped == 1) {
        Ref dropped(build_tally(r, block));
        if (!dropped) return -1;
    }
    // A last check, so that a signal that came late in the skip is raised now and not one tally
    // later.
    return PyErr_CheckSignals() < 0 ? -1 : 0;
}

// A tally of `block` without its values (values=False): its bins and
// attributes, result, error, volume and cells None. Whether the energy Total
// is there is told by the bins, or, where the rows may leave it out, by the
// rows' own group column.
PyObject* head_tally(ReaderObject* r, TallyBlock& block) {
    // The rows are passed over before the tally is handed out: a block cut
    // short, or of more rows than its bins give, raises as a full read does.
    bool e_total = block.e_total;
    if (pass_over(r, block, &e_total) < 0) return nullptr;
    Ref tally(tally_new());
    if (!tally) return nullptr;
    if (fill_common(tally.get(), *r->header, block, e_total) < 0) return nullptr;
    return tally.release();
}

// One step of the iteration: returns the next tally asked for, or null. Null without an exception
// means the end of the file, as the iterator protocol has it; null with one is an error.
PyObject* reader_next_tally(ReaderObject* r) {
    Failure failure;
    // The header is read at the first next(), not in read(), so a malformed header raises when the
    // iteration starts.
    if (!r->header_read) {
        if (r->scanner->run_header(*r->header, failure) < 0) {
            raise_failure(r, failure);
            return nullptr;
        }
        r->header_read = true;
    }
    if (r->pending) {
        std::unique_ptr<TallyBlock> block(r->pending);
        r->pending = nullptr;
        if (pass_over(r, *block) < 0) return nullptr;
    }
    for (;;) {
        // A fresh block for each pass of the loop, so that nothing from a tally passed over leaks
        // into the next one.
        TallyBlock block;
        std::string why;
        int found = r->scanner->next_tally(block, why, failure);
        if (found < 0) {
            raise_failure(r, failure);
            return nullptr;
        }
        if (found == 0) {
            // Has to come before the missing-number warning: after a cut stream the numbers are
            // absent because of the cut, and the warning would mislead.
            if (r->feed && raise_producer_failure(r->feed)) return nullptr;  // a compressed input cut short
            if (r->wanted && warn_missing(r) < 0) return nullptr;
            return nullptr;
        }
        // Noted before the tests below, so a tally that is passed over as not understood counts as
        // met and is not also reported as missing from the file.
        if (r->seen) r->seen->insert(block.number);
        if (found == 2) {
            std::string message = "\"" + display_text(r) + "\", line " + std::to_string(block.why_line) + ": tally " +
                                  std::to_string(block.number) + " passed over: " + core::printable(why, 400);
            // When the user's filters turn warnings into errors this returns -1, and the exception
            // ends the iteration; otherwise the loop goes on with the next tally.
            if (PyErr_WarnEx(FormatWarning, message.c_str(), 1) < 0) return nullptr;
            continue;
        }
        if (r->wanted && !r->wanted->count(block.number)) {
            if (pass_over(r, block) < 0) return nullptr;
            continue;
        }
        return r->values ? build_tally(r, block) : head_tally(r, block);
    }
}

PyObject* reader_iternext(PyObject* self) {
    ReaderObject* r = reinterpret_cast<ReaderObject*>(self);
    if (r->finished) return nullptr;
    // Uses the wording of Python's own generators, which this iterator imitates.
    if (r->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    r->running = true;
    PyObject* tally = guarded([&] { return reader_next_tally(r); });
    if (tally && r->placement) {
        // the deck's exact geometry and TR placement (deck/placement.py)
        Ref read(tally);
        tally = PyObject_CallFunctionObjArgs(r->placement, read.get(), nullptr);
    }
    // Reset on success and on failure alike, and after the placement call, so the guard covers
    // that Python code too.
    r->running = false;
    // As with a generator, one error finishes the reader: the file is closed at once, and a later
    // next() gives StopIteration instead of resuming behind the error.
    if (!tally) reader_close(r);  // the end, or an exception: the stream is finished
    return tally;
}

PyObject* reader_close_method(PyObject* self, PyObject*) {
    ReaderObject* r = reinterpret_cast<ReaderObject*>(self);
    if (r->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    reader_close(r);
    Py_RETURN_NONE;
}

PyObject* reader_self(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

PyObject* reader_exit(PyObject* self, PyObject*) {
    // The arguments that the with statement passes are ignored. Returning False lets an exception
    // from the body of the with block go on.
    Ref done(reader_close_method(self, nullptr));
    if (!done) return nullptr;
    Py_RETURN_FALSE;
}

PyMethodDef reader_methods[] = {
    {"close", reader_close_method, METH_NOARGS, "Closes the file; the iterator is finished."},
    {"__enter__", reader_self, METH_NOARGS, nullptr},
    {"__exit__", reader_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The slots are filled in when the type is readied; the header alone here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject ReaderType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// ------------------------------------------------------------------ read()

int parse_tallies(PyObject* tallies, std::set<long long>** out) {
    *out = nullptr;
    if (tallies == Py_None) return 0;
    std::unique_ptr<std::set<long long>> wanted(new std::set<long long>());
    long long v;
    if (compat::int_value(tallies, &v)) {
        // -1 is also a proper int value, so a pending exception is what tells a failed conversion
        // from it.
        if (v == -1 && PyErr_Occurred()) return -1;
        wanted->insert(v);
        *out = wanted.release();
        return 0;
    }
    auto type_error = [&]() {
        PyErr_Format(PyExc_TypeError, "tallies must be None, a tally number or a collection of tally numbers, not %.200s",
                     Py_TYPE(tallies)->tp_name);
        return -1;
    };
    // Refused ahead of the iteration because bytes are iterable as integers in Python 3: b"14"
    // would otherwise ask for tallies 49 and 52.
    if (PyBytes_Check(tallies) || PyUnicode_Check(tallies)) return type_error();
    Ref it(PyObject_GetIter(tallies));
    if (!it) {
        // TypeError is taken to mean that the object is not iterable and gets the clearer message;
        // another exception raised by the object's own __iter__ is passed on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
        return type_error();
    }
    while (Ref item{PyIter_Next(it.get())}) {
        if (!compat::int_value(item.get(), &v)) {
            PyErr_Format(PyExc_TypeError, "tally numbers must be int, not %.200s", Py_TYPE(item.get())->tp_name);
            return -1;
        }
        if (v == -1 && PyErr_Occurred()) return -1;
        wanted->insert(v);
    }
    // PyIter_Next returns null both at the end and on an error, and the pending exception tells
    // them apart.
    if (PyErr_Occurred()) return -1;
    *out = wanted.release();
    return 0;
}

int parse_threads(PyObject* threads, std::size_t* out) {
    if (threads == Py_None) {
        // hardware_concurrency() may return 0 when the count is unknown; that becomes 1. A machine
        // with 16 gives 8, one with 4 gives 4.
        unsigned hc = std::thread::hardware_concurrency();
        *out = std::max<std::size_t>(1, std::min<std::size_t>(hc ? hc : 1, kMaxThreads));
        return 0;
    }
    long long v;
    // bool is a subclass of int, so threads=True would otherwise pass as 1.
    if (PyBool_Check(threads) || !compat::int_value(threads, &v)) {
        PyErr_Format(PyExc_TypeError, "threads must be None or an int, not %.200s", Py_TYPE(threads)->tp_name);
        return -1;
    }
    if (v == -1 && PyErr_Occurred()) return -1;
    // Zero and negative counts raise, while a count that is too large is lowered quietly: 300
    // becomes 256.
    if (v <= 0) {
        PyErr_Format(PyExc_ValueError, "threads must be 1 or more, not %lld", v);
        return -1;
    }
    *out = static_cast<std::size_t>(std::min<long long>(v, 256));
    return 0;
}

const char kReadDoc[] =
    "read(path, tallies=None, threads=None, values=True, input=None)\n\n"
    "Yields one Tally per mesh tally of the meshtal file `path`, in file order,\n"
    "reading the file tally by tally. `path` may also be a binary file object\n"
    "(anything with readinto() or read()); a gzip, bzip2 or xz file (told by its\n"
    "first bytes) is decompressed while it is read. `tallies`: None for all, or a\n"
    "collection of tally numbers (the others are passed over without converting\n"
    "their numbers; numbers the file does not hold are named in a FormatWarning\n"
    "at its end). `threads`: None for the cores (at most 8), or a count; 1 parses\n"
    "on the calling thread. `values`: False gives each tally's bins and attributes\n"
    "only (result, error, volume and cells None, extra empty), its values passed\n"
    "over without converting them. The file is opened here: a file that cannot be opened\n"
    "raises OSError (IOError). A file that breaks the format raises FormatError (a\n"
    "ValueError) naming the file and the line, after the tallies before it were\n"
    "yielded; a file that ends inside a tally raises EOFError so; what the reader\n"
    "does not know is passed over with a FormatWarning. `input`: the MCNP input that\n"
    "made the file (a path or a deck.Deck): each tally gets its FMESH card's exact\n"
    "boundaries, origin, axis and vec, its TR card as `transform` and\n"
    "extra['energy_weighted'], after a check against what the file printed\n"
    "(docs/deck.md).";

PyObject* read_impl(PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"path", "tallies", "threads", "values", "input", nullptr};
    PyObject* path = nullptr;
    PyObject* tallies = Py_None;
    PyObject* threads = Py_None;
    PyObject* values = Py_True;
    PyObject* deck = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:read", const_cast<char**>(kwlist), &path, &tallies,
                                     &threads, &values, &deck))
        return nullptr;
    // Runs the truth test of whatever object was given, which can itself raise and then returns
    // -1.
    int with_values = PyObject_IsTrue(values);
    if (with_values < 0) return nullptr;
    std::set<long long>* wanted_raw = nullptr;
    if (parse_tallies(tallies, &wanted_raw) < 0) return nullptr;
    std::unique_ptr<std::set<long long>> wanted(wanted_raw);
    std::size_t nthreads = 1;
    if (parse_threads(threads, &nthreads) < 0) return nullptr;
    // The arguments above are checked before the file is opened. Until the reader takes it over,
    // the unique_ptr closes the path on which open_input() or the object allocation fails.
    std::unique_ptr<FileReader> file(new FileReader());
    OpenedInput input;
    if (open_input(path, *file, input) < 0) return nullptr;
    // What comes back in this case is the result of the Python function, not a ReaderObject; the
    // FileReader and the opened input are dropped on return.
    if (input.hdf5) {
        // an MCNP 6.3 run tape: its mesh tallies as the same Tally objects (h5py)
        Ref call(PyTuple_Pack(5, path, tallies, threads, values, deck));
        if (!call) return nullptr;
        return call_module("kuvo_splitters.meshtal.runtape", "_from_mesh_read", call.get(), nullptr);
    }
    // PyObject_New does not clear the fields behind the object header, so each one must be set
    // before anything can release r. A field added to ReaderObject needs its line here.
    ReaderObject* r = PyObject_New(ReaderObject, &ReaderType);
    if (!r) return nullptr;
    r->path = Ref::borrow(path).release();
    r->display = input.display.release();
    r->feed = input.feed.release();
    r->file = file.release();
    r->scanner = nullptr;
    r->runner = nullptr;
    r->seen = nullptr;
    r->wanted = wanted.release();
    r->header = nullptr;
    r->pending = nullptr;
    r->placement = nullptr;
    r->values = with_values != 0;
    r->header_read = false;
    r->finished = false;
    r->running = false;
    // From here on the owner cleans up: if a `new` below throws or the placement lookup fails,
    // reader_dealloc() frees what has been set so far and skips the nulls.
    Ref owner(reinterpret_cast<PyObject*>(r));
    r->scanner = new Scanner(*r->file);
    r->runner = new PyRunner(nthreads);
    r->header = new RunHeader();
    if (r->wanted) r->seen = new std::set<long long>();
    // The deck is handled during read(), so an error from _placement is raised there and not at
    // the first next().
    if (deck != Py_None) {
        Ref call(PyTuple_Pack(2, deck, r->display));
        if (!call) return nullptr;
        r->placement = call_module("kuvo_splitters.meshtal.deck", "_placement", call.get(), nullptr);
        if (!r->placement) return nullptr;
    }
    return owner.release();
}

PyObject* read_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    // The lambda borrows args and kwargs, which the interpreter keeps alive for the length of the
    // call.
    return guarded([&] { return read_impl(args, kwargs); });
}

// Shared by the two trampolines below: the name selects the function, and the arguments go through
// unparsed, so their checking is left to the Python side.
PyObject* export_entry(const char* name, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return call_export(name, args, kwargs); });
}

PyObject* write_vtk_entry(PyObject*, PyObject* args, PyObject* kwargs) { return export_entry("write_vtk", args, kwargs); }
PyObject* plot_entry(PyObject*, PyObject* args, PyObject* kwargs) { return export_entry("plot", args, kwargs); }

// METH_KEYWORDS functions take three arguments, while PyCFunction is declared with two. Going
// through void (*)(void) keeps the compiler from warning about the cast; Python calls the function
// with its real signature because of the flag.
#define MESH_FN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&f))

PyMethodDef module_methods[] = {
    {"read", MESH_FN(read_entry), METH_VARARGS | METH_KEYWORDS, kReadDoc},
    {"write_vtk", MESH_FN(write_vtk_entry), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_FUNCTION_SIGNATURE("write_vtk", "tally, path, segment_degrees=10.0, energy=None, time=None, "
                                "total_only=False, error=True, scale=1.0, format='xml', byte_order=None, "
                                "compressor=None, level=None, transform=None, by_value=False")
     "kuvo_splitters.meshtal.export.write_vtk, imported at the call; its help() tells the arguments."},
    {"plot", MESH_FN(plot_entry), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_FUNCTION_SIGNATURE("plot", "tally, axis=None, at=None, index=None, energy='total', time='total', "
                                "error=False, log=True, path=None, size=(800, 600), dpi=100, cmap='viridis', "
                                "segment_degrees=5.0")
     "kuvo_splitters.meshtal.export.plot, imported at the call; its help() tells the arguments."},
    {nullptr, nullptr, 0, nullptr},
};

const char kModuleDoc[] =
    "Every MCNP mesh-tally layout (columns, matrix tables, cells under voxels)\n"
    "read straight into numpy arrays: read(path, tallies=None, threads=None).";

// Returns 0, or -1 with an exception. The types are readied before they are exported at the end,
// and FormatError and FormatWarning are in place before read() can be called.
int load(PyObject* module) {
    compat::init_threads();
    if (tally_type_ready() < 0) return -1;
    ReaderType.tp_name = "kuvo_splitters.meshtal.mesh.Reader";
    ReaderType.tp_basicsize = sizeof(ReaderObject);
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed. tp_new is left unset too, and a
    // static type does not inherit it from object, so calling Reader() in Python raises TypeError
    // and no reader with unset fields can come about.
    ReaderType.tp_flags = Py_TPFLAGS_DEFAULT;
    ReaderType.tp_doc = "The iterator that mesh.read() returns: one Tally per mesh tally, in file order.";
    ReaderType.tp_dealloc = reader_dealloc;
    ReaderType.tp_iter = PyObject_SelfIter;
    ReaderType.tp_iternext = reader_iternext;
    ReaderType.tp_methods = reader_methods;
    if (PyType_Ready(&ReaderType) < 0) return -1;
    if (input_type_ready() < 0) return -1;
    // Derived from ValueError, so callers that catch ValueError also catch format errors without
    // importing this module.
    FormatError = PyErr_NewExceptionWithDoc(
        const_cast<char*>("kuvo_splitters.meshtal.mesh.FormatError"),
        const_cast<char*>("A meshtal file that breaks the format; the message names the file, the line and what "
                          "was expected (attributes filename, lineno)."),
        PyExc_ValueError, nullptr);
    if (!FormatError) return -1;
    // One FormatWarning for both readers: the package's own small module
    // holds it (a class of this module's own when loaded apart from it).
    {
        Ref errors(PyImport_ImportModule("kuvo_splitters.meshtal.errors"));
        FormatWarning = errors ? PyObject_GetAttrString(errors.get(), "FormatWarning") : nullptr;
        if (!FormatWarning) {
            // A missing errors module or a missing attribute leads to the fallback class; any
            // other exception, such as one raised while that module runs, makes the load fail.
            if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            FormatWarning = PyErr_NewException(const_cast<char*>("kuvo_splitters.meshtal.errors.FormatWarning"),
                                               PyExc_UserWarning, nullptr);
            if (!FormatWarning) return -1;
        }
    }
    struct {
        const char* name;
        PyObject* obj;
    } exported[] = {{"FormatError", FormatError},
                    {"FormatWarning", FormatWarning},
                    {"Tally", reinterpret_cast<PyObject*>(&TallyType)},
                    {"Reader", reinterpret_cast<PyObject*>(&ReaderType)}};
    for (auto& e : exported) {
        // PyModule_AddObject steals a reference when it succeeds and not when it fails. The extra
        // reference is therefore taken first and given back by hand on failure, and the static
        // types and the two globals keep their own.
        Py_INCREF(e.obj);
        if (PyModule_AddObject(module, e.name, e.obj) < 0) {
            Py_DECREF(e.obj);
            return -1;
        }
    }
    return 0;
}

}  // namespace

}  // namespace mesh
}  // namespace meshtal

MESHTAL_MODULE_INIT_METHODS(mesh, meshtal::mesh::kModuleDoc, meshtal::mesh::module_methods, meshtal::mesh::load)
