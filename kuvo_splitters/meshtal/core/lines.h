// Lines and words of a text buffer, as byte ranges over a buffer that someone
// else owns (no Python.h here). White space is the ASCII set MCNP writes:
// blank, tab, CR, LF, VT and FF.
#ifndef KUVO_MESHTAL_CORE_LINES_H
#define KUVO_MESHTAL_CORE_LINES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace meshtal {
namespace lines {

struct Range {
    const char* begin;
    const char* end;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool equals(const char* literal) const {
        std::size_t n = std::strlen(literal);
        return size() == n && std::memcmp(begin, literal, n) == 0;
    }
    bool starts_with(const char* literal) const {
        std::size_t n = std::strlen(literal);
        return size() >= n && std::memcmp(begin, literal, n) == 0;
    }
};

inline bool is_space(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r');
}

// The next word at or after p; false when only white space is left.
inline bool next_word(const char*& p, const char* end, Range& out) {
    while (p < end && is_space(*p)) ++p;
    if (p == end) return false;
    out.begin = p;
    while (p < end && !is_space(*p)) ++p;
    out.end = p;
    return true;
}

// Up to `max` words of [b, e) into out; returns how many there are in all
// (which may be more than max).
inline std::size_t split_words(const char* b, const char* e, Range* out, std::size_t max) {
    std::size_t n = 0;
    Range w;
    while (next_word(b, e, w)) {
        if (n < max) out[n] = w;
        ++n;
    }
    return n;
}

inline Range strip(const char* b, const char* e) {
    while (b < e && is_space(*b)) ++b;
    while (e > b && is_space(e[-1])) --e;
    return Range{b, e};
}

inline bool is_blank(const char* b, const char* e) { return strip(b, e).size() == 0; }

// The line [b, e) after its leading white space starts with `literal`.
inline bool starts_with_word(const char* b, const char* e, const char* literal) {
    return strip(b, e).starts_with(literal);
}

// The line without trailing white space ends with `literal`.
inline bool ends_with(const char* b, const char* e, const char* literal) {
    Range s = strip(b, e);
    std::size_t n = std::strlen(literal);
    return s.size() >= n && std::memcmp(s.end - n, literal, n) == 0;
}

// Number of '\n' in [b, e), 64 bytes at a time where SSE2 is there.
inline std::size_t count_newlines(const char* b, const char* e) {
    std::size_t n = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    while (e - b >= 64) {
        __m128i c0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), newline);
        __m128i c1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)), newline);
        __m128i c2 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32)), newline);
        __m128i c3 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 48)), newline);
        // Each byte of the sum is minus the number of line ends at that position (0..4).
        __m128i sum = _mm_add_epi8(_mm_add_epi8(c0, c1), _mm_add_epi8(c2, c3));
        __m128i counts = _mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), sum), _mm_setzero_si128());
        n += static_cast<std::size_t>(_mm_cvtsi128_si32(counts)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(counts, counts)));
        b += 64;
    }
#endif
    for (; b < e; ++b) n += *b == '\n';
    return n;
}

// The position after the `count`-th '\n' from b on, or null when [b, e)
// holds fewer (then *found says how many it holds).
inline const char* after_newlines(const char* b, const char* e, std::size_t count, std::size_t* found) {
    std::size_t n = 0;
    while (n < count) {
        const void* p = b < e ? std::memchr(b, '\n', static_cast<std::size_t>(e - b)) : nullptr;
        if (!p) {
            *found = n;
            return nullptr;
        }
        ++n;
        b = static_cast<const char*>(p) + 1;
    }
    *found = n;
    return b;
}

// The start of the first line that begins at or after p (p itself when it
// follows a '\n' or is the buffer's start), or e.
inline const char* next_line_start(const char* buffer_begin, const char* p, const char* e) {
    if (p == buffer_begin || p[-1] == '\n') return p;
    const void* nl = p < e ? std::memchr(p, '\n', static_cast<std::size_t>(e - p)) : nullptr;
    return nl ? static_cast<const char*>(nl) + 1 : e;
}

// The end of the content of a line that ends at e (its '\n', and a '\r'
// before it, excluded).
inline const char* content_end(const char* b, const char* e) {
    if (e > b && e[-1] == '\n') --e;
    if (e > b && e[-1] == '\r') --e;
    return e;
}


