// One table of parameters and defaults drives the argument binding of every
// module function, with the interpreter's TypeError messages.
#ifndef KUVO_MESHTAL_SIGNATURE_H
#define KUVO_MESHTAL_SIGNATURE_H

#include <Python.h>

namespace meshtal {

constexpr int kMaxParams = 5;

struct Signature {
    const char* name;
    int nparams;
    const char* params[kMaxParams];
    int ndefaults;               // the last `ndefaults` parameters have defaults
    bool var_keywords;           // gathers unknown keywords (indexing's **kwargs)
    PyObject* defaults[kMaxParams];  // filled at load, shared by every call
    PyObject* param_names[kMaxParams];  // interned at load
};

// Binds args/kwargs to out[0..nparams) (borrowed references, valid for the
// call). With var_keywords, *extra receives a new dict of the other keywords.
// Returns 0, or -1 with TypeError set.
int bind_arguments(Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out, PyObject** extra);

// Interns the parameter names; defaults are set by the caller afterwards.
int prepare_signature(Signature& sig);

}  // namespace meshtal

#endif
