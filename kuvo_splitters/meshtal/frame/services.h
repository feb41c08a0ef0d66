// What the readers and the array functions use of the module they live in:
// the namespace lookups made at the moment of use, the identities of the
// module's own functions, the imports, the built-ins captured at load, and
// the deferred freeing of large results abandoned on an interrupt. The frame
// (module.cpp) sets these up while loading; nothing here calls up into it.
#ifndef KUVO_MESHTAL_SERVICES_H
#define KUVO_MESHTAL_SERVICES_H

#include <Python.h>

#include <string>

#include "handle.h"

namespace meshtal {

// The module's functions, in the order loading binds them.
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

// Looks `name` up in the module namespace, then in the builtins, at the moment
// of use; NameError when it is in neither. Returns a new reference or NULL.
PyObject* lookup_global(PyObject* name);

// True when `obj` is the module's own function `id` (so its native core may
// be called directly).
bool is_own_function(PyObject* obj, FunctionId id);

// `import <module>` (name null) or `from <module> import <name>`, run in the
// module namespace: a new reference, or NULL with ImportError "cannot import
// name <name>" when the module has no such attribute (or the error of the
// import itself).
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

// FormatWarning, the class both readers share (kuvo_splitters.meshtal.errors),
// imported at load.
extern PyObject* format_warning;
// Warns with FormatWarning that tally `number` of file `fname` was passed
// over at 1-based `line`, for `why` (text already fit to quote): 0, or -1
// when the warning became an exception.
int warn_passed_over(PyObject* fname, long long line, PyObject* number, const std::string& why);
// The same for any `what` about the file at `line`: "<file>", line <n>: <what>.
int warn_at(PyObject* fname, long long line, const std::string& what);
// The same about the whole file: "<file>": <what>.
int warn_file(PyObject* fname, const std::string& what);
// A file name as messages quote it (UTF-8; "?" when it has no text).
std::string file_name_text(PyObject* fname);

// Set up by the frame while loading: the module namespace and the builtins
// (capturing the built-ins above); then each function as it is bound.
int attach_services(PyObject* module_dict);
void register_own_function(FunctionId id, PyObject* fn);

}  // namespace meshtal

#endif
