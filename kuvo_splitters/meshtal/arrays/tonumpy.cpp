// tonumpy(bins, val, h): the tally array. The value pairs, in file order,
// become one numpy array reshaped to one axis per letter of h (the last letter
// varying fastest) and a trailing axis of (result, relative error).
//
// numpy.array spends most of its time finding out what a tuple of pairs
// holds. For the values as the reader hands them out (an exact tuple of exact
// 2-tuples of exact floats) the array it would make is known in advance: a
// fresh, C-ordered float64 array of shape (N, 2) holding the doubles in order.
// When `numpy` is the real numpy and its `array` the original function, that
// array is made directly (numpy.empty, then filled through the buffer
// protocol); the reshape is called as always. Anything else, or a numpy
// stand-in, goes through numpy.array.
#include "arrays.h"

#include <cstring>
#include <vector>

namespace meshtal {

namespace {

// The real numpy, recognised once and kept: the package as sys.modules
// holds it, whose `array` is the function of numpy's own C module (so not a
// replacement bound into the package), and that module's `empty`.
struct RealNumpy {
    PyObject* module = nullptr;
    PyObject* array = nullptr;
    PyObject* empty = nullptr;
};
RealNumpy real_numpy;

// sys.modules[name] when it is loaded, else null (borrowed; no import is run).
PyObject* loaded_module(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* m = modules ? PyDict_GetItemString(modules, name) : nullptr;
    return m && PyModule_Check(m) ? m : nullptr;
}

// Records `numpy` and `array_fn` as the real numpy and its array function
// when they are; true when they are. Looks only at loaded modules and their
// dictionaries: no code of a stand-in runs.
bool recognise_real_numpy(PyObject* numpy, PyObject* array_fn) {
    if (!PyModule_CheckExact(numpy) || !PyCFunction_Check(array_fn)) return false;
    if (loaded_module("numpy") != numpy) return false;
    const char* const cores[] = {"numpy._core.multiarray", "numpy.core.multiarray"};
    for (const char* name : cores) {
        PyObject* core = loaded_module(name);
        if (!core) continue;
        PyObject* core_dict = PyModule_GetDict(core);  // borrowed
        PyObject* array = PyDict_GetItemString(core_dict, "array");
        PyObject* empty = PyDict_GetItemString(core_dict, "empty");
        if (array != array_fn || !empty || !PyCFunction_Check(empty)) return false;
        real_numpy.module = Ref::borrow(numpy).release();  // kept for the process
        real_numpy.array = Ref::borrow(array).release();
        real_numpy.empty = Ref::borrow(empty).release();
        return true;
    }
    return false;
}

bool is_real_numpy_array(PyObject* numpy, PyObject* array_fn) {
    if (real_numpy.module) return numpy == real_numpy.module && array_fn == real_numpy.array;
    return recognise_real_numpy(numpy, array_fn);
}

// The number of pairs when val is an exact tuple that may hold only float
// pairs (its first item is an exact 2-tuple of exact floats), else 0. An empty
// tuple is left to numpy.array: it makes shape (0,), not (0, 2).
Py_ssize_t float_pair_candidate(PyObject* val) {
    if (!PyTuple_CheckExact(val) || PyTuple_GET_SIZE(val) == 0) return 0;
    PyObject* pair = PyTuple_GET_ITEM(val, 0);
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyFloat_CheckExact(PyTuple_GET_ITEM(pair, 0)) ||
        !PyFloat_CheckExact(PyTuple_GET_ITEM(pair, 1)))
        return 0;
    return PyTuple_GET_SIZE(val);
}

// Copies the n pairs of val into out (2 n doubles) while checking that each
// is an exact 2-tuple of exact floats; false at the first that is not.
bool copy_float_pairs(PyObject* val, Py_ssize_t n, char* out) {
    PyObject* const* items = &PyTuple_GET_ITEM(val, 0);
    // The pairs and their floats lie all over the heap: ask for them a few
    // pairs ahead so that the loads overlap.
    constexpr Py_ssize_t kAhead = 8;
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (k + 2 * kAhead < n) __builtin_prefetch(items[k + 2 * kAhead]);
        if (k + kAhead < n) {
            PyObject* ahead = items[k + kAhead];
            __builtin_prefetch(PyTuple_GET_ITEM(ahead, 0));
            __builtin_prefetch(PyTuple_GET_ITEM(ahead, 1));
        }
        PyObject* pair = items[k];
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
        PyObject* result = PyTuple_GET_ITEM(pair, 0);
        PyObject* error = PyTuple_GET_ITEM(pair, 1);
        if (!PyFloat_CheckExact(result) || !PyFloat_CheckExact(error)) return false;
        const double cell[2] = {PyFloat_AS_DOUBLE(result), PyFloat_AS_DOUBLE(error)};
        std::memcpy(out + k * sizeof cell, cell, sizeof cell);
    }
    return true;
}

