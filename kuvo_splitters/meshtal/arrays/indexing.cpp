// indexing(a, h, **kwargs): selects from an array by axis letter. Each letter
// of h takes the selection given under its name, or the whole axis; the
// trailing value/error axis is always taken whole. The result is a[mi], for a
// numpy array a view into a.
#include "arrays.h"

#include <vector>

namespace meshtal {

PyObject* indexing_body(PyObject** p, PyObject* kwargs) {
    PyObject* a = p[0];
    PyObject* h = p[1];

    std::vector<Ref> selections;
    Ref it(PyObject_GetIter(h));
    if (!it) return nullptr;
    while (Ref c{PyIter_Next(it.get())}) {
        Ref s(compat::dict_get(kwargs, c.get(), names.full_slice));
        if (!s) return nullptr;
        selections.push_back(std::move(s));
    }
    if (PyErr_Occurred()) return nullptr;
    Ref mi(arrays::tuple_then(selections, names.full_slice_tuple));
    if (!mi) return nullptr;
    return PyObject_GetItem(a, mi.get());
}

}  // namespace meshtal
