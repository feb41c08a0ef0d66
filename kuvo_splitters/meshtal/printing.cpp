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

// The two opcodes of `print obj`: PRINT_ITEM, then PRINT_NEWLINE.
int print_line(PyObject* obj) {
    PyObject* out = get_stdout();
    if (!out) return -1;
    Py_INCREF(out);
    int err = 0;
    if (PyFile_SoftSpace(out, 0)) err = PyFile_WriteString(" ", out);
    if (err == 0) err = PyFile_WriteObject(obj, out, Py_PRINT_RAW);
    if (err == 0) {
        if (PyString_Check(obj)) {
            const char* s = PyString_AS_STRING(obj);
            Py_ssize_t len = PyString_GET_SIZE(obj);
            if (len == 0 || !Py_ISSPACE(Py_CHARMASK(s[len - 1])) || s[len - 1] == ' ') PyFile_SoftSpace(out, 1);
        } else if (PyUnicode_Check(obj)) {
            Py_UNICODE* s = PyUnicode_AS_UNICODE(obj);
            Py_ssize_t len = PyUnicode_GET_SIZE(obj);
            if (len == 0 || !Py_UNICODE_ISSPACE(s[len - 1]) || s[len - 1] == ' ') PyFile_SoftSpace(out, 1);
        } else {
            PyFile_SoftSpace(out, 1);
        }
    }
    Py_DECREF(out);
    if (err != 0) return err;
    out = get_stdout();
    if (!out) return -1;
    Py_INCREF(out);
    err = PyFile_WriteString("\n", out);
    if (err == 0) PyFile_SoftSpace(out, 0);
    Py_DECREF(out);
    return err;
}

#endif

}  // namespace meshtal
