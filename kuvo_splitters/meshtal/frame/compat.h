// Every Python 2 / Python 3 difference the module cares about, and nothing else.
//
// "Str" is the interpreter's native text type: str (bytes) under Python 2,
// str (unicode) under Python 3. "Int" is int under Python 2, int (long) under 3.
#ifndef KUVO_MESHTAL_COMPAT_H
#define KUVO_MESHTAL_COMPAT_H

#include <Python.h>

#include <cstdarg>
#include <deque>
#include <string>

#include "handle.h"

#if PY_MAJOR_VERSION >= 3
#define MESHTAL_PY3 1
#else
#define MESHTAL_PY3 0
#endif

// The signature line that opens a method's doc string: Python 3 takes
// "name($self, ...)" and the "--" line after it as the signature help() and
// inspect show; Python 2.7 shows the doc string as it is. `params` is empty
// or starts with ", ".
#if PY_MAJOR_VERSION >= 3
#define MESHTAL_METHOD_SIGNATURE(name, params) name "($self" params ")\n--\n\n"
#else
#define MESHTAL_METHOD_SIGNATURE(name, params) name "(self" params ")\n\n"
#endif
// The same for a module's function; `params` is not empty.
#if PY_MAJOR_VERSION >= 3
#define MESHTAL_FUNCTION_SIGNATURE(name, params) name "($module, " params ")\n--\n\n"
#else
#define MESHTAL_FUNCTION_SIGNATURE(name, params) name "(" params ")\n\n"
#endif

namespace meshtal {
namespace compat {

#if MESHTAL_PY3

inline PyObject* str_from(const char* b, Py_ssize_t n) { return PyUnicode_DecodeUTF8(b, n, nullptr); }
inline PyObject* str_from(const char* s) { return PyUnicode_FromString(s); }
inline PyObject* str_intern(const char* s) { return PyUnicode_InternFromString(s); }
inline bool str_check_exact(PyObject* o) { return PyUnicode_CheckExact(o); }
inline bool str_check(PyObject* o) { return PyUnicode_Check(o); }
// The bytes of an exact str whose characters can be tokenized bytewise
// (pure ASCII); false for anything else.
inline bool str_ascii_bytes(PyObject* o, const char** b, const char** e) {
    if (!PyUnicode_CheckExact(o) || PyUnicode_READY(o) < 0 || !PyUnicode_IS_ASCII(o)) {
        PyErr_Clear();
        return false;
    }
    *b = static_cast<const char*>(PyUnicode_DATA(o));
    *e = *b + PyUnicode_GET_LENGTH(o);
    return true;
}
// UTF-8 bytes of any exact str (for comparing and parsing tokens).
inline bool str_utf8_bytes(PyObject* o, const char** b, const char** e) {
    if (!PyUnicode_CheckExact(o)) return false;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    *b = p;
    *e = p + n;
    return true;
}
// The UTF-8 text of a str (kept by the str), or NULL with an exception set.
inline const char* str_utf8(PyObject* s) { return PyUnicode_AsUTF8(s); }
// A str made by the interpreter's formatting of a C format string.
inline PyObject* str_format_v(const char* format, va_list args) { return PyUnicode_FromFormatV(format, args); }
// Exact str is a native str (Python 2 also lets unicode keywords through).
inline bool keyword_is_str(PyObject* o) { return PyUnicode_Check(o); }
// The object itself when it is a str, else str() of it: a new reference.
inline PyObject* native_str(PyObject* o) {
    if (PyUnicode_Check(o)) return Ref::borrow(o).release();
    return PyObject_Str(o);
}
inline bool int_check_exact(PyObject* o) { return PyLong_CheckExact(o); }
inline PyObject* int_from(long v) { return PyLong_FromLong(v); }
inline PyObject* int_from_ssize(Py_ssize_t v) { return PyLong_FromSsize_t(v); }
inline PyObject* int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }
// int(x) for a float object: truncates toward zero.
inline PyObject* int_of_float(PyObject* f) { return PyNumber_Long(f); }
inline const char* builtins_module() { return "builtins"; }
// The import level of the statements `import numpy` / `from kuvo_utils import Timer`.
inline int import_level() { return 0; }
// Message of the built-in next() for an object that is no iterator.
inline const char* not_iterator_format() { return "%.200s object is not an iterator"; }
// Python 3 has no classic division: `/` is true division.
inline PyObject* classic_divide(PyObject* a, PyObject* b) { return PyNumber_TrueDivide(a, b); }
// A type's number slots get operands of any type (Python 2 coerces them first
// unless told otherwise), and `/` reaches one slot or two.
constexpr long kNumberTypeFlags = 0;
inline void set_division(PyNumberMethods* nb, binaryfunc divide) { nb->nb_true_divide = divide; }
// A doc string that opens with a signature line ("name($self, a, b=1)\n--\n\n"):
// Python 3 reads the signature from it (inspect.signature, help()).
inline const char* signature_doc(const char* doc) { return doc; }
// Python 3 refuses to order a number against a str.
constexpr bool kNumbersOrderAgainstStr = false;
// generator.throw() of something that is no exception.
constexpr const char* kThrowNotExceptionFormat =
    "exceptions must be classes or instances deriving from BaseException, not %s";
// An exception instance carries its traceback (and the exception it arose
// during) under Python 3; Python 2 keeps them beside it.
inline void attach_traceback(PyObject* value, PyObject* tb) {
    if (tb && value) PyException_SetTraceback(value, tb);
}
inline PyObject* traceback_of(PyObject* value) { return PyException_GetTraceback(value); }
// The exception set now gets `context` (stolen) as its __context__.
inline void set_context_of_current(PyObject* context) {
    Ref owned(context);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && owned.get() != Py_None) PyException_SetContext(value, owned.release());
    PyErr_Restore(type, value, tb);
}
// A type's finalizer: Python 3 calls it before deallocation (tp_finalize);
// Python 2 has none, and the deallocator calls it itself.
inline void set_finalizer(PyTypeObject* type, destructor finalize) { type->tp_finalize = finalize; }
// Runs the finalizer from the deallocator; true when it resurrected the object.
inline bool finalize_from_dealloc(PyObject* self, destructor) { return PyObject_CallFinalizerFromDealloc(self) < 0; }
// d.get(key, default) of a dict: a new reference, or NULL with the lookup's
// error (an unhashable key) set.
// print(obj) to the file `out`: str() of the object and a line end; nothing
// at all when `out` is None. 0, or -1 with an exception set.
inline int print_to(PyObject* out, PyObject* obj) {
    if (out == Py_None) return 0;
    int err = PyFile_WriteObject(obj, out, Py_PRINT_RAW);
    if (err == 0) err = PyFile_WriteString("\n", out);
    return err;
}
inline PyObject* dict_get(PyObject* d, PyObject* key, PyObject* default_value) {
    PyObject* value = PyDict_GetItemWithError(d, key);  // borrowed
    if (!value) {
        if (PyErr_Occurred()) return nullptr;
        value = default_value;
    }
    Py_INCREF(value);
    return value;
}

