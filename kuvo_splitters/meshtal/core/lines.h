// Lines and words of a text buffer, as byte ranges over a buffer that someone
// else owns (no Python.h here). White space is the ASCII set MCNP writes:
// blank, tab, CR, LF, VT and FF.
#ifndef KUVO_MESHTAL_CORE_LINES_H
#define KUVO_MESHTAL_CORE_LINES_H

#include <cstddef>
#include <cstring>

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

// Number of '\n' in [b, e).
inline std::size_t count_newlines(const char* b, const char* e) {
    std::size_t n = 0;
    while (b < e) {
        const void* p = std::memchr(b, '\n', static_cast<std::size_t>(e - b));
        if (!p) break;
        ++n;
        b = static_cast<const char*>(p) + 1;
    }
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

}  // namespace lines
}  // namespace meshtal

#endif
