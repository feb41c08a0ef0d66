#include "printing.h"

#include "compat.h"

namespace meshtal {

namespace {

PyObject* get_stdout() {
    PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    if (!out) PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return out;
}

}  // namespace

#if MESHTAL_PY3

int print_line(PyObject* obj) {
    PyObject* out = get_stdout();
    if (!out) return -1;
    if (out == Py_None) return 0;  // print() writes nothing when stdout is None
    Py_INCREF(out);
    int err = PyFile_WriteObject(obj, out, Py_PRINT_RAW);
    if (err == 0) err = PyFile_WriteString("\n", out);
    Py_DECREF(out);
    return err;
}

#else

// `print obj` as compiled Python code does it: sys.stdout looked up once;
// a space first when the soft-space flag was set (the flag is set for the
// item); str() of the object; a line end; the flag cleared.
int print_line(PyObject* obj) {
    PyObject* out = get_stdout();
    if (!out) return -1;
    Py_INCREF(out);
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
    Py_DECREF(out);
    return err;
}

#endif

}  // namespace meshtal