#else

inline PyObject* str_from(const char* b, Py_ssize_t n) { return PyString_FromStringAndSize(b, n); }
inline PyObject* str_from(const char* s) { return PyString_FromString(s); }
inline PyObject* str_intern(const char* s) { return PyString_InternFromString(s); }
inline bool str_check_exact(PyObject* o) { return PyString_CheckExact(o); }
inline bool str_check(PyObject* o) { return PyString_Check(o); }
inline bool str_ascii_bytes(PyObject* o, const char** b, const char** e) {
    if (!PyString_CheckExact(o)) return false;
    *b = PyString_AS_STRING(o);
    *e = *b + PyString_GET_SIZE(o);
    return true;
}
inline bool str_utf8_bytes(PyObject* o, const char** b, const char** e) { return str_ascii_bytes(o, b, e); }
inline const char* str_utf8(PyObject* s) { return PyString_AsString(s); }
inline PyObject* str_format_v(const char* format, va_list args) { return PyString_FromFormatV(format, args); }
inline bool keyword_is_str(PyObject* o) { return PyString_Check(o) || PyUnicode_Check(o); }
inline PyObject* native_str(PyObject* o) {
    if (PyString_Check(o)) return Ref::borrow(o).release();
    return PyObject_Str(o);
}
inline bool int_check_exact(PyObject* o) { return PyInt_CheckExact(o) || PyLong_CheckExact(o); }
inline PyObject* int_from(long v) { return PyInt_FromLong(v); }
inline PyObject* int_from_ssize(Py_ssize_t v) { return PyInt_FromSsize_t(v); }
inline PyObject* int_type() { return reinterpret_cast<PyObject*>(&PyInt_Type); }
inline PyObject* int_of_float(PyObject* f) { return PyNumber_Int(f); }
inline const char* builtins_module() { return "__builtin__"; }
inline int import_level() { return -1; }
inline const char* not_iterator_format() { return "%.200s object is not an iterator"; }
inline PyObject* classic_divide(PyObject* a, PyObject* b) { return PyNumber_Divide(a, b); }
constexpr long kNumberTypeFlags = Py_TPFLAGS_CHECKTYPES;
inline void set_division(PyNumberMethods* nb, binaryfunc divide) {
    nb->nb_true_divide = divide;
    nb->nb_divide = divide;
}
// Python 2 knows no signature line: the doc keeps the line as plain text,
// without "$self, " and the "--" line (a copy kept for the process's life).
inline const char* signature_doc(const char* doc) {
    static std::deque<std::string> kept;
    std::string s(doc);
    std::string::size_type at = s.find("\n--\n\n");
    if (at == std::string::npos) return doc;
    s.erase(at + 1, 3);
    for (const char* self : {"$self, ", "$self", "$type, ", "$type"}) {
        std::string::size_type p = s.find(self);
        if (p != std::string::npos && p < at) {
            s.erase(p, std::string(self).size());
            break;
        }
    }
    kept.push_back(s);
    return kept.back().c_str();
}
// Python 2 orders every number below every str.
constexpr bool kNumbersOrderAgainstStr = true;
constexpr const char* kThrowNotExceptionFormat = "exceptions must be classes, or instances, not %s";
inline void attach_traceback(PyObject*, PyObject*) {}
inline PyObject* traceback_of(PyObject*) { return nullptr; }
inline void set_context_of_current(PyObject* context) { Ref owned(context); }
inline void set_finalizer(PyTypeObject*, destructor) {}
// Closes the object while it is still alive, as generators do; true when the
// finalizer resurrected it.
inline bool finalize_from_dealloc(PyObject* self, destructor finalize) {
    self->ob_refcnt = 1;
    finalize(self);
    return --self->ob_refcnt != 0;
}
// `print obj` to the file `out` as compiled Python code does it: a space
// first when the soft-space flag was set (the flag is set for the item);
// str() of the object; a line end; the flag cleared.
inline int print_to(PyObject* out, PyObject* obj) {
    int err = 0;
    if (PyFile_SoftSpace(out, 1)) err = PyFile_WriteString(" ", out);
    if (err == 0) err = PyFile_WriteObject(obj, out, Py_PRINT_RAW);
    if (err == 0 && PyString_Check(obj)) {
        const char* s = PyString_AS_STRING(obj);
        Py_ssize_t len = PyString_GET_SIZE(obj);
        if (len > 0) {
            switch (s[len - 1]) {
            case '\f':
            case '\r':
            case '\n':
            case '\t':
            case '\v':
                PyFile_SoftSpace(out, 0);
                break;
            default:
                break;
            }
        }
    }
    if (err == 0) err = PyFile_WriteString("\n", out);
    if (err == 0) PyFile_SoftSpace(out, 0);
    return err;
}
inline PyObject* dict_get(PyObject* d, PyObject* key, PyObject* default_value) {
    if (PyString_CheckExact(key) || PyUnicode_CheckExact(key) || PyInt_CheckExact(key)) {
        PyObject* value = PyDict_GetItem(d, key);  // borrowed; such keys hash and compare without error
        if (!value) value = default_value;
        Py_INCREF(value);
        return value;
    }
    return PyObject_CallMethod(d, const_cast<char*>("get"), const_cast<char*>("OO"), key, default_value);
}

