/*
 * Turns a token's bytes into a Python number, trying a native parse first and calling the
 * interpreter's own type on the whole token when that declines.
 */
#include "number.h"

#include <string>

#include "../frame/compat.h"
#include "../frame/handle.h"

namespace meshtal {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

PyObject* float_of_token(const char* b, const char* e) {
    double v;
    if (parse_plain_double(b, e, &v) || parse_fortran_double(b, e, &v)) return PyFloat_FromDouble(v);
    Ref text(compat::str_from(b, e - b));
    if (!text) return nullptr;
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyFloat_Type), text.get(), nullptr);
}

PyObject* int_of_token(const char* b, const char* e) {
    const char* p = b;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // At most 18 digits keep v below 2^63, so a 64-bit long cannot overflow; a lone sign, a longer
    // token or a non-digit falls through to the interpreter.
    if (p < e && e - p <= 18) {
        long v = 0;
        const char* q = p;
        while (q < e && is_digit(*q)) v = v * 10 + (*q++ - '0');
        if (q == e) return compat::int_from(negative ? -v : v);
    }
    Ref text(compat::str_from(b, e - b));
    if (!text) return nullptr;
    return PyObject_CallFunctionObjArgs(compat::int_type(), text.get(), nullptr);
}

}  // namespace meshtal
