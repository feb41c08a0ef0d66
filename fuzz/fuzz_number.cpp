// Fuzz target: the number parser of reader/number.cpp against the
// interpreter it stands in for (an embedded Python 3, started once).
//
// For every token (the input, cut at its first white space or NUL byte):
//   - parse_plain_double, parse_exponent_shape and parse_short_decimal: when one accepts the
//     token, the interpreter's float() must accept it too and give the same
//     double, bit for bit, and so must strtod in the C locale (an independent
//     oracle for plain decimal syntax); when they decline, nothing is asserted
//     (the caller then asks the interpreter);
//   - parse_fortran_double (MCNP's exponent without the E, "2.50000-113"):
//     only for tokens float() rejects, and then with the value float() gives
//     once an "e" is put in front of the exponent's sign;
//   - float_of_token: float()'s value, or for a token that float() rejects
//     the Fortran reading when there is one, else float()'s exception type
//     and message; int_of_token: int()'s value or exception.
#include <Python.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../kuvo_splitters/meshtal/reader/number.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& token) {
    std::fprintf(stderr, "fuzz_number: %s; token of %zu bytes: '", what, token.size());
    for (unsigned char c : token) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "'\n");
    std::abort();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The pending exception as "Type: message" (cleared), or "" when none.
std::string take_error() {
    if (!PyErr_Occurred()) return "";
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    std::string out = reinterpret_cast<PyTypeObject*>(t)->tp_name;
    PyObject* s = v ? PyObject_Str(v) : nullptr;
    if (s) {
        const char* text = PyUnicode_AsUTF8(s);
        out += ": ";
        out += text ? text : "?";
        Py_DECREF(s);
    }
    PyErr_Clear();
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return out;
}

// Calls type(text) the way the module's fallback does; the result or the
// error text.
PyObject* interpreter_convert(PyObject* type, const std::string& token, std::string* error) {
    PyObject* text = PyUnicode_DecodeUTF8(token.data(), static_cast<Py_ssize_t>(token.size()), nullptr);
    if (!text) {
        *error = take_error();
        return nullptr;
    }
    PyObject* r = PyObject_CallFunctionObjArgs(type, text, nullptr);
    Py_DECREF(text);
    if (!r) *error = take_error();
    return r;
}

