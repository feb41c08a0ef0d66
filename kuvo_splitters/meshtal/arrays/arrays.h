// What the mesh-array functions share: numpy reached through the module
// namespace at the moment of use, and the axis sizes of a bins mapping.
//
// A mesh is a triple (bins, array, h): `bins` maps each axis letter of the
// axis order `h` to its bin boundaries, and the array has one axis per letter
// of `h`, each one shorter than its boundary sequence, followed by a trailing
// axis of length 2 (result, relative error). The energy boundaries may end in
// the total-group marker "t", which counts like a boundary.
#ifndef KUVO_MESHTAL_ARRAYS_ARRAYS_H
#define KUVO_MESHTAL_ARRAYS_ARRAYS_H

#include <Python.h>

#include "../frame/compat.h"
#include "../frame/handle.h"
#include "../frame/bodies.h"
#include "../frame/services.h"

namespace meshtal {
namespace arrays {

// numpy.<attr>, with `numpy` looked up anew: a new reference or NULL.
inline PyObject* numpy_attr(PyObject* attr) {
    Ref numpy(lookup_global(names.numpy));
    if (!numpy) return nullptr;
    return PyObject_GetAttr(numpy.get(), attr);
}

// len(seq) - 1 as an int object: the number of bins between the boundaries.
inline PyObject* bin_count(PyObject* seq) {
    Py_ssize_t n = PyObject_Size(seq);
    if (n < 0) return nullptr;
    return compat::int_from_ssize(n - 1);
}

// A tuple of `items` followed by the one-element tuple `tail`; `tail` itself
// when there are no items (what `() + tail` gives).
template <typename Items>
PyObject* tuple_then(const Items& items, PyObject* tail) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
    if (n == 0) return Ref::borrow(tail).release();
    const Py_ssize_t m = PyTuple_GET_SIZE(tail);
    Ref out(PyTuple_New(n + m));
    if (!out) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k)
        PyTuple_SET_ITEM(out.get(), k, items[static_cast<std::size_t>(k)].newref());
    for (Py_ssize_t k = 0; k < m; ++k) {
        PyObject* item = PyTuple_GET_ITEM(tail, k);
        Py_INCREF(item);
        PyTuple_SET_ITEM(out.get(), n + k, item);
    }
    return out.release();
}

}  // namespace arrays
}  // namespace meshtal

#endif