// The words of [b, e) when only blanks (' ') part them: a fast count for
// value rows, 16 bytes at a time. Other white space counts as word bytes
// here, so the count is never above the true one; callers that find a
// count they do not expect take the general path.
inline std::size_t count_blank_separated(const char* b, const char* e) {
    std::size_t n = 0;
    unsigned prev_blank = 1;  // the byte before b counts as a blank
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' ');
    while (e - b >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, blank)));
        unsigned starts = ~blanks & ((blanks << 1) | prev_blank) & 0xffffu;
        starts = starts - ((starts >> 1) & 0x5555u);
        starts = (starts & 0x3333u) + ((starts >> 2) & 0x3333u);
        starts = (starts + (starts >> 4)) & 0x0f0fu;
        n += (starts + (starts >> 8)) & 0x1fu;
        prev_blank = (blanks >> 15) & 1u;
        b += 16;
    }
#endif
    for (; b < e; ++b) {
        unsigned is_blank_byte = *b == ' ';
        n += (is_blank_byte ^ 1u) & prev_blank;
        prev_blank = is_blank_byte;
    }
    return n;
}

// Whether the 11 bytes at p hold a blank: two overlapping 8-byte words, each
// tested for a byte equal to ' ' (the has-zero-byte test on word ^ blanks).
inline bool blank_in_11(const char* p) {
    const std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull, blanks = 0x2020202020202020ull;
    std::uint64_t a, c;
    std::memcpy(&a, p, 8);
    std::memcpy(&c, p + 3, 8);
    a ^= blanks;
    c ^= blanks;
    return (((a - ones) & ~a) | ((c - ones) & ~c)) & highs;
}

// The last `count` blank-separated words of [b, e), last word at out[count-1];
// false when there are fewer.
inline bool last_words(const char* b, const char* e, Range* out, std::size_t count) {
    while (count > 0) {
        while (e > b && e[-1] == ' ') --e;
        if (e == b) return false;
        const char* end = e;
        // Most value words are 11 wide ("1.23456E-05"): try that first. The
        // 11 bytes must hold no blank: two short words ("0.1495 64.0") would
        // be taken for one and every word before them would be the one
        // before its own (the caller does not parse every word it asks for).
        if (e - b >= 12 && e[-12] == ' ' && !blank_in_11(e - 11))
            e -= 11;
        else
            while (e > b && e[-1] != ' ') --e;
        out[--count] = Range{e, end};
    }
    return true;
}


// One pass over a row from p: finds its end (the next '\n', or e) and
// counts its blank-separated words, as count_blank_separated does. Reads
// whole 16-byte blocks, so up to 15 bytes past e must be readable.
inline std::size_t scan_row(const char* p, const char* e, const char** row_end) {
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i newline = _mm_set1_epi8('\n');
    std::size_t n = 0;
    unsigned prev_blank = 1;
    for (const char* b = p;; b += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, blank)));
        unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, newline)));
        std::ptrdiff_t room = e - b;
        if (room < 16) ends |= 1u << (room > 0 ? room : 0);
        unsigned valid = ends ? ((ends & (~ends + 1u)) - 1u) : 0xffffu;  // the bytes before the first end
        unsigned starts = ~blanks & ((blanks << 1) | prev_blank) & valid;
        starts = starts - ((starts >> 1) & 0x5555u);
        starts = (starts & 0x3333u) + ((starts >> 2) & 0x3333u);
        starts = (starts + (starts >> 4)) & 0x0f0fu;
        n += (starts + (starts >> 8)) & 0x1fu;
        if (ends) {
            *row_end = b + __builtin_ctz(ends);
            return n;
        }
        prev_blank = (blanks >> 15) & 1u;
    }
#else
    const void* nl = p < e ? std::memchr(p, '\n', static_cast<std::size_t>(e - p)) : nullptr;
    *row_end = nl ? static_cast<const char*>(nl) : e;
    return count_blank_separated(p, *row_end);
#endif
}

// Blanks (' ') and line ends of the 16 * blocks bytes at p (blocks <= 8, all
// readable): bit j of word j / 64 for byte j.
inline void blank_masks(const char* p, unsigned blocks, std::uint64_t* blank, std::uint64_t* newline) {
    blank[0] = blank[1] = newline[0] = newline[1] = 0;
#if defined(__SSE2__)
    for (unsigned k = 0; k < blocks; ++k) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const std::uint64_t b = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' '))));
        const std::uint64_t n =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))));
        blank[k / 4] |= b << (16 * (k % 4));
        newline[k / 4] |= n << (16 * (k % 4));
    }
#else
    for (unsigned j = 0; j < 16 * blocks; ++j) {
        blank[j / 64] |= std::uint64_t(p[j] == ' ') << (j % 64);
        newline[j / 64] |= std::uint64_t(p[j] == '\n') << (j % 64);
    }
#endif
}

}  // namespace lines
}  // namespace meshtal

#endif
