// Exact numbers from text, with no interpreter in sight: the shapes MCNP
// writes take an exact fast path, plain decimal syntax goes to fast_float,
// and Fortran's E format without the E is rewritten first. Each function
// returns false for "not read here" and never fails otherwise; the caller
// decides what an unread token means (the object reader asks float()).
#include "decimal.h"

#include "exponent_shape.h"

#include <fast_float/fast_float.h>

#include <cstdint>
#include <string>
#include <system_error>

namespace meshtal {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parse_exponent_shape(const char* b, const char* e, double* value) { return core::exponent_shape(b, e, value); }

// The numbers MCNP writes ("1.23456E-05", "-8.000") have few digits and a
// small exponent: the integer of their digits and the power of ten are both
// exact doubles, so one multiplication or division rounds correctly (Clinger's
// fast path). Anything else is left to the general parser.
bool parse_short_decimal(const char* b, const char* e, double* value) {
    const char* p = b;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t m = 0;
    const char* digits = p;
    while (p < e && static_cast<unsigned>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
    std::ptrdiff_t count = p - digits;
    int fraction = 0;
    if (p < e && *p == '.') {
        const char* f = ++p;
        while (p < e && static_cast<unsigned>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
        fraction = static_cast<int>(p - f);
        count += fraction;
    }
    // At most 19 digits cannot overflow; m up to 2^53 is an exact double.
    if (count == 0 || count > 19 || m > core::kExactMantissa) return false;
    int exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < e && (*p == '+' || *p == '-')) {
            exp_negative = *p == '-';
            ++p;
        }
        const char* exp_digits = p;
        while (p < e && static_cast<unsigned>(*p - '0') < 10 && p - exp_digits < 4) exponent = exponent * 10 + (*p++ - '0');
        if (p == exp_digits || p != e) return false;
        if (exp_negative) exponent = -exponent;
    }
    if (p != e) return false;
    if (m == 0) {
        *value = negative ? -0.0 : 0.0;
        return true;
    }
    int e10 = exponent - fraction;
    if (e10 < -22 || e10 > 22) return false;
    const double v = core::scaled(m, e10);
    *value = negative ? -v : v;
    return true;
}

bool parse_plain_double(const char* b, const char* e, double* value) {
    if (parse_exponent_shape(b, e, value) || parse_short_decimal(b, e, value)) return true;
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

}  // namespace meshtal
