// The numbers of a WWINP file, both ways, without a Python object per value.
//
//     n, pos = parse(data, start, out, first, count)
//     text = format(values, digits=5, per_line=6)
//
// parse() reads up to `count` white-space separated numbers of the bytes
// `data` from byte `start` into the float64 buffer `out` from index `first`,
// each to the double the interpreter's float() gives (and Fortran's E format
// without the E, "0.10000-100", which MCNP writes for three-digit
// exponents). It stops at the first token it does not know, or at the end of
// the data: `n` is the count read, `pos` the byte after the last one read
// (when all were read) or where the token it stopped at begins (the caller
// then asks float() about that token, or reports it with its line number).
//
// format() writes values as Fortran's G editing does in MCNP's 6g13.5
// records, six fields a line: a value from 0.1 to 99999.5 (once rounded to
// five digits) in F form with four blanks after it ("   15.000    ",
// "   11571.    "), others in E form with a leading zero ("  0.10000E-07"),
// zero as "   0.0000    ". A value that five digits do not carry exactly is
// written with as many as it needs (at most 17) in a field that much wider,
// G(d+8).d, so that every value reads back to its own double.
#include <Python.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "../core/decimal.h"
#include "../frame/compat.h"

namespace meshtal {
namespace ww {
namespace {

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

// A number token as the interpreter's float() reads it, or in Fortran's
// E format without the E; false: not one of these (the caller decides).
bool parse_token(const char* b, const char* e, double* value) {
    if (parse_plain_double(b, e, value)) return true;
    if (parse_fortran_double(b, e, value)) return true;
    return false;
}

struct Buffer {
    Py_buffer view;
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

PyObject* parse(PyObject*, PyObject* args) {
    PyObject* data_obj;
    PyObject* out_obj;
    Py_ssize_t start, first, count;
    if (!PyArg_ParseTuple(args, "OnOnn:parse", &data_obj, &start, &out_obj, &first, &count)) return nullptr;
    Buffer data, out;
    if (PyObject_GetBuffer(data_obj, &data.view, PyBUF_SIMPLE) < 0) return nullptr;
    data.held = true;
    if (PyObject_GetBuffer(out_obj, &out.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    out.held = true;
    Py_ssize_t capacity = out.view.len / static_cast<Py_ssize_t>(sizeof(double));
    if (start < 0 || start > data.view.len || first < 0 || count < 0 || first + count > capacity) {
        PyErr_SetString(PyExc_ValueError, "parse: start, first or count out of the buffers");
        return nullptr;
    }
    const char* p = static_cast<const char*>(data.view.buf) + start;
    const char* end = static_cast<const char*>(data.view.buf) + data.view.len;
    double* dest = static_cast<double*>(out.view.buf) + first;
    Py_ssize_t n = 0;
    Py_BEGIN_ALLOW_THREADS
    while (n < count) {
        const char* q = p;
        while (q < end && is_space(*q)) ++q;
        if (q == end) {
            p = q;
            break;
        }
        const char* t = q;
        while (t < end && !is_space(*t)) ++t;
        double v;
        if (!parse_token(q, t, &v)) {
            p = q;
            break;
        }
        dest[n++] = v;
        p = t;
    }
    Py_END_ALLOW_THREADS
    return Py_BuildValue("nn", n, static_cast<Py_ssize_t>(p - static_cast<const char*>(data.view.buf)));
}

// One G(digits+8).digits field of x appended to out; false when the field
// does not read back to x exactly (the caller then asks for more digits).
bool g_field(double x, int digits, std::string& out) {
    const int width = digits + 8;
    char buf[64];
    char field[64];
    if (x == 0.0) {
        std::snprintf(field, sizeof field, "%*.*f    ", width - 4, digits - 1, 0.0);
        out += field;
        return true;
    }
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, x);
    if (std::strtod(buf, nullptr) != x) return false;
    const char* e_mark = std::strchr(buf, 'e');
    int k = std::atoi(e_mark + 1) + 1;  // digits before the point in F form
    if (k >= 0 && k <= digits) {
        std::snprintf(field, sizeof field, "%#*.*f    ", width - 4, digits - k, x);
    } else {
        // [-]0.ddddd and the exponent: E+dd, or +ddd without the E from 100 up
        std::string mantissa = x < 0 ? "-0." : "0.";
        const char* d = buf + (x < 0 ? 1 : 0);
        mantissa += d[0];
        for (const char* c = d + 2; c < e_mark; ++c) mantissa += *c;
        char exponent[16];
        if (k >= -99 && k <= 99)
            std::snprintf(exponent, sizeof exponent, "E%c%02d", k < 0 ? '-' : '+', k < 0 ? -k : k);
        else
            std::snprintf(exponent, sizeof exponent, "%c%03d", k < 0 ? '-' : '+', k < 0 ? -k : k);
        std::snprintf(field, sizeof field, "%*s", width, (mantissa + exponent).c_str());
    }
    out += field;
    return true;
}

// Every value, per_line fields a line, each line (the last one too) ended
// by a newline; false when memory ran out.
bool format_all(const double* v, Py_ssize_t n, int digits, int per_line, std::string& text) {
    try {
        text.reserve(static_cast<std::size_t>(n) * 13 + static_cast<std::size_t>(n / per_line) + 2);
        for (Py_ssize_t i = 0; i < n; ++i) {
            int d = digits;
            while (!g_field(v[i], d, text)) ++d;  // 17 digits always read back
            if ((i + 1) % per_line == 0 || i + 1 == n) text += '\n';
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

PyObject* format(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"values", "digits", "per_line", nullptr};
    PyObject* values_obj;
    int digits = 5;
    int per_line = 6;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ii:format", const_cast<char**>(kwlist), &values_obj, &digits,
                                     &per_line))
        return nullptr;
    if (digits < 1 || digits > 17 || per_line < 1) {
        PyErr_SetString(PyExc_ValueError, "format: digits must be 1 to 17 and per_line at least 1");
        return nullptr;
    }
    Buffer values;
    if (PyObject_GetBuffer(values_obj, &values.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
    values.held = true;
    if (values.view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || !values.view.format ||
        std::strcmp(values.view.format, "d") != 0) {
        PyErr_SetString(PyExc_TypeError, "format: values must be a contiguous float64 buffer");
        return nullptr;
    }
    const double* v = static_cast<const double*>(values.view.buf);
    Py_ssize_t n = values.view.len / static_cast<Py_ssize_t>(sizeof(double));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
            PyErr_Format(PyExc_ValueError, "format: value %zd is not finite", i);
            return nullptr;
        }
    }
    std::string text;
    bool made = true;
    Py_BEGIN_ALLOW_THREADS
    made = format_all(v, n, digits, per_line, text);
    Py_END_ALLOW_THREADS
    if (!made) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef methods[] = {
    {"parse", reinterpret_cast<PyCFunction>(parse), METH_VARARGS,
     "parse(data, start, out, first, count) -> (n, pos): numbers of the bytes data from start into out[first:]."},
    {"format", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(format)), METH_VARARGS | METH_KEYWORDS,
     "format(values, digits=5, per_line=6) -> bytes: Fortran G editing of float64 values, per_line a line."},
    {nullptr, nullptr, 0, nullptr},
};

int load(PyObject*) { return 0; }

}  // namespace
}  // namespace ww
}  // namespace meshtal

MESHTAL_MODULE_INIT_METHODS(_numbers, "The numbers of WWINP files read and written without a Python object per value.",
                            meshtal::ww::methods, meshtal::ww::load)
