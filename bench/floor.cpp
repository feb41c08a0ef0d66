// The object floor of the benchmarks: the least a reader that hands out a
// tuple of (result, error) float pairs can cost. `prepare(n)` fills an array
// of 2n doubles (outside any timing); `build()` turns it into the tuple of n
// pairs exactly as the values of a tally are handed out (one PyFloat per
// number, one untracked 2-tuple per row, one outer tuple), with nothing to
// read or parse. Built for each interpreter by bench/run.py.
#include <Python.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<double> numbers;

PyObject* prepare(PyObject*, PyObject* arg) {
    Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "negative count");
        return nullptr;
    }
    try {
        numbers.assign(static_cast<std::size_t>(2 * n), 0.0);
    } catch (...) {
        return PyErr_NoMemory();
    }
    std::uint64_t x = 88172645463325252ull;  // xorshift: varied mantissas
    for (double& d : numbers) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d = static_cast<double>(x >> 11) * 1e-12;
    }
    Py_RETURN_NONE;
}

PyObject* build(PyObject*, PyObject*) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(numbers.size() / 2);
    PyObject* rows = PyTuple_New(n);
    if (!rows) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* pair = PyTuple_New(2);
        if (!pair) {
            Py_DECREF(rows);
            return nullptr;
        }
        PyTuple_SET_ITEM(rows, k, pair);  // rows owns it from here on
        for (Py_ssize_t j = 0; j < 2; ++j) {
            PyObject* v = PyFloat_FromDouble(numbers[static_cast<std::size_t>(2 * k + j)]);
            if (!v) {
                Py_DECREF(rows);
                return nullptr;
            }
            PyTuple_SET_ITEM(pair, j, v);
        }
        PyObject_GC_UnTrack(pair);
    }
    return rows;
}

PyMethodDef methods[] = {
    {"prepare", prepare, METH_O, "prepare(n): fill the array of 2n doubles that build() converts."},
    {"build", build, METH_NOARGS, "build(): the tuple of n (float, float) pairs from the prepared doubles."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

#if PY_MAJOR_VERSION >= 3
static PyModuleDef floor_module = {PyModuleDef_HEAD_INIT, "floor", "Object floor of the benchmarks.", -1, methods,
                                   nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_floor(void) { return PyModule_Create(&floor_module); }
#else
PyMODINIT_FUNC initfloor(void) { Py_InitModule3("floor", methods, "Object floor of the benchmarks."); }
#endif
