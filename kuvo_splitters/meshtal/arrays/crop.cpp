// crop(bins, val, h, bounds={}): cuts a tally down to the box `bounds` gives
// in mesh coordinates, {letter: (lower, upper)}. On a bounded axis it keeps
// the bins reaching into [lower, upper] (clipped to the mesh), and the new
// boundaries are the clipped bounds with every old boundary between them;
// the kept bins keep their whole values. Other axes are kept whole.
//
// With boundaries 0, 1, 2, 3 and bounds (0.5, 2.5): bins 0 to 2 stay and the
// new boundaries are [0.5, 1, 2, 2.5]. Bounds wholly beyond the mesh, (5, 10)
// say, keep no bin and leave the edge alone, [3].
//
// The energy boundaries of a tally with a total group end in the marker "t",
// which orders above every number: the upper clip never takes it, it never
// falls inside the bounds, and an upper bound above the last numeric boundary
// keeps the total group. Python 2 orders a number against a str by itself;
// under Python 3 such comparisons are answered here the same way.
#include "arrays.h"

#include <vector>

namespace meshtal {

namespace {

// A number that Python 2 would order below every str.
bool is_plain_number(PyObject* o) {
    return !compat::str_check(o) && PyNumber_Check(o) && !PySequence_Check(o);
}

// -1 when a is a number and b a str, 1 for the reverse, 0 otherwise (and
// always 0 where the interpreter orders the two itself).
int number_str_order(PyObject* a, PyObject* b) {
    if (compat::kNumbersOrderAgainstStr) return 0;
    if (is_plain_number(a) && compat::str_check(b)) return -1;
    if (compat::str_check(a) && is_plain_number(b)) return 1;
    return 0;
}

// The truth of `a op b` for an ordering operator: 1, 0, or -1 with an
// exception set.
int compare_true(PyObject* a, PyObject* b, int op) {
    if (int order = number_str_order(a, b)) {
        switch (op) {
        case Py_LT:
        case Py_LE:
            return order < 0;
        default:  // Py_GT, Py_GE
            return order > 0;
        }
    }
    Ref result(PyObject_RichCompare(a, b, op));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

// A comparison function for functools.cmp_to_key: -1 when a < b, else 0, so
// that the sort makes exactly the `<` tests it makes on the items themselves.
PyObject* cmp_less(PyObject*, PyObject* args) {
    PyObject* a;
    PyObject* b;
    if (!PyArg_UnpackTuple(args, "cmp_less", 2, 2, &a, &b)) return nullptr;
    int less = compare_true(a, b, Py_LT);
    if (less < 0) return nullptr;
    return compat::int_from(less ? -1 : 0);
}

PyMethodDef cmp_less_def = {"cmp_less", cmp_less, METH_VARARGS, nullptr};

// sorted(list) in place, ascending by `<`. A list that mixes numbers and
// strings, which the interpreter refuses to order, is sorted through
// compare_true.
int sort_ascending(PyObject* list) {
    bool has_str = false;
    bool has_number = false;
    if (!compat::kNumbersOrderAgainstStr) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list); ++k) {
            PyObject* item = PyList_GET_ITEM(list, k);
            has_str = has_str || compat::str_check(item);
            has_number = has_number || is_plain_number(item);
        }
    }
    if (!(has_str && has_number)) return PyList_Sort(list);
    Ref functools(PyImport_ImportModule("functools"));
    if (!functools) return -1;
    Ref cmp_to_key(PyObject_GetAttrString(functools.get(), "cmp_to_key"));
    if (!cmp_to_key) return -1;
    Ref cmp(PyCFunction_New(&cmp_less_def, nullptr));
    if (!cmp) return -1;
    Ref key(PyObject_CallFunctionObjArgs(cmp_to_key.get(), cmp.get(), nullptr));
    if (!key) return -1;
    Ref sort(PyObject_GetAttrString(list, "sort"));
    if (!sort) return -1;
    Ref no_args(PyTuple_New(0));
    Ref kwargs(PyDict_New());
    if (!no_args || !kwargs || PyDict_SetItemString(kwargs.get(), "key", key.get()) < 0) return -1;
    Ref done(PyObject_Call(sort.get(), no_args.get(), kwargs.get()));
    return done ? 0 : -1;
}

