// The shape of MCNP's results and errors, read by position (no Python.h):
// [sign] d.<1 to 16 digits>E<sign>dd, "5.75234E+00" above all. Inline, for
// the row scanner; decimal.cpp's parse_exponent_shape is the same function.
#ifndef KUVO_MESHTAL_CORE_EXPONENT_SHAPE_H
#define KUVO_MESHTAL_CORE_EXPONENT_SHAPE_H

#include <cstdint>
#include <cstring>

namespace meshtal {
namespace core {

// Exact powers of ten in double precision.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t kExactMantissa = std::uint64_t(1) << 53;

// m * 10^e10 for m <= 2^53 and |e10| <= 22: both are exact doubles, so one
// multiplication or division rounds correctly (Clinger's fast path).
__attribute__((always_inline)) inline double scaled(std::uint64_t m, int e10) {
    double v = static_cast<double>(m);
    return e10 < 0 ? v / kPow10[-e10] : v * kPow10[e10];
}

// Eight ASCII digits, the first in the lowest byte (a little-endian load).
__attribute__((always_inline)) inline bool eight_digits(std::uint64_t w) {
    return ((w & 0xF0F0F0F0F0F0F0F0ULL) | (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
           0x3333333333333333ULL;
}

__attribute__((always_inline)) inline std::uint32_t eight_digits_value(std::uint64_t w) {
    w -= 0x3030303030303030ULL;
    w = (w * 10) + (w >> 8);
    w = (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    return static_cast<std::uint32_t>(w);
}

// The 11 bytes at p as MCNP's "d.dddddE+dd" (or "e", or "E-"): false when
// they are not that shape, or the value would need more than one rounding.
__attribute__((always_inline)) inline bool mcnp_number(const char* p, double* value) {
    std::uint64_t w;
    std::uint32_t x;
    std::memcpy(&w, p, 8);      // d . d d d d d E
    std::memcpy(&x, p + 7, 4);  // E sign d d
    // Against "0.00000E": digits become 0..9, the point and the E (or e) 0.
    const std::uint64_t v = (w ^ 0x4530303030302E30ULL) & ~(std::uint64_t(0x20) << 56);
    // A byte over 9 (over 0 for the point and the E) sets its top bit.
    const bool body = (((v + 0x7F76767676767F76ULL) | v) & 0x8080808080808080ULL) == 0;
    const std::uint32_t u = (x ^ 0x30300000U) & 0xFFFF0000U;  // the exponent's digits as 0..9
    const bool digits = (((u + 0x76760000U) | u) & 0x80800000U) == 0;
    const unsigned sign = (x >> 8) & 0xFF;
    if (!body || !digits || (sign != '+' && sign != '-')) return false;
    // "00" and the six digits, first the highest.
    const std::uint64_t eight = ((v & 0x00FFFFFFFFFF0000ULL) << 8) | ((v & 0xFF) << 16);
    std::uint64_t t = (eight * 10) + (eight >> 8);
    t = (((t & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((t >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    const std::uint64_t m = static_cast<std::uint32_t>(t);
    const int exponent = static_cast<int>((u >> 16) & 0xFF) * 10 + static_cast<int>(u >> 24);
    const int e10 = (sign == '-' ? -exponent : exponent) - 5;
    if (m == 0) {
        *value = 0.0;
        return true;
    }
    if (e10 < -22 || e10 > 22) return false;
    *value = scaled(m, e10);
    return true;
}

inline bool exponent_shape(const char* b, const char* e, double* value) {
    const char* p = b;
    bool negative = false;
    if (p < e && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    const std::ptrdiff_t n = e - p;
    if (n < 7 || n > 22) return false;
    const char exp_sign = p[n - 3];
    const unsigned x1 = static_cast<unsigned>(p[n - 2] - '0');
    const unsigned x2 = static_cast<unsigned>(p[n - 1] - '0');
    if ((exp_sign != '+' && exp_sign != '-') || x1 > 9 || x2 > 9 || (p[n - 4] | 0x20) != 'e') return false;
    std::uint64_t m;
    if (n == 11) {
        // "d.ddddd" and the E: the six digits, behind two zeros, make eight.
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (((w >> 8) & 0xFF) != '.') return false;
        const std::uint64_t digits = (w & 0xFF) | ((w >> 8) & 0x0000FFFFFFFFFF00ULL);
        const std::uint64_t eight = (digits << 16) | 0x3030;
        if (!eight_digits(eight)) return false;
        m = eight_digits_value(eight);
    } else {
        if (p[1] != '.') return false;
        m = static_cast<unsigned>(p[0] - '0');
        if (m > 9) return false;
        for (const char* f = p + 2; f < p + n - 4; ++f) {
            const unsigned d = static_cast<unsigned>(*f - '0');
            if (d > 9) return false;
            m = m * 10 + d;
        }
    }
    if (m == 0) {
        *value = negative ? -0.0 : 0.0;
        return true;
    }
    const int exponent = static_cast<int>(x1 * 10 + x2);
    const int e10 = (exp_sign == '-' ? -exponent : exponent) - static_cast<int>(n - 6);
    if (m > kExactMantissa || e10 < -22 || e10 > 22) return false;
    const double v = scaled(m, e10);
    *value = negative ? -v : v;
    return true;
}

}  // namespace core
}  // namespace meshtal

#endif
