#include "number.h"

#include <fast_float/fast_float.h>

#include <string>
#include <system_error>

#include "../compat.h"
#include "../handle.h"

namespace meshtal {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parse_plain_double(const char* b, const char* e, double* value) {
    const char* p = b;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const char* mantissa = p;
    std::size_t int_digits = 0, frac_digits = 0;
    while (p < e && is_digit(*p)) ++p, ++int_digits;
    if (p < e && *p == '.') {
        ++p;
        while (p < e && is_digit(*p)) ++p, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < e && (*p == '+' || *p == '-')) ++p;
        const char* exp_digits = p;
        while (p < e && is_digit(*p)) ++p;
        if (p == exp_digits) return false;
    }
    if (p != e) return false;
    double v = 0;
    auto result = fast_float::from_chars(mantissa, e, v);
    if (result.ec != std::errc() || result.ptr != e) return false;
    *value = negative ? -v : v;
    return true;
}

bool parse_fortran_double(const char* b, const char* e, double* value) {
    // [sign] digits [. digits] sign digits: Fortran's E format with a
    // three-digit exponent drops the E ("2.50000-113", "1.0+100").
    const char* p = b;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    std::size_t digits = 0;
    while (p < e && is_digit(*p)) ++p, ++digits;
    if (p < e && *p == '.') {
        ++p;
        while (p < e && is_digit(*p)) ++p, ++digits;
    }
    if (digits == 0 || p == e || (*p != '+' && *p != '-')) return false;
    const char* exponent = p;
    ++p;
    const char* exp_digits = p;
    while (p < e && is_digit(*p)) ++p;
    if (p != e || p == exp_digits) return false;
    std::string text(b, exponent);
    text.push_back('E');
    text.append(exponent, e);
    return parse_plain_double(text.data(), text.data() + text.size(), value);
}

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
