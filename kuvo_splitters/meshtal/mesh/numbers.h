// One number of a value row, exactly as the interpreter's float() reads it
// (no Python.h: worker threads call this). MCNP's fixed shapes take the
// exact short path of core/decimal, other decimal literals go to fast_float,
// Fortran's E format without the E ("2.50000-113") is rewritten first, and
// the words float() knows for infinities and NaN are read here. Anything
// else is no number.
#ifndef KUVO_MESHTAL_MESH_NUMBERS_H
#define KUVO_MESHTAL_MESH_NUMBERS_H

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../core/decimal.h"
#include "../core/exponent_shape.h"

namespace meshtal {
namespace mesh {

inline bool special_double(const char* b, const char* e, double* value) {
    bool negative = false;
    if (b < e && (*b == '+' || *b == '-')) negative = *b++ == '-';
    char word[9];
    std::size_t n = static_cast<std::size_t>(e - b);
    if (n != 3 && n != 8) return false;
    for (std::size_t k = 0; k < n; ++k) word[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(b[k])));
    word[n] = 0;
    double v;
    if (!std::strcmp(word, "inf") || !std::strcmp(word, "infinity"))
        v = std::numeric_limits<double>::infinity();
    else if (!std::strcmp(word, "nan"))
        v = std::numeric_limits<double>::quiet_NaN();
    else
        return false;
    *value = negative ? -v : v;
    return true;
}

inline bool parse_number(const char* b, const char* e, double* value) {
    return parse_plain_double(b, e, value) ||
           parse_fortran_double(b, e, value) || special_double(b, e, value);
}

namespace detail {
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace detail

// The shape MCNP writes for results and errors, "1.23456E-05" (optionally
// signed): its six digits as an integer m and the power of ten of its last
// digit. False for any other shape.
inline bool decode_mcnp_e(const char* b, const char* e, std::uint64_t* mantissa, int* e10, bool* negative) {
    *negative = false;
    if (e - b == 12) {
        if (*b != '-' && *b != '+') return false;
        *negative = *b == '-';
        ++b;
    }
    if (e - b != 11 || b[1] != '.' || (b[7] != 'E' && b[7] != 'e') || (b[8] != '-' && b[8] != '+')) return false;
    unsigned bad = 0;
    auto digit = [&bad](char c) {
        unsigned x = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
        bad |= x;               // a byte below '0' or above '?' sets a high bit,
        bad |= (x + 6u) & 16u;  // and 10..15 (':' to '?') sets bit 4
        return static_cast<std::uint64_t>(x);
    };
    std::uint64_t m = digit(b[0]);
    m = m * 10 + digit(b[2]);
    m = m * 10 + digit(b[3]);
    m = m * 10 + digit(b[4]);
    m = m * 10 + digit(b[5]);
    m = m * 10 + digit(b[6]);
    int exponent = static_cast<int>(digit(b[9]) * 10 + digit(b[10]));
    if (bad & ~15u) return false;
    if (b[8] == '-') exponent = -exponent;
    *mantissa = m;
    *e10 = exponent - 5;
    return true;
}

// The double of a decoded number, exact when m and the power of ten are
// exact doubles (m < 2^53, |e10| <= 22): one division or multiplication
// then rounds correctly (Clinger), to float()'s double. False otherwise.
inline bool mcnp_e_value(std::uint64_t m, int e10, bool negative, double* value) {
    double v;
    if (m == 0) {
        v = 0.0;
    } else if (e10 < -22 || e10 > 22) {
        return false;
    } else {
        v = static_cast<double>(m);
        v = e10 < 0 ? v / detail::kPow10[-e10] : v * detail::kPow10[e10];
    }
    *value = negative ? -v : v;
    return true;
}

inline bool parse_mcnp_e(const char* b, const char* e, double* value) {
    std::uint64_t m;
    int e10;
    bool negative;
    return decode_mcnp_e(b, e, &m, &e10, &negative) && mcnp_e_value(m, e10, negative, value);
}

// Two numbers of a row: both decoded first, so that their two divisions
// run side by side.
inline bool parse_two_values(const char* b0, const char* e0, const char* b1, const char* e1, double* v0, double* v1);

inline bool parse_value(const char* b, const char* e, double* value) {
    return parse_mcnp_e(b, e, value) || parse_number(b, e, value);
}


// MCNP's "1.23456E-05", optionally signed, by core's SWAR reading of the
// shape (the same exact double as decode_mcnp_e and mcnp_e_value give).
inline bool mcnp_shape(const char* b, const char* e, double* value) {
    bool negative = false;
    if (e - b == 12) {
        if (*b != '-' && *b != '+') return false;
        negative = *b == '-';
        ++b;
    }
    if (e - b != 11 || !core::mcnp_number(b, value)) return false;
    if (negative) *value = -*value;
    return true;
}

inline bool parse_two_values(const char* b0, const char* e0, const char* b1, const char* e1, double* v0, double* v1) {
    if (mcnp_shape(b0, e0, v0) && mcnp_shape(b1, e1, v1)) return true;
    return parse_value(b0, e0, v0) && parse_value(b1, e1, v1);
}

}  // namespace mesh
}  // namespace meshtal

#endif