// v1, v2 = pair: exactly two items, with the messages of the unpacking.
int unpack_two(PyObject* pair, Ref* v1, Ref* v2) {
    if (PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) {
        Py_ssize_t size = Py_SIZE(pair);
        if (size != 2) {
            if (size > 2)
                PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
            else
                PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", size, size == 1 ? "" : "s");
            return -1;
        }
        bool tuple = PyTuple_CheckExact(pair);
        *v1 = Ref::borrow(tuple ? PyTuple_GET_ITEM(pair, 0) : PyList_GET_ITEM(pair, 0));
        *v2 = Ref::borrow(tuple ? PyTuple_GET_ITEM(pair, 1) : PyList_GET_ITEM(pair, 1));
        return 0;
    }
    Ref it(PyObject_GetIter(pair));
    if (!it) return -1;
    iternextfunc next = Py_TYPE(it.get())->tp_iternext;
    Py_ssize_t got = 0;
    Ref* slots[2] = {v1, v2};
    for (; got < 2; ++got) {
        slots[got]->reset(next(it.get()));
        if (!*slots[got]) break;
    }
    if (got == 2) {
        Ref extra(next(it.get()));
        if (extra) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
            return -1;
        }
    }
    // The iterator ended or failed: StopIteration counts as its end.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
        PyErr_Clear();
    }
    if (got < 2) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", got, got == 1 ? "" : "s");
        return -1;
    }
    return 0;
}

