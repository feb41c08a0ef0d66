/*
 * Binds a call's positional tuple and keyword dict to a flat array of borrowed references, driven
 * by a Signature table. The names must be interned by prepare_signature before the first bind,
 * since keyword lookup reads them. Binding then fills slots from positionals, from keywords by
 * name, and last from the shared defaults, with a null slot meaning not yet bound. Failures leave
 * a Python exception set and return -1.
 */
#include "signature.h"

#include "compat.h"
#include "handle.h"

namespace meshtal {

namespace {

// With 3 parameters and 1 default, too many gives "at most 3" and too few "at least 2"; without
// defaults both say "exactly".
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

// Index of the parameter a keyword names, or -1; -2 on error.
int find_param(const Signature& sig, PyObject* key) {
    // Identity is tried over all names first: an interned keyword matches without a comparison,
    // which could run Python code or fail.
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

// The order of the checks is that of compiled Python functions: too many
// positional arguments first; with keywords, each missing required
// parameter is looked up by name, then the optional ones; only keywords left
// over are then examined one by one (unknown, given twice, not a string).
int bind_arguments(Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out, PyObject** extra) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const int required = sig.nparams - sig.ndefaults;
    for (int j = 0; j < sig.nparams; ++j) out[j] = nullptr;

    if (nargs > sig.nparams) return positional_count_error(sig, true, nargs);
    for (Py_ssize_t j = 0; j < nargs; ++j) out[j] = PyTuple_GET_ITEM(args, j);

    Ref gathered;
    if (sig.var_keywords) {
        gathered.reset(PyDict_New());
        if (!gathered) return -1;
    }
    if (kwargs) {
        Py_ssize_t left = PyDict_Size(kwargs);
        for (int j = static_cast<int>(nargs); j < sig.nparams; ++j) {
            // Optional parameters can stop once no keyword is left, but required ones must still
            // be visited so that a missing one is reported.
            if (j >= required && left <= 0) break;
            PyObject* value = PyDict_GetItem(kwargs, sig.param_names[j]);  // borrowed
            if (value) {
                out[j] = value;
                --left;
            } else if (j < required) {
                // The count given is j, so keywords bound so far are included: three required
                // parameters called with one positional and the second by name report 2 given.
                return positional_count_error(sig, false, j);
            }
        }
        // This walk covers every keyword, including those bound above, which merely store the same
        // value again.
        if (left > 0) {
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                if (!compat::keyword_is_str(key)) {
                    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
                    return -1;
                }
                int j = find_param(sig, key);
                if (j == -2) return -1;
                if (j >= static_cast<int>(nargs)) {
                    out[j] = value;
                    continue;
                }
                // A positional already holds this slot, as when the first parameter is passed both
                // ways.
                if (j >= 0) {
                    Ref text(compat::native_str(key));
                    if (!text) return -1;
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", sig.name,
                                 compat::str_utf8(text.get()));
                    return -1;
                }
                if (sig.var_keywords) {
                    if (PyDict_SetItem(gathered.get(), key, value) < 0) return -1;
                    continue;
                }
                Ref text(compat::native_str(key));
                if (!text) return -1;
                PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'", sig.name,
                             compat::str_utf8(text.get()));
                return -1;
            }
        }
    } else if (nargs < required) {
        return positional_count_error(sig, false, nargs);
    }
    for (int j = required; j < sig.nparams; ++j)
        if (!out[j]) out[j] = sig.defaults[j];
    // Ownership of the dict passes to the caller; without var_keywords this stores null.
    if (extra) *extra = gathered.release();
    return 0;
}

}  // namespace meshtal
