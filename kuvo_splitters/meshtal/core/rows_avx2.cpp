// The shape loop of row_shapes.h with the AVX2 classes, for processors
// that have them (chosen at run time, see classify.h). This whole file is
// compiled for AVX2; the headers with functions of outside linkage come
// before that switch, so that no copy of theirs made here is AVX2 code.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "classify.h"
#include "decimal.h"
#include "exponent_shape.h"
#include "simd_classes.h"

#if MESHTAL_X86

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "row_shapes.h"

namespace meshtal {
namespace core {

namespace {

// Both numbers at once, when both are MCNP's "d.dddddE+dd" with a space or a
// '-' and a space before: the 16 bytes that end at each side by side, the
// shape checked by compares, the digits summed by multiply-adds.
struct NumbersSideBySide {
    __attribute__((always_inline)) static bool read(const char* row, const RowShape& s, const std::uint64_t* space,
                                                    double* out) {
        // The 16 bytes before each end lie in the row.
        if (s.result_end < 16) return NumbersOneByOne::read(row, s, space, out);
        const char* e1 = row + s.result_end;
        const char* e2 = row + s.error_end;
        const __m256i x = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e1 - 16))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(e2 - 16)), 1);
        // Byte j of each half is the byte 16 - j before its end: the number
        // is bytes 5 to 15, "d.dddddE+dd".
        const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
        const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
        const __m256i minus = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('-'));
        // '.' at 6, 'e' (E or e) at 12, '+' at 13; 0x20 turns E to e at 12 alone.
        const __m256i marks_at = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, '.', 0, 0, 0, 0, 0, 'e', '+', 0, 0,  //
                                                  0, 0, 0, 0, 0, 0, '.', 0, 0, 0, 0, 0, 'e', '+', 0, 0);
        const __m256i to_lower = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0,  //
                                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0);
        const __m256i marks = _mm256_cmpeq_epi8(_mm256_or_si256(x, to_lower), marks_at);
        const __m256i digits_at = _mm256_setr_epi8(0, 0, 0, 0, 0, -1, 0, -1, -1, -1, -1, -1, 0, 0, -1, -1,  //
                                                   0, 0, 0, 0, 0, -1, 0, -1, -1, -1, -1, -1, 0, 0, -1, -1);
        const __m256i sign_at = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0,  //
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0);
        const __m256i good = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(digit, digits_at), _mm256_andnot_si256(digits_at, marks)),
            _mm256_and_si256(minus, sign_at));
        const unsigned ok = static_cast<unsigned>(_mm256_movemask_epi8(good));
        if ((ok & 0xFFE0FFE0u) != 0xFFE0FFE0u) return NumbersOneByOne::read(row, s, space, out);
        const unsigned negative = static_cast<unsigned>(_mm256_movemask_epi8(minus));
        // The token is the 11 bytes, or those and the '-' before them.
        const bool whole1 = space_at(space, s.result_end - 12);
        const bool whole2 = space_at(space, s.error_end - 12);
        const bool minus1 = !whole1 && (negative & (1u << 4)) && space_at(space, s.result_end - 13);
        const bool minus2 = !whole2 && (negative & (1u << 20)) && space_at(space, s.error_end - 13);
        if (!(whole1 || minus1) || !(whole2 || minus2)) return NumbersOneByOne::read(row, s, space, out);
        // Pairs of digits, then the six digits in two parts and the exponent.
        const __m256i pairs = _mm256_maddubs_epi16(
            d, _mm256_setr_epi8(0, 0, 0, 0, 0, 1, 0, 1, 10, 1, 10, 1, 0, 0, 10, 1,  //
                                0, 0, 0, 0, 0, 1, 0, 1, 10, 1, 10, 1, 0, 0, 10, 1));
        const __m256i parts =
            _mm256_madd_epi16(pairs, _mm256_setr_epi16(0, 0, 10, 1, 100, 1, 0, 1, 0, 0, 10, 1, 100, 1, 0, 1));
        alignas(32) std::int32_t p[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), parts);
        double v1, v2;
        if (!scaled_number(static_cast<std::uint64_t>(p[1]) * 10000 + static_cast<std::uint64_t>(p[2]), p[3],
                           (negative >> 13) & 1, &v1) ||
            !scaled_number(static_cast<std::uint64_t>(p[5]) * 10000 + static_cast<std::uint64_t>(p[6]), p[7],
                           (negative >> 29) & 1, &v2))
            return NumbersOneByOne::read(row, s, space, out);
        out[0] = minus1 ? -v1 : v1;
        out[1] = minus2 ? -v2 : v2;
        return true;
    }

    // m * 10^(+-exponent - 5), when one rounding gives it.
    __attribute__((always_inline)) static bool scaled_number(std::uint64_t m, int exponent, unsigned exponent_minus,
                                                           double* v) {
        if (m == 0) {
            *v = 0.0;
            return true;
        }
        const int e10 = (exponent_minus ? -exponent : exponent) - 5;
        if (e10 < -22 || e10 > 22) return false;
        *v = scaled(m, e10);
        return true;
    }
};

struct Avx2Classes {
    using Numbers = NumbersSideBySide;
    template <unsigned chunks>
    __attribute__((always_inline)) static void get(const char* p, RowClasses* out) {
        *out = RowClasses{{0, 0}, {0, 0}, {0, 0}};
#pragma GCC unroll 4
        for (unsigned k = 0; k < chunks; ++k) {
            std::uint64_t sp, nl, in;
            row_classes32_avx2(p + 32 * k, &sp, &nl, &in);
            const unsigned w = k / 2, shift = 32 * (k % 2);
            out->space[w] |= sp << shift;
            out->newline[w] |= nl << shift;
            out->inner[w] |= in << shift;
        }
    }
    template <unsigned chunks>
    __attribute__((always_inline)) static void lines(const char* p, RowClasses* out) {
        *out = RowClasses{{0, 0}, {0, 0}, {0, 0}};
#pragma GCC unroll 4
        for (unsigned k = 0; k < chunks; ++k) {
            std::uint64_t sp, nl;
            line_classes32_avx2(p + 32 * k, &sp, &nl);
            out->space[k / 2] |= sp << (32 * (k % 2));
            out->newline[k / 2] |= nl << (32 * (k % 2));
        }
    }
};

}  // namespace

std::size_t rows_of_shape_avx2(const RowShape& shape, const char** row, const char* e, double* out,
                               std::size_t max) {
    return read_rows_of_shape<Avx2Classes>(shape, row, e, out, max);
}

std::size_t lines_of_length_avx2(unsigned len, const char** row, const char* e, std::size_t max) {
    return lines_of_length<Avx2Classes>(len, row, e, max);
}

}  // namespace core
}  // namespace meshtal

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // MESHTAL_X86
