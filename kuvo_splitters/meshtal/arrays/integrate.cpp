// integrate(bins, a, h, d, average=False): sums a mesh along axis d, each bin
// weighted by its width, keeping that axis at length 1; with `average`, the sum
// is divided by the axis's span. The new bins give axis d the single bin
// (first boundary, last boundary). A d that is not in h returns (bins, a).
//
// The widths are laid out along axis d with length 1 on every other axis and
// broadcast against the array: no weight array of the array's size is made.
#include "arrays.h"

namespace meshtal {

namespace {

// numpy.int as the integer data type; numpy releases that dropped the alias
// (1.24 and later) take the built-in int it stood for.
PyObject* numpy_int_type() {
    Ref numpy(lookup_global(names.numpy));
    if (!numpy) return nullptr;
    PyObject* type = PyObject_GetAttr(numpy.get(), names.int_);
    if (type || !PyErr_ExceptionMatches(PyExc_AttributeError)) return type;
    PyErr_Clear();
    return Ref::borrow(compat::int_type()).release();
}

// An energy axis whose boundaries end with the total-group marker "t" has no
// width for its last entry, and a width-weighted sum of the total with the
// groups it totals means nothing: refused with a TypeError saying so, rather
// than numpy's error for subtracting strings. -1 with it set, else 0.
int refuse_total_group(PyObject* boundaries, PyObject* d) {
    if (!PyTuple_CheckExact(boundaries) && !PyList_CheckExact(boundaries)) return 0;
    const Py_ssize_t n = Py_SIZE(boundaries);
    if (n == 0) return 0;
    PyObject* last = PyTuple_CheckExact(boundaries) ? PyTuple_GET_ITEM(boundaries, n - 1)
                                                     : PyList_GET_ITEM(boundaries, n - 1);
    if (!compat::str_check_exact(last)) return 0;
    int marker = PyObject_RichCompareBool(last, names.t_marker, Py_EQ);
    if (marker <= 0) return marker;
    Ref axis(PyObject_Repr(d));
    if (!axis) return -1;
    const char* text = compat::str_utf8(axis.get());
    if (!text) return -1;
    PyErr_Format(PyExc_TypeError,
                 "integrate(): the boundaries of axis %s end with the total-group marker 't'; take the total group "
                 "off first (bins[%s][:-1] with the array's [:-1] on that axis)",
                 text, text);
    return -1;
}

}  // namespace

PyObject* integrate_body(PyObject** p, PyObject*) {
    PyObject* bins = p[0];
    PyObject* a = p[1];
    PyObject* h = p[2];
    PyObject* d = p[3];
    PyObject* average = p[4];

    int present = PySequence_Contains(h, d);
    if (present < 0) return nullptr;
    if (!present) return PyTuple_Pack(2, bins, a);

    Ref i(PyObject_CallMethodObjArgs(h, names.index, d, nullptr));
    if (!i) return nullptr;

    // b = numpy.array(bins[d]); the widths dx = b[1:] - b[:-1]
    Ref array_fn(arrays::numpy_attr(names.array));
    if (!array_fn) return nullptr;
    Ref boundaries(PyObject_GetItem(bins, d));
    if (!boundaries) return nullptr;
    if (refuse_total_group(boundaries.get(), d) < 0) return nullptr;
    Ref b(PyObject_CallFunctionObjArgs(array_fn.get(), boundaries.get(), nullptr));
    if (!b) return nullptr;
    Ref upper(compat::get_slice(b.get(), 1, true, 0, false));
    if (!upper) return nullptr;
    Ref lower(compat::get_slice(b.get(), 0, false, -1, true));
    if (!lower) return nullptr;
    Ref dx(PyNumber_Subtract(upper.get(), lower.get()));
    if (!dx) return nullptr;

    // shape = numpy.ones(len(a.shape), numpy.int); shape[i] = a.shape[i]
    Ref ones_fn(arrays::numpy_attr(names.ones));
    if (!ones_fn) return nullptr;
    Ref a_shape(PyObject_GetAttr(a, names.shape));
    if (!a_shape) return nullptr;
    Py_ssize_t ndim = PyObject_Size(a_shape.get());
    if (ndim < 0) return nullptr;
    Ref ndim_obj(compat::int_from_ssize(ndim));
    if (!ndim_obj) return nullptr;
    Ref int_type(numpy_int_type());
    if (!int_type) return nullptr;
    Ref shape(PyObject_CallFunctionObjArgs(ones_fn.get(), ndim_obj.get(), int_type.get(), nullptr));
    if (!shape) return nullptr;
    a_shape.reset(PyObject_GetAttr(a, names.shape));
    if (!a_shape) return nullptr;
    Ref length(PyObject_GetItem(a_shape.get(), i.get()));
    if (!length) return nullptr;
    if (PyObject_SetItem(shape.get(), i.get(), length.get()) < 0) return nullptr;

    Ref reshape_fn(arrays::numpy_attr(names.reshape));
    if (!reshape_fn) return nullptr;
    dx.reset(PyObject_CallFunctionObjArgs(reshape_fn.get(), dx.get(), shape.get(), nullptr));
    if (!dx) return nullptr;

    // r = numpy.sum(a * dx, i, keepdims=True)
    Ref r(PyNumber_Multiply(a, dx.get()));
    if (!r) return nullptr;
    Ref sum_fn(arrays::numpy_attr(names.sum));
    if (!sum_fn) return nullptr;
    Ref sum_args(PyTuple_Pack(2, r.get(), i.get()));
    if (!sum_args) return nullptr;
    Ref sum_kwargs(PyDict_New());
    if (!sum_kwargs || PyDict_SetItem(sum_kwargs.get(), names.keepdims, Py_True) < 0) return nullptr;
    r.reset(PyObject_Call(sum_fn.get(), sum_args.get(), sum_kwargs.get()));
    if (!r) return nullptr;

    // new_bins = bins.copy(); new_bins[d] = (b[0], b[-1])
    Ref new_bins(PyObject_CallMethodObjArgs(bins, names.copy, nullptr));
    if (!new_bins) return nullptr;
    Ref first(PyObject_GetItem(b.get(), names.int0));
    if (!first) return nullptr;
    Ref last(PyObject_GetItem(b.get(), names.int_minus1));
    if (!last) return nullptr;
    Ref span_ends(PyTuple_Pack(2, first.get(), last.get()));
    if (!span_ends) return nullptr;
    if (PyObject_SetItem(new_bins.get(), d, span_ends.get()) < 0) return nullptr;

    int divide = PyObject_IsTrue(average);
    if (divide < 0) return nullptr;
    if (divide) {
        last.reset(PyObject_GetItem(b.get(), names.int_minus1));
        if (!last) return nullptr;
        first.reset(PyObject_GetItem(b.get(), names.int0));
        if (!first) return nullptr;
        Ref span(PyNumber_Subtract(last.get(), first.get()));
        if (!span) return nullptr;
        r.reset(compat::classic_divide(r.get(), span.get()));
        if (!r) return nullptr;
    }
    return PyTuple_Pack(2, new_bins.get(), r.get());
}

}  // namespace meshtal
