// Pure text work on one line: no Python.h here.
//
// A line is a byte range [begin, end) in a buffer that someone else owns.
// Tokens are the white-space separated words of str.split() with no
// argument, found in place as ranges over the line's own bytes.
#ifndef KUVO_MESHTAL_READER_TEXT_H
#define KUVO_MESHTAL_READER_TEXT_H

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "../core/glued.h"
#include "../core/spaces.h"

namespace meshtal {
namespace text {

struct TokenRange {
    const char* begin;
    const char* end;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool equals(const char* literal, std::size_t n) const {
        return size() == n && std::memcmp(begin, literal, n) == 0;
    }
};

using core::is_space;

// Finds the next token at or after p; false when only white space is left.
inline bool next_token(const char*& p, const char* end, TokenRange& out) {
    while (p < end && is_space(*p)) ++p;
    if (p == end) return false;
    out.begin = p;
    while (p < end && !is_space(*p)) ++p;
    out.end = p;
    return true;
}

inline bool is_blank(const char* p, const char* end) {
    while (p < end && is_space(*p)) ++p;
    return p == end;
}

// Skips `count` tokens; false when the line has fewer.
inline bool skip_tokens(const char*& p, const char* end, int count) {
    TokenRange t;
    for (int k = 0; k < count; ++k)
        if (!next_token(p, end, t)) return false;
    return true;
}

// has_inner_sign for a row: signs are few in a row (a leading minus, the sign
// of an exponent), so they are found with memchr and only their neighbour is
// looked at.
inline bool has_inner_sign_fast(const char* b, const char* e) {
    for (int sign : {'-', '+'}) {
        const char* p = b;
        while (p < e) {
            const char* s = static_cast<const char*>(std::memchr(p, sign, static_cast<std::size_t>(e - p)));
            if (!s) break;
            if (s > b && s[-1] >= '0' && s[-1] <= '9') return true;
            p = s + 1;
        }
    }
    return false;
}

// The tokens of a value row from position `first` on (at most `count` of
// them), found in one pass that also tells whether any token up to the last
// one found holds a sign after a digit (a glued number, or a Fortran
// exponent). Returns the number of tokens found.
inline std::size_t row_tokens(const char* p, const char* end, int first, TokenRange* out, std::size_t count,
                              bool* inner_sign) {
    const char* start = p;
    std::size_t found = 0;
    for (int k = 0;; ++k) {
        while (p < end && is_space(*p)) ++p;
        if (p == end) break;
        const char* b = p;
        ++p;
        while (p < end && !is_space(*p)) ++p;
        if (k >= first) {
            out[found].begin = b;
            out[found].end = p;
            if (++found == count) break;
        }
    }
    *inner_sign = has_inner_sign_fast(start, p);
    return found;
}

// The line without trailing white space ends with `suffix`.
inline bool ends_with_after_strip(const char* b, const char* e, const char* suffix, std::size_t n) {
    while (e > b && is_space(e[-1])) --e;
    return static_cast<std::size_t>(e - b) >= n && std::memcmp(e - n, suffix, n) == 0;
}

// A sign inside [b, e) that follows a digit: a glued number ("12.500-1.5E-11")
// or an exponent written without its E ("2.5-113").
inline bool has_inner_sign(const char* b, const char* e) {
    for (const char* p = b + 1; p < e; ++p)
        if ((*p == '-' || *p == '+') && p[-1] >= '0' && p[-1] <= '9') return true;
    return false;
}

using core::glued_number_split;

}  // namespace text
}  // namespace meshtal

#endif