#endif

inline PyObject* str_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyObject* s = str_format_v(format, args);
    va_end(args);
    return s;
}

// Creates the extension module `name` and runs `load` on it, as the entry
// point of the interpreter at hand wants it: Python 3 takes the module as the
// entry point's result (a new reference, or NULL); Python 2 finds it in
// sys.modules, where no half-loaded module may be left after a failure.
#if MESHTAL_PY3
inline PyObject* init_module(const char* name, const char* doc, int (*load)(PyObject*),
                             PyMethodDef* methods = nullptr) {
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, name, doc, -1, methods, nullptr, nullptr, nullptr, nullptr};
    Ref module(PyModule_Create(&def));
    if (!module || load(module.get()) < 0) return nullptr;
    return module.release();
}
#define MESHTAL_MODULE_INIT(name, doc, load) \
    PyMODINIT_FUNC PyInit_##name(void) { return ::meshtal::compat::init_module(#name, doc, load); }
#define MESHTAL_MODULE_INIT_METHODS(name, doc, methods, load) \
    PyMODINIT_FUNC PyInit_##name(void) { return ::meshtal::compat::init_module(#name, doc, load, methods); }
#else
inline PyObject* init_module(const char* name, const char* doc, int (*load)(PyObject*),
                             PyMethodDef* methods = nullptr) {
    static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
    PyObject* module = Py_InitModule3(name, methods ? methods : no_methods, doc);  // borrowed
    if (!module || load(module) == 0) return module;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* modules = PyImport_GetModuleDict();
    const char* full_name = PyModule_GetName(module);
    if (full_name && PyDict_GetItemString(modules, full_name)) PyDict_DelItemString(modules, full_name);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return nullptr;
}
#define MESHTAL_MODULE_INIT(name, doc, load)                                \
    extern "C" __attribute__((visibility("default"))) void init##name(void) { \
        ::meshtal::compat::init_module(#name, doc, load);                  \
    }
