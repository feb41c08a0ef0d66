/*
 * Fetches sys.stdout afresh for each line printed, so a stream rebound between two lines receives
 * the next one.
 */
#include "printing.h"

#include "compat.h"

namespace meshtal {

namespace {

PyObject* get_stdout() {
    PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    // PySys_GetObject returns null without setting an exception, so one is raised here.
    if (!out) PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return out;
}

}  // namespace

int print_line(PyObject* obj) {
    PyObject* out = get_stdout();
    if (!out) return -1;
    Ref held = Ref::borrow(out);  // the write may rebind sys.stdout
    return compat::print_to(held.get(), obj);
}

}  // namespace meshtal
