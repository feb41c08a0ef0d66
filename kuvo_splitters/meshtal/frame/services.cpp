// The services of services.h: the module namespace and the builtins as the
// frame hands them over at load, and what the readers and the array
// functions look up through them.
#include "services.h"

#include "compat.h"

namespace meshtal {

PyObject* builtin_open = nullptr;
PyObject* builtin_map = nullptr;
PyObject* builtin_ValueError = nullptr;
PyObject* format_warning = nullptr;

namespace {

PyObject* module_dict = nullptr;    // strong; the module lives for the process
PyObject* builtins_dict = nullptr;  // strong
PyObject* set_aside = nullptr;      // what release_later keeps (a list), or null
PyObject* own_functions[kFunctionCount];

}  // namespace

int attach_services(PyObject* dict) {
    module_dict = Ref::borrow(dict).release();
    Ref builtins(PyImport_ImportModule(compat::builtins_module()));
    if (!builtins) return -1;
    builtins_dict = Ref::borrow(PyModule_GetDict(builtins.get())).release();
    struct {
        PyObject** slot;
        const char* name;
    } captured[] = {{&builtin_open, "open"}, {&builtin_map, "map"}, {&builtin_ValueError, "ValueError"}};
    for (auto& c : captured) {
        PyObject* value = PyDict_GetItemString(builtins_dict, c.name);  // borrowed
        if (!value) {
            PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", c.name);
            return -1;
        }
        *c.slot = Ref::borrow(value).release();  // kept for the process
    }
    return 0;
}

namespace {

// The text of `obj` as UTF-8 (a file name as given: str, bytes, a path).
std::string text_of(PyObject* obj) {
    Ref text;
#if MESHTAL_PY3
    if (PyBytes_Check(obj))
        text.reset(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj)));
    else
#endif
        text.reset(PyObject_Str(obj));
    if (!text) {
        PyErr_Clear();
        text.reset(PyObject_Repr(obj));
    }
    const char* chars = text ? compat::str_utf8(text.get()) : nullptr;
    if (!chars) {
        PyErr_Clear();
        return "?";
    }
    return chars;
}

}  // namespace

int warn_at(PyObject* fname, long long line, const std::string& what) {
    std::string message = "\"" + text_of(fname) + "\", line " + std::to_string(line) + ": " + what;
    return PyErr_WarnEx(format_warning ? format_warning : PyExc_UserWarning, message.c_str(), 1);
}

int warn_file(PyObject* fname, const std::string& what) {
    std::string message = "\"" + text_of(fname) + "\": " + what;
    return PyErr_WarnEx(format_warning ? format_warning : PyExc_UserWarning, message.c_str(), 1);
}

std::string file_name_text(PyObject* fname) { return text_of(fname); }

int warn_passed_over(PyObject* fname, long long line, PyObject* number, const std::string& why) {
    return warn_at(fname, line, "tally " + (number ? text_of(number) : std::string("?")) + " passed over: " + why);
}

void register_own_function(FunctionId id, PyObject* fn) { own_functions[id] = fn; }

PyObject* lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItem(module_dict, name);  // borrowed
    if (!value) value = PyDict_GetItem(builtins_dict, name);
    if (!value) {
        Ref text(PyObject_Str(name));
        if (!text) return nullptr;
        const char* chars = compat::str_utf8(text.get());
        if (!chars) return nullptr;
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", chars);
        return nullptr;
    }
    return Ref::borrow(value).release();
}

bool is_own_function(PyObject* obj, FunctionId id) { return obj == own_functions[id]; }

// As compiled module code runs the statement: the interpreter's __import__
// with the module namespace as globals, an empty dict as locals, the list of
// names as fromlist, and the classic level under Python 2.
PyObject* import_from(const char* module, PyObject* name) {
    Ref import_name(compat::str_intern("__import__"));
    if (!import_name) return nullptr;
    Ref importer(lookup_global(import_name.get()));
    if (!importer) return nullptr;
    Ref module_name(compat::str_from(module));
    Ref level(compat::int_from(compat::import_level()));
    Ref locals(PyDict_New());
    Ref fromlist(PyList_New(0));
    if (!module_name || !level || !locals || !fromlist) return nullptr;
    if (name && PyList_Append(fromlist.get(), name) < 0) return nullptr;
    Ref mod(PyObject_CallFunctionObjArgs(importer.get(), module_name.get(), module_dict, locals.get(), fromlist.get(),
                                         level.get(), nullptr));
    if (!mod || !name) return mod.release();
    PyObject* value = PyObject_GetAttr(mod.get(), name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    Ref text(PyObject_Str(name));
    if (!text) return nullptr;
    const char* chars = compat::str_utf8(text.get());
    if (!chars) return nullptr;
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", chars);
    return nullptr;
}

void release_later(PyObject* obj) {
    if (!set_aside) set_aside = PyList_New(0);
    if (set_aside && PyList_Append(set_aside, obj) < 0) PyErr_Clear();
}

void release_pending() {
    if (!set_aside) return;
    Ref kept(set_aside);
    set_aside = nullptr;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    kept.reset();
    PyErr_Restore(type, value, tb);
}

int py_equal(PyObject* a, PyObject* b) {
    Ref result(PyObject_RichCompare(a, b, Py_EQ));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

}  // namespace meshtal