#define MESHTAL_MODULE_INIT_METHODS(name, doc, methods, load)              \
    extern "C" __attribute__((visibility("default"))) void init##name(void) { \
        ::meshtal::compat::init_module(#name, doc, load, methods);         \
    }
#endif

// obj[start:stop] with an omitted step, as the slicing expression evaluates it
// (has_start/has_stop false for an omitted bound). Python 2 takes the sequence
// slice slot when the type has one, wrapping negative bounds around its length;
// otherwise, and always under Python 3, the subscript receives
// slice(start, stop, None).
inline PyObject* get_slice(PyObject* obj, Py_ssize_t start, bool has_start, Py_ssize_t stop, bool has_stop) {
#if !MESHTAL_PY3
    PySequenceMethods* sq = Py_TYPE(obj)->tp_as_sequence;
    if (sq && sq->sq_slice) {
        Py_ssize_t lo = has_start ? start : 0;
        Py_ssize_t hi = has_stop ? stop : PY_SSIZE_T_MAX;
        if ((lo < 0 || hi < 0) && sq->sq_length) {
            Py_ssize_t n = sq->sq_length(obj);
            if (n >= 0) {
                if (hi < 0 && (hi += n) < 0) hi = 0;
                if (lo < 0 && (lo += n) < 0) lo = 0;
            } else {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
                PyErr_Clear();
            }
        }
        return sq->sq_slice(obj, lo, hi);
    }
#endif
    PyMappingMethods* mp = Py_TYPE(obj)->tp_as_mapping;
    if (!mp || !mp->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    Ref lo(has_start ? int_from_ssize(start) : Ref::borrow(Py_None).release());
    Ref hi(has_stop ? int_from_ssize(stop) : Ref::borrow(Py_None).release());
    if (!lo || !hi) return nullptr;
    Ref slice(PySlice_New(lo.get(), hi.get(), Py_None));
    if (!slice) return nullptr;
    return mp->mp_subscript(obj, slice.get());
}


// ---- what the mesh reader needs on top

// Text of a file's bytes (MCNP writes ASCII): undecodable bytes become
// U+FFFD under Python 3; Python 2 keeps the bytes.
inline PyObject* text_from(const char* b, Py_ssize_t n) {
#if MESHTAL_PY3
    return PyUnicode_DecodeUTF8(b, n, "replace");
#else
    return PyString_FromStringAndSize(b, n);
#endif
}

// The file-system bytes of a path argument (str, bytes, a path-like object
// under Python 3; str or unicode under Python 2): a new bytes object, or
// NULL with TypeError.
inline PyObject* path_bytes(PyObject* path) {
#if MESHTAL_PY3
    PyObject* out = nullptr;
    if (!PyUnicode_FSConverter(path, &out)) return nullptr;
    return out;
#else
    if (PyString_Check(path)) {
        Py_INCREF(path);
        return path;
    }
    if (PyUnicode_Check(path)) return PyUnicode_AsEncodedString(path, Py_FileSystemDefaultEncoding, "strict");
    PyErr_Format(PyExc_TypeError, "coercing to Unicode: need string or buffer, %.200s found", Py_TYPE(path)->tp_name);
    return nullptr;
#endif
}

inline const char* bytes_data(PyObject* b) {
#if MESHTAL_PY3
    return PyBytes_AS_STRING(b);
#else
    return PyString_AS_STRING(b);
#endif
}

// An exact int (a bool counts, as in any int context); *out its value.
inline bool int_value(PyObject* o, long long* out) {
#if !MESHTAL_PY3
    if (PyInt_Check(o)) {
        *out = PyInt_AsLong(o);
        return true;
    }
#endif
    if (!PyLong_Check(o)) return false;
    *out = PyLong_AsLongLong(o);  // -1 with OverflowError set for a huge int
    return true;
}

// Whether the calling thread holds the interpreter lock.
inline bool holds_gil() {
#if MESHTAL_PY3
    return PyGILState_Check() != 0;
#else
    PyThreadState* current = _PyThreadState_Current;
    return current && current == PyGILState_GetThisThreadState();
#endif
}

// Whether signal handlers can run on the calling thread: PyErr_CheckSignals
// does nothing on any other thread than the main one, so a reader running
// elsewhere (a dask or thread-pool worker) need not take the lock back to
// call it. Called with the lock held. Python 2 has no such test: there every
// thread is taken to be one that can (the lock taken back as before).
inline bool handles_signals() {
#if MESHTAL_PY3
    return _PyOS_IsMainThread() != 0;
#else
    return true;
#endif
}

// The interpreter lock must exist before it can be released (Python 2).
inline void init_threads() {
#if !MESHTAL_PY3
    PyEval_InitThreads();
#endif
}

}  // namespace compat
}  // namespace meshtal

#endif
