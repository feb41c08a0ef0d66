/*
 * Binds the tuple and dict of a Python call to a fixed list of parameters, raising TypeError with
 * a message when they do not fit. prepare_signature interns the parameter names once and has to
 * succeed before bind_arguments is used, since keyword lookup reads those names. bind_arguments
 * then fills one slot per parameter: positionals first, keywords next, defaults last. Unmatched
 * keywords go into a new dict if the signature accepts them, and are an error otherwise.
 */
#include "signature.h"

#include "compat.h"
#include "handle.h"

namespace meshtal {

namespace {

// With 3 parameters and 1 default, 4 positionals give "at most 3" and a single one gives "at least
// 2"; without defaults the wording is "exactly" in both cases. Returns -1 so that callers can
// return the result directly.
int positional_count_error(const Signature& sig, bool too_many, Py_ssize_t given) {
    const int required = sig.nparams - sig.ndefaults;
    const char* kind = "exactly";
    Py_ssize_t count = required;
    if (sig.ndefaults > 0) {
        kind = too_many ? "at most" : "at least";
        count = too_many ? sig.nparams : required;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, kind,
                 count, count == 1 ? "" : "s", given);
    return -1;
}

bool is_keyword_string(PyObject* key) {
#if MESHTAL_PY3
    return PyUnicode_Check(key);
#else
    return PyString_Check(key) || PyUnicode_Check(key);
#endif
}

// Keyword text for messages: the key's own characters.
Ref keyword_text(PyObject* key) {
#if MESHTAL_PY3
    return Ref::borrow(key);
#else
    if (PyString_Check(key)) return Ref::borrow(key);
    return Ref(PyObject_Str(key));
#endif
}

const char* text_of(PyObject* s) {
#if MESHTAL_PY3
    return PyUnicode_AsUTF8(s);
#else
    return PyString_AsString(s);
#endif
}

// Index of the parameter a keyword names, or -1; -2 on error.
int find_param(const Signature& sig, PyObject* key) {
    // Interned keywords usually match by pointer, so this pass avoids running comparisons; the
    // second pass catches equal strings that are distinct objects.
    for (int j = 0; j < sig.nparams; ++j)
        if (sig.param_names[j] == key) return j;
    for (int j = 0; j < sig.nparams; ++j) {
        int eq = PyObject_RichCompareBool(key, sig.param_names[j], Py_EQ);
        if (eq < 0) return -2;
        if (eq) return j;
    }
    return -1;
}

}  // namespace

int prepare_signature(Signature& sig) {
    for (int j = 0; j < sig.nparams; ++j) {
        sig.param_names[j] = compat::str_intern(sig.params[j]);
        if (!sig.param_names[j]) return -1;
    }
    return 0;
}

int bind_arguments(Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out, PyObject** extra) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_Size(kwargs) : 0;
    for (int j = 0; j < sig.nparams; ++j) out[j] = nullptr;

    if (nargs > sig.nparams) return positional_count_error(sig, true, nargs);
    // The count check above keeps j inside out. The slots hold borrowed references, so args must
    // outlive their use; the same goes for kwargs and the defaults.
    for (Py_ssize_t j = 0; j < nargs; ++j) out[j] = PyTuple_GET_ITEM(args, j);

    Ref gathered;
    if (sig.var_keywords) {
        gathered.reset(PyDict_New());
        if (!gathered) return -1;
    }
    if (nkw > 0) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!is_keyword_string(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
                return -1;
            }
            int j = find_param(sig, key);
            if (j == -2) return -1;
            if (j < 0) {
                if (sig.var_keywords) {
                    if (PyDict_SetItem(gathered.get(), key, value) < 0) return -1;
                    continue;
                }
                Ref text = keyword_text(key);
                if (!text) return -1;
                PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'", sig.name,
                             text_of(text.get()));
                return -1;
            }
            // The slot was already filled by a positional or by an earlier keyword equal to this
            // one.
            if (out[j]) {
                Ref text = keyword_text(key);
                if (!text) return -1;
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", sig.name,
                             text_of(text.get()));
                return -1;
            }
            out[j] = value;
        }
    }
    const int required = sig.nparams - sig.ndefaults;
    // For required a, b and c, passing a by position and c by keyword stops at b with j = 1,
    // reported as 1 given.
    for (int j = 0; j < required; ++j) {
        if (!out[j]) {
            // Without keywords the count given is the positional count; with
            // keywords it is the number of parameters ahead of the first gap.
            return positional_count_error(sig, false, nkw > 0 ? j : nargs);
        }
    }
    for (int j = required; j < sig.nparams; ++j)
        if (!out[j]) out[j] = sig.defaults[j];
    // Written only on success; the caller takes over the reference.
    if (extra) *extra = gathered.release();
    return 0;
}

}  // namespace meshtal
