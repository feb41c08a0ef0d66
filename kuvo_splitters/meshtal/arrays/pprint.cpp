// pprint(bins, a, h): prints the array shape, the axis order, and for each
// letter of h its letter, bin count and boundaries, one tuple per line.
//
//   ('Array shape:', (4, 2, 6, 7, 2))
//   ('      order:', 'exyz')
//   ('    ', 'x', 2, (0.0, 1.0, 2.5))
#include "arrays.h"
#include "../frame/printing.h"

namespace meshtal {

namespace {

// Prints the tuple of the given objects as one line.
template <typename... Objects>
int print_tuple(Objects... objects) {
    Ref line(PyTuple_Pack(sizeof...(objects), objects...));
    if (!line) return -1;
    return print_line(line.get());
}

}  // namespace

PyObject* pprint_body(PyObject** p, PyObject*) {
    PyObject* bins = p[0];
    PyObject* a = p[1];
    PyObject* h = p[2];

    Ref shape_label(compat::str_from("Array shape:"));
    if (!shape_label) return nullptr;
    Ref shape(PyObject_GetAttr(a, names.shape));
    if (!shape) return nullptr;
    if (print_tuple(shape_label.get(), shape.get()) < 0) return nullptr;

    Ref order_label(compat::str_from("      order:"));
    if (!order_label) return nullptr;
    if (print_tuple(order_label.get(), h) < 0) return nullptr;

    Ref indent(compat::str_from("    "));
    if (!indent) return nullptr;
    Ref it(PyObject_GetIter(h));
    if (!it) return nullptr;
    while (Ref k{PyIter_Next(it.get())}) {
        Ref v(PyObject_GetItem(bins, k.get()));
        if (!v) return nullptr;
        Ref count(arrays::bin_count(v.get()));
        if (!count) return nullptr;
        if (print_tuple(indent.get(), k.get(), count.get(), v.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace meshtal
