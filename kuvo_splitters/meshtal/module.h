// What the parts of the module share: the namespace lookups, the identities
// of the module's own functions, and the function bodies the frame binds.
#ifndef KUVO_MESHTAL_MODULE_H
#define KUVO_MESHTAL_MODULE_H

#include <Python.h>

#include "handle.h"

namespace meshtal {

// The functions in the order loading binds them.
enum FunctionId {
    kPprint,
    kIntegrate,
    kTonumpy,
    kIndexing,
    kCrop,
    kRead,
    kReadHead,
    kGetVersion,
    kSkipEmptyLines,
    kReadTallyHead,
    kReadTallyBins,
    kReadTallyVals,
    kFunctionCount
};

// A function body: receives the bound parameters (borrowed) and, for
// indexing, the dictionary of further keywords (borrowed).
using Body = PyObject* (*)(PyObject** params, PyObject* extra_keywords);

// Looks `name` up in the module namespace, then in the builtins, at the moment
// of use; NameError when it is in neither. Returns a new reference or NULL.
PyObject* lookup_global(PyObject* name);

// True when `obj` is the module's own function `id` (so its native core may
// be called directly).
bool is_own_function(PyObject* obj, FunctionId id);

// `from <module> import <name>` run in the module namespace: a new reference,
// or NULL with ImportError "cannot import name <name>" when the module has no
// such attribute (or the error of the import itself).
PyObject* import_from(const char* module, PyObject* name);

// Keeps `obj` alive until the next call into the module (see release_pending):
// for large results abandoned on an interrupt, whose freeing would delay it.
void release_later(PyObject* obj);
// Frees what release_later kept; called on entry to every module function and
// stream advance.
void release_pending();

// `a == b` as the interpreter's operator (no identity shortcut): 1, 0, -1.
int py_equal(PyObject* a, PyObject* b);

// Built-ins captured once at load.
extern PyObject* builtin_open;
extern PyObject* builtin_map;
extern PyObject* builtin_ValueError;

// Function bodies (reader/ and arrays/).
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

// The stream type, readied at load.
int stream_type_ready();

// Runs the tally listing (loading as the main module).
int run_listing(PyObject* module);

}  // namespace meshtal

#endif
