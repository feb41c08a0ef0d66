// Every Python 2 / Python 3 difference the module cares about, and nothing else.
//
// "Str" is the interpreter's native text type: str (bytes) under Python 2,
// str (unicode) under Python 3. "Int" is int under Python 2, int (long) under 3.
#ifndef KUVO_MESHTAL_COMPAT_H
#define KUVO_MESHTAL_COMPAT_H

#include <Python.h>

#include "handle.h"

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
// Python 3 refuses to order a number against a str.
constexpr bool kNumbersOrderAgainstStr = false;
// d.get(key, default) of a dict: a new reference, or NULL with the lookup's
// error (an unhashable key) set.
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
inline PyObject* int_from(long v) { return PyInt_FromLong(v); }
inline PyObject* int_from_ssize(Py_ssize_t v) { return PyInt_FromSsize_t(v); }
inline PyObject* int_type() { return reinterpret_cast<PyObject*>(&PyInt_Type); }
inline PyObject* int_of_float(PyObject* f) { return PyNumber_Int(f); }
inline const char* builtins_module() { return "__builtin__"; }
inline int import_level() { return -1; }
inline const char* not_iterator_format() { return "%.200s object is not an iterator"; }
inline PyObject* classic_divide(PyObject* a, PyObject* b) { return PyNumber_Divide(a, b); }
// Python 2 orders every number below every str.
constexpr bool kNumbersOrderAgainstStr = true;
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

// The interpreter lock must exist before it can be released (Python 2).
inline void init_threads() {
#if !MESHTAL_PY3
    PyEval_InitThreads();
#endif
}

}  // namespace compat
}  // namespace meshtal

#endif
