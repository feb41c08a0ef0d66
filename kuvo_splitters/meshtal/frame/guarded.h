// The boundary between C++ and the interpreter: no C++ exception may cross
// it. Memory exhaustion becomes MemoryError, anything else RuntimeError.
#ifndef KUVO_MESHTAL_GUARDED_H
#define KUVO_MESHTAL_GUARDED_H

#include <Python.h>

#include <exception>
#include <new>

namespace meshtal {

// Runs f (returning a new reference or NULL with an exception set) so that
// whatever it throws comes out as a Python exception and NULL.
template <typename F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

}  // namespace meshtal

#endif
