// The bodies of the module's functions, which the frame (module.cpp) binds:
// the readers (reader/) and the mesh-array functions (arrays/). Each receives
// its bound parameters (borrowed) and, for indexing, the dictionary of further
// keywords (borrowed); it returns a new reference, or NULL with an exception set.
#ifndef KUVO_MESHTAL_BODIES_H
#define KUVO_MESHTAL_BODIES_H

#include <Python.h>

namespace meshtal {

using Body = PyObject* (*)(PyObject** params, PyObject* extra_keywords);

PyObject* read_body(PyObject** p, PyObject*);
PyObject* read_head_body(PyObject** p, PyObject*);
PyObject* get_version_body(PyObject* probid);
PyObject* skip_empty_lines_body(PyObject** p, PyObject*);
PyObject* read_tally_head_body(PyObject** p, PyObject*);
PyObject* read_tally_bins_body(PyObject** p, PyObject*);
PyObject* read_tally_vals_body(PyObject** p, PyObject*);
PyObject* pprint_body(PyObject** p, PyObject*);
PyObject* integrate_body(PyObject** p, PyObject*);
PyObject* tonumpy_body(PyObject** p, PyObject*);
PyObject* indexing_body(PyObject** p, PyObject* kwargs);
PyObject* crop_body(PyObject** p, PyObject*);

// The stream type of read(), readied at load.
int stream_type_ready();

// Runs the tally listing (loading as the main module).
int run_listing(PyObject* module);

}  // namespace meshtal

#endif
