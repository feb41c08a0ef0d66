// The byte classes of classify.h for 16 and 32 bytes at a time, inline, for
// the kernels of classify.cpp and the row scanner's own loops (no Python.h).
// Internal linkage: each file that includes it has its own copy, as its
// functions carry their own instruction sets.
#ifndef KUVO_MESHTAL_CORE_SIMD_CLASSES_H
#define KUVO_MESHTAL_CORE_SIMD_CLASSES_H

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MESHTAL_X86 1
#else
#define MESHTAL_X86 0
#endif

#include "spaces.h"

namespace meshtal {
namespace core {
namespace {

#if MESHTAL_X86

// x in [lo, lo + span] (unsigned bytes).
inline __m128i in_range_sse2(__m128i x, char lo, char span) {
    __m128i y = _mm_sub_epi8(x, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(y, _mm_set1_epi8(span)), y);
}

inline void classify16_sse2(const char* p, std::uint64_t* space, std::uint64_t* newline, std::uint64_t* sign,
                            std::uint64_t* digit) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), in_range_sse2(x, 0x09, 4));
    if (kUnicodeSpaces) sp = _mm_or_si128(sp, in_range_sse2(x, 0x1c, 3));
    const __m128i nl = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
    const __m128i sg = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_cmpeq_epi8(x, _mm_set1_epi8('+')));
    const __m128i dg = in_range_sse2(x, '0', 9);
    *space = static_cast<std::uint32_t>(_mm_movemask_epi8(sp));
    *newline = static_cast<std::uint32_t>(_mm_movemask_epi8(nl));
    *sign = static_cast<std::uint32_t>(_mm_movemask_epi8(sg));
    *digit = static_cast<std::uint32_t>(_mm_movemask_epi8(dg));
}

// For rows read by their shape: white space, line ends, and a sign right
// after a digit, of the 16 bytes at p (p[-1] readable).
inline void row_classes16_sse2(const char* p, std::uint64_t* space, std::uint64_t* newline, std::uint64_t* inner) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
    __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), in_range_sse2(x, 0x09, 4));
    if (kUnicodeSpaces) sp = _mm_or_si128(sp, in_range_sse2(x, 0x1c, 3));
    const __m128i nl = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
    const __m128i sg = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_cmpeq_epi8(x, _mm_set1_epi8('+')));
    const __m128i in = _mm_and_si128(sg, in_range_sse2(before, '0', 9));
    *space = static_cast<std::uint32_t>(_mm_movemask_epi8(sp));
    *newline = static_cast<std::uint32_t>(_mm_movemask_epi8(nl));
    *inner = static_cast<std::uint32_t>(_mm_movemask_epi8(in));
}

// For lines passed over by their length: white space and line ends of the
// 16 bytes at p.
inline void line_classes16_sse2(const char* p, std::uint64_t* space, std::uint64_t* newline) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), in_range_sse2(x, 0x09, 4));
    if (kUnicodeSpaces) sp = _mm_or_si128(sp, in_range_sse2(x, 0x1c, 3));
    *space = static_cast<std::uint32_t>(_mm_movemask_epi8(sp));
    *newline = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))));
}

__attribute__((target("avx2"))) inline __m256i in_range_avx2(__m256i x, char lo, char span) {
    __m256i y = _mm256_sub_epi8(x, _mm256_set1_epi8(lo));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(y, _mm256_set1_epi8(span)), y);
}

// The four classes of the 32 bytes at p, as the low halves of the words.
__attribute__((target("avx2"))) inline void classify32_avx2(const char* p, std::uint64_t* space,
                                                             std::uint64_t* newline, std::uint64_t* sign,
                                                             std::uint64_t* digit) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i sp = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')), in_range_avx2(x, 0x09, 4));
    if (kUnicodeSpaces) sp = _mm256_or_si256(sp, in_range_avx2(x, 0x1c, 3));
    const __m256i nl = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'));
    const __m256i sg =
        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('-')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('+')));
    const __m256i dg = in_range_avx2(x, '0', 9);
    *space = static_cast<std::uint32_t>(_mm256_movemask_epi8(sp));
    *newline = static_cast<std::uint32_t>(_mm256_movemask_epi8(nl));
    *sign = static_cast<std::uint32_t>(_mm256_movemask_epi8(sg));
    *digit = static_cast<std::uint32_t>(_mm256_movemask_epi8(dg));
}

// The same for the 32 bytes at p (p[-1] readable).
__attribute__((target("avx2"))) inline void row_classes32_avx2(const char* p, std::uint64_t* space,
                                                                std::uint64_t* newline, std::uint64_t* inner) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
    __m256i sp = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')), in_range_avx2(x, 0x09, 4));
    if (kUnicodeSpaces) sp = _mm256_or_si256(sp, in_range_avx2(x, 0x1c, 3));
    const __m256i nl = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'));
    const __m256i sg =
        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('-')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('+')));
    const __m256i in = _mm256_and_si256(sg, in_range_avx2(before, '0', 9));
    *space = static_cast<std::uint32_t>(_mm256_movemask_epi8(sp));
    *newline = static_cast<std::uint32_t>(_mm256_movemask_epi8(nl));
    *inner = static_cast<std::uint32_t>(_mm256_movemask_epi8(in));
}

// The same for the 32 bytes at p.
__attribute__((target("avx2"))) inline void line_classes32_avx2(const char* p, std::uint64_t* space,
                                                                 std::uint64_t* newline) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i sp = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')), in_range_avx2(x, 0x09, 4));
    if (kUnicodeSpaces) sp = _mm256_or_si256(sp, in_range_avx2(x, 0x1c, 3));
    *space = static_cast<std::uint32_t>(_mm256_movemask_epi8(sp));
    *newline = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'))));
}

#endif  // MESHTAL_X86

}  // namespace
}  // namespace core
}  // namespace meshtal

#endif