// The boundaries x of b, in order, for which `v1 <= x` and then `x <= v2` hold.
PyObject* boundaries_within(PyObject* b, PyObject* v1, PyObject* v2) {
    Ref inside(PyList_New(0));
    if (!inside) return nullptr;
    Ref it(PyObject_GetIter(b));
    if (!it) return nullptr;
    while (Ref x{PyIter_Next(it.get())}) {
        int keep = compare_true(v1, x.get(), Py_LE);
        if (keep > 0) keep = compare_true(x.get(), v2, Py_LE);
        if (keep < 0) return nullptr;
        if (keep && PyList_Append(inside.get(), x.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return inside.release();
}

// The number of boundaries x of b for which `x op v` holds, or -1.
Py_ssize_t count_boundaries(PyObject* b, int op, PyObject* v) {
    Py_ssize_t count = 0;
    Ref it(PyObject_GetIter(b));
    if (!it) return -1;
    while (Ref x{PyIter_Next(it.get())}) {
        int holds = compare_true(x.get(), v, op);
        if (holds < 0) return -1;
        count += holds;
    }
    if (PyErr_Occurred()) return -1;
    return count;
}

// Crops one axis with boundaries b to bounds (v1, v2): stores the new
// boundaries in *nb and the axis's selection in *selection.
int crop_axis(PyObject* b, PyObject* pair, Ref* nb, Ref* selection) {
    Ref v1, v2;
    if (unpack_two(pair, &v1, &v2) < 0) return -1;

    Ref first(PyObject_GetItem(b, names.int0));
    if (!first) return -1;
    int clip = compare_true(first.get(), v1.get(), Py_GT);
    if (clip < 0) return -1;
    if (clip) {
        v1.reset(PyObject_GetItem(b, names.int0));
        if (!v1) return -1;
    }
    Ref last(PyObject_GetItem(b, names.int_minus1));
    if (!last) return -1;
    clip = compare_true(last.get(), v2.get(), Py_LT);
    if (clip < 0) return -1;
    if (clip) {
        v2.reset(PyObject_GetItem(b, names.int_minus1));
        if (!v2) return -1;
    }

    // Bounds wholly beyond one edge of the mesh keep no bin: the axis is left
    // with that edge as its one boundary, as bounds touching it give, so that
    // the bins still match the array.
    int beyond = compare_true(v1.get(), last.get(), Py_GT);
    if (beyond == 0) {
        beyond = compare_true(v2.get(), first.get(), Py_LT);
        if (beyond > 0) last = first;
    }
    if (beyond < 0) return -1;
    Ref new_boundaries;
    if (beyond) {
        new_boundaries.reset(PyList_New(1));
        if (!new_boundaries) return -1;
        PyList_SET_ITEM(new_boundaries.get(), 0, last.release());
    } else {
        // set([v1, v2]), updated with the boundaries within them: a boundary
        // equal to a bound is represented by the bound itself.
        Ref kept(PySet_New(nullptr));
        if (!kept || PySet_Add(kept.get(), v1.get()) < 0 || PySet_Add(kept.get(), v2.get()) < 0) return -1;
        Ref inside(boundaries_within(b, v1.get(), v2.get()));
        if (!inside) return -1;
        Ref inside_set(PySet_New(inside.get()));
        if (!inside_set) return -1;
        Ref updated(PyObject_CallMethodObjArgs(kept.get(), names.update, inside_set.get(), nullptr));
        if (!updated) return -1;
        new_boundaries.reset(PySequence_List(kept.get()));
        if (!new_boundaries || sort_ascending(new_boundaries.get()) < 0) return -1;
    }

    Py_ssize_t imin = count_boundaries(b, Py_LE, v1.get());
    if (imin < 0) return -1;
    imin = imin - 1 > 0 ? imin - 1 : 0;
    Py_ssize_t imax = count_boundaries(b, Py_LT, v2.get());
    if (imax < 0) return -1;
    Ref start(compat::int_from_ssize(imin));
    Ref stop(compat::int_from_ssize(imax));
    Ref step(compat::int_from(1));
    if (!start || !stop || !step) return -1;
    selection->reset(PySlice_New(start.get(), stop.get(), step.get()));
    if (!*selection) return -1;
    *nb = std::move(new_boundaries);
    return 0;
}

}  // namespace

PyObject* crop_body(PyObject** p, PyObject*) {
    PyObject* bins = p[0];
    PyObject* val = p[1];
    PyObject* h = p[2];
    PyObject* bounds = p[3];

    Ref tonumpy(lookup_global(names.tonumpy));
    if (!tonumpy) return nullptr;
    Ref a;
    if (is_own_function(tonumpy.get(), kTonumpy)) {
        PyObject* args[3] = {bins, val, h};
        a.reset(tonumpy_body(args, nullptr));
    } else {
        a.reset(PyObject_CallFunctionObjArgs(tonumpy.get(), bins, val, h, nullptr));
    }
    if (!a) return nullptr;

    int bounded = PyObject_IsTrue(bounds);
    if (bounded < 0) return nullptr;
    if (!bounded) return PyTuple_Pack(2, bins, a.get());

    Ref new_bins(PyDict_New());
    if (!new_bins) return nullptr;
    std::vector<Ref> selections;
    Ref it(PyObject_GetIter(h));
    if (!it) return nullptr;
    while (Ref c{PyIter_Next(it.get())}) {
        Ref b(PyObject_GetItem(bins, c.get()));
        if (!b) return nullptr;
        Ref keys(PyObject_CallMethodObjArgs(bounds, names.keys, nullptr));
        if (!keys) return nullptr;
        Ref key_list(PySequence_List(keys.get()));
        if (!key_list) return nullptr;
        int cropped = PySequence_Contains(key_list.get(), c.get());
        if (cropped < 0) return nullptr;
        Ref nb, selection;
        if (cropped) {
            Ref pair(PyObject_GetItem(bounds, c.get()));
            if (!pair || crop_axis(b.get(), pair.get(), &nb, &selection) < 0) return nullptr;
        } else {
            nb.reset(compat::get_slice(b.get(), 0, false, 0, false));
            if (!nb) return nullptr;
            selection = Ref::borrow(names.full_slice);
        }
        selections.push_back(std::move(selection));
        if (PyDict_SetItem(new_bins.get(), c.get(), nb.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;

    Ref iii(arrays::tuple_then(selections, names.full_slice_tuple));
    if (!iii) return nullptr;
    Ref cut(PyObject_GetItem(a.get(), iii.get()));
    if (!cut) return nullptr;
    return PyTuple_Pack(2, new_bins.get(), cut.get());
}

}  // namespace meshtal
