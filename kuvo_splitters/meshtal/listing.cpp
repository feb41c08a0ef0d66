// The tally listing run when the module is loaded as the main module.
#include <Python.h>

#include "module.h"

namespace meshtal {

// Placeholder until the listing is written.
int run_listing(PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "the listing is not implemented yet");
    return -1;
}

}  // namespace meshtal
