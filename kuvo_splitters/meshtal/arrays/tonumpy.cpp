// tonumpy(bins, val, h): the tally array. The value pairs, in file order,
// become one numpy array reshaped to one axis per letter of h (the last letter
// varying fastest) and a trailing axis of (result, relative error).
#include "arrays.h"

#include <vector>

namespace meshtal {

PyObject* tonumpy_body(PyObject** p, PyObject*) {
    PyObject* bins = p[0];
    PyObject* val = p[1];
    PyObject* h = p[2];

    // numpy.array copies val: the result never shares memory with it.
    Ref array_fn(arrays::numpy_attr(names.array));
    if (!array_fn) return nullptr;
    Ref a(PyObject_CallFunctionObjArgs(array_fn.get(), val, nullptr));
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