// numpy.array(val) for a val of n float pairs, made as numpy.empty((n, 2))
// filled in order: a new reference with *made true; null with an exception
// set and *made true; or null with none and *made false when an item is not
// a float pair (or the buffer is not the expected one): numpy.array must do it.
PyObject* float_pairs_array(PyObject* val, Py_ssize_t n, bool* made) {
    *made = true;
    Ref rows(compat::int_from_ssize(n));
    Ref two(compat::int_from(2));
    if (!rows || !two) return nullptr;
    Ref shape(PyTuple_Pack(2, rows.get(), two.get()));
    if (!shape) return nullptr;
    Ref a(PyObject_CallFunctionObjArgs(real_numpy.empty, shape.get(), nullptr));
    if (!a) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(a.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    const bool fits = view.itemsize == static_cast<Py_ssize_t>(sizeof(double)) &&
                      view.len == n * 2 * static_cast<Py_ssize_t>(sizeof(double));
    *made = fits && copy_float_pairs(val, n, static_cast<char*>(view.buf));
    PyBuffer_Release(&view);
    return *made ? a.release() : nullptr;
}

}  // namespace

PyObject* tonumpy_body(PyObject** p, PyObject*) {
    PyObject* bins = p[0];
    PyObject* val = p[1];
    PyObject* h = p[2];

    // numpy.array copies val: the result never shares memory with it.
    Ref numpy(lookup_global(names.numpy));
    if (!numpy) return nullptr;
    Ref array_fn(PyObject_GetAttr(numpy.get(), names.array));
    if (!array_fn) return nullptr;
    Ref a;
    bool made = false;
    if (is_real_numpy_array(numpy.get(), array_fn.get())) {
        if (Py_ssize_t n = float_pair_candidate(val)) a.reset(float_pairs_array(val, n, &made));
    }
    if (!made) a.reset(PyObject_CallFunctionObjArgs(array_fn.get(), val, nullptr));
    if (!a) return nullptr;

    // One size per letter, computed as the letters come, so the first letter
    // that fails stops the call.
    std::vector<Ref> sizes;
    Ref it(PyObject_GetIter(h));
    if (!it) return nullptr;
    while (Ref c{PyIter_Next(it.get())}) {
        Ref axis(PyObject_GetItem(bins, c.get()));
        if (!axis) return nullptr;
        Ref size(arrays::bin_count(axis.get()));
        if (!size) return nullptr;
        sizes.push_back(std::move(size));
    }
    if (PyErr_Occurred()) return nullptr;
    Ref two(compat::int_from(2));
    if (!two) return nullptr;
    Ref value_axis(PyTuple_Pack(1, two.get()));
    if (!value_axis) return nullptr;
    Ref new_shape(arrays::tuple_then(sizes, value_axis.get()));
    if (!new_shape) return nullptr;

    Ref reshape_fn(arrays::numpy_attr(names.reshape));
    if (!reshape_fn) return nullptr;
    return PyObject_CallFunctionObjArgs(reshape_fn.get(), a.get(), new_shape.get(), nullptr);
}

}  // namespace meshtal
