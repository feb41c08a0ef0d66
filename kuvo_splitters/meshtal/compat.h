// Every Python 2 / Python 3 difference the module cares about, and nothing else.
//
// "Str" is the interpreter's native text type: str (bytes) under Python 2,
// str (unicode) under Python 3. "Int" is int under Python 2, int (long) under 3.
#ifndef KUVO_MESHTAL_COMPAT_H
#define KUVO_MESHTAL_COMPAT_H

#include <Python.h>

#if PY_MAJOR_VERSION >= 3
#define MESHTAL_PY3 1
#else
#define MESHTAL_PY3 0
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
inline PyObject* int_from(long v) { return PyLong_FromLong(v); }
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
inline PyObject* int_from(long v) { return PyInt_FromLong(v); }
inline PyObject* int_type() { return reinterpret_cast<PyObject*>(&PyInt_Type); }
inline PyObject* int_of_float(PyObject* f) { return PyNumber_Int(f); }
inline const char* builtins_module() { return "__builtin__"; }
inline int import_level() { return -1; }
inline const char* not_iterator_format() { return "%.200s object is not an iterator"; }
inline PyObject* classic_divide(PyObject* a, PyObject* b) { return PyNumber_Divide(a, b); }

#endif

}  // namespace compat
}  // namespace meshtal

#endif