void compare_conversion(const char* what, PyObject* ours, const std::string& our_error, PyObject* theirs,
                        const std::string& their_error, const std::string& token) {
    if (!ours || !theirs) {
        if (ours || theirs) fail(what, token);
        if (our_error != their_error) fail(what, token);
        return;
    }
    if (Py_TYPE(ours) != Py_TYPE(theirs)) fail(what, token);
    if (PyFloat_Check(ours)) {
        double a = PyFloat_AS_DOUBLE(ours), b = PyFloat_AS_DOUBLE(theirs);
        if (!same_bits(a, b) && !(std::isnan(a) && std::isnan(b))) fail(what, token);
    } else {
        int eq = PyObject_RichCompareBool(ours, theirs, Py_EQ);
        if (eq != 1) fail(what, token);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    std::setlocale(LC_NUMERIC, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::size_t n = 0;
    while (n < size && data[n] != 0 && data[n] != ' ' && data[n] != '\t' && data[n] != '\n' && data[n] != '\r' &&
           data[n] != '\v' && data[n] != '\f')
        ++n;
    std::string token(reinterpret_cast<const char*>(data), n);
    // The token alone in a heap block of its own length: a read past its end
    // is an AddressSanitizer report.
    std::unique_ptr<char[]> buf(new char[n ? n : 1]);
    std::memcpy(buf.get(), token.data(), n);
    const char* b = buf.get();
    const char* e = b + n;

    double fast = 0;
    if (meshtal::parse_plain_double(b, e, &fast)) {
        std::string error;
        PyObject* theirs = interpreter_convert(reinterpret_cast<PyObject*>(&PyFloat_Type), token, &error);
        if (!theirs) fail("accepted a token that float() rejects", token);
        double reference = PyFloat_AS_DOUBLE(theirs);
        Py_DECREF(theirs);
        if (!same_bits(fast, reference)) fail("parse_plain_double differs from float()", token);
        char* stop = nullptr;
        double c_value = std::strtod(token.c_str(), &stop);
        if (stop != token.c_str() + token.size()) fail("accepted a token that strtod does not read whole", token);
        if (!same_bits(fast, c_value)) fail("parse_plain_double differs from strtod", token);
    }

    double short_value = 0;
    if (meshtal::parse_short_decimal(b, e, &short_value)) {
        std::string error;
        PyObject* theirs = interpreter_convert(reinterpret_cast<PyObject*>(&PyFloat_Type), token, &error);
        if (!theirs) fail("parse_short_decimal accepted a token that float() rejects", token);
        double reference = PyFloat_AS_DOUBLE(theirs);
        Py_DECREF(theirs);
        if (!same_bits(short_value, reference)) fail("parse_short_decimal differs from float()", token);
        if (!same_bits(short_value, std::strtod(token.c_str(), nullptr))) fail("parse_short_decimal differs from strtod", token);
    }

    double shape_value = 0;
    if (meshtal::parse_exponent_shape(b, e, &shape_value)) {
        std::string error;
        PyObject* theirs = interpreter_convert(reinterpret_cast<PyObject*>(&PyFloat_Type), token, &error);
        if (!theirs) fail("parse_exponent_shape accepted a token that float() rejects", token);
        double reference = PyFloat_AS_DOUBLE(theirs);
        Py_DECREF(theirs);
        if (!same_bits(shape_value, reference)) fail("parse_exponent_shape differs from float()", token);
        if (!same_bits(shape_value, std::strtod(token.c_str(), nullptr)))
            fail("parse_exponent_shape differs from strtod", token);
    }

    std::string float_error;
    PyObject* by_float = interpreter_convert(reinterpret_cast<PyObject*>(&PyFloat_Type), token, &float_error);
    double fortran = 0;
    bool is_fortran = meshtal::parse_fortran_double(b, e, &fortran);
    if (is_fortran) {
        if (by_float) fail("parse_fortran_double accepted a token that float() reads itself", token);
        std::size_t sign = token.find_last_of("+-");
        if (sign == std::string::npos || sign == 0) fail("parse_fortran_double accepted a token without an exponent sign", token);
        std::string with_e = token.substr(0, sign) + "e" + token.substr(sign);
        std::string error;
        PyObject* theirs = interpreter_convert(reinterpret_cast<PyObject*>(&PyFloat_Type), with_e, &error);
        if (!theirs) fail("parse_fortran_double accepted a token that is no number with an e put in", token);
        if (!same_bits(fortran, PyFloat_AS_DOUBLE(theirs))) fail("parse_fortran_double differs from float() of the E form", token);
        Py_DECREF(theirs);
    }
    {
        PyObject* ours = meshtal::float_of_token(b, e);
        std::string our_error = take_error();
        if (is_fortran) {
            if (!ours || !PyFloat_Check(ours) || !same_bits(PyFloat_AS_DOUBLE(ours), fortran))
                fail("float_of_token differs from the Fortran reading", token);
        } else {
            compare_conversion("float_of_token differs from float()", ours, our_error, by_float, float_error, token);
        }
        Py_XDECREF(ours);
        Py_XDECREF(by_float);
    }
    {
        PyObject* ours = meshtal::int_of_token(b, e);
        std::string our_error = take_error();
        std::string their_error;
        PyObject* theirs = interpreter_convert(reinterpret_cast<PyObject*>(&PyLong_Type), token, &their_error);
        compare_conversion("int_of_token differs from int()", ours, our_error, theirs, their_error, token);
        Py_XDECREF(ours);
        Py_XDECREF(theirs);
    }
    return 0;
}
