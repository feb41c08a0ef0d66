// Placeholder bodies for the mesh-array functions until they are written.
#include <Python.h>

#include "../module.h"

namespace meshtal {

namespace {
PyObject* not_yet(const char* name) {
    PyErr_Format(PyExc_NotImplementedError, "%s() is not implemented yet", name);
    return nullptr;
}
}  // namespace

PyObject* pprint_body(PyObject**, PyObject*) { return not_yet("pprint"); }
PyObject* integrate_body(PyObject**, PyObject*) { return not_yet("integrate"); }
PyObject* tonumpy_body(PyObject**, PyObject*) { return not_yet("tonumpy"); }
PyObject* indexing_body(PyObject**, PyObject*) { return not_yet("indexing"); }
PyObject* crop_body(PyObject**, PyObject*) { return not_yet("crop"); }

}  // namespace meshtal
