// Rows read by their shape (no Python.h); the row scanner's fast way, for
// rows.cpp and rows_avx2.cpp alone.
//
// MCNP writes the rows of a value block in one Fortran format: every field
// has its width and a number stands at the right end of its field, so the
// tokens of every row end in the same columns, whatever their signs and
// digits:
//
//        -99.840   -47.500     1.000 5.75234E+00 2.55814E-01
//          0.020     2.500    11.000 1.22470E-05 3.35553E-01
//
// The scanner keeps the shape of the last row it read the general way: its
// length, where its tokens end, where the result and the error end. A row
// of the same shape is read from the classes of its own bytes alone: the
// same length and the line end last, the same token ends (so the same
// tokens), no sign right after a digit before the end of the error; the two
// numbers start after the last space before their ends. Any other row is
// left to the general way.
//
// Every function defined here has internal linkage: rows_avx2.cpp compiles
// them for AVX2, rows.cpp for the processor's baseline, and the two copies
// must not meet.
#ifndef KUVO_MESHTAL_CORE_ROW_SHAPES_H
#define KUVO_MESHTAL_CORE_ROW_SHAPES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "classify.h"
#include "decimal.h"
#include "exponent_shape.h"

namespace meshtal {
namespace core {

constexpr unsigned kRowChunk = 32;     // the shape loops classify 32 bytes a step
constexpr unsigned kMaxRowChunks = 4;  // rows of up to 128 bytes

// The rows of one shape (see above); len == 0: no shape. A plain aggregate
// (no constructor of its own to be compiled for AVX2).
struct RowShape {
    unsigned len;  // bytes of the row, its '\n' the last
    unsigned chunks;
    std::uint64_t valid[2];          // the row's bytes: byte j is bit j % 64 of word j / 64
    std::uint64_t ends[2];           // the last byte of each token
    std::uint64_t newline[2];        // the line end alone
    std::uint64_t before_result[2];  // the bytes before the end of the result
    std::uint64_t before_error[2];   // ... of the error
    unsigned result_end, error_end;
};

// Reads rows of the shape from *row on, at most max of them, while they
// have it: their numbers to out[2k], out[2k + 1]; *row moves past them.
// Rows that would need bytes beyond e are left.
std::size_t rows_of_shape_avx2(const RowShape& shape, const char** row, const char* e, double* out,
                               std::size_t max);

// Passes over lines of `len` bytes (len <= 128) from *row on, at most max
// of them, while each is such a line: its line end last, not blank; *row
// moves past them. Lines that would need bytes beyond e are left.
std::size_t lines_of_length_avx2(unsigned len, const char** row, const char* e, std::size_t max);

namespace {

inline std::uint64_t below(unsigned bit) { return bit >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bit) - 1; }

// MCNP's own results and errors, "d.dddddE+dd" or "-d.dddddE-dd", read in a
// few steps (two loads, the digits by SWAR); every other token by the
// general parsers.
__attribute__((always_inline)) inline bool parse_number(const char* b, const char* e, double* v) {
    const bool negative = *b == '-';
    const char* p = b + (negative ? 1 : 0);
    if (e - p != 11) return exponent_shape(b, e, v) || parse_plain_double(b, e, v);
    if (!mcnp_number(p, v)) return parse_plain_double(b, e, v);
    if (negative) *v = -*v;
    return true;
}

// The highest bit of the two words a, or -1.
inline int highest_bit(std::uint64_t lo, std::uint64_t hi) {
    if (hi) return 127 - __builtin_clzll(hi);
    if (lo) return 63 - __builtin_clzll(lo);
    return -1;
}

// The classes of a row's bytes that its shape is checked by (words as in
// RowShape; bytes beyond the row not yet left out): white space, line ends,
// a sign right after a digit.
struct RowClasses {
    std::uint64_t space[2], newline[2], inner[2];
};

// From the four classes of classify.h, for the blocks of 64 bytes at p
// (blocks <= 2, all readable; the byte before p is a line end: no digit).
inline void row_classes_of_blocks(const Kernels& k, const char* p, unsigned blocks, RowClasses* out) {
    *out = RowClasses{{0, 0}, {0, 0}, {0, 0}};
    std::uint64_t digit_before = 0;
    for (unsigned w = 0; w < blocks; ++w) {
        ByteMasks m;
        k.classify(p + 64 * w, &m);
        out->space[w] = m.space;
        out->newline[w] = m.newline;
        out->inner[w] = m.sign & ((m.digit << 1) | digit_before);
        digit_before = m.digit >> 63;
    }
}

// The last byte of each token of the row: a byte that is no space before
// one that is.
inline void token_ends(const std::uint64_t* space, std::uint64_t* ends) {
    ends[0] = ~space[0] & ((space[0] >> 1) | (space[1] << 63));
    ends[1] = ~space[1] & (space[1] >> 1);
}

inline unsigned chunks_for(unsigned len) { return (len + kRowChunk - 1) / kRowChunk; }

// The shape of the row [row, next), just read the general way, to *shape;
// none when the row is too long, too close to e, or not one to copy.
inline void take_shape(const Kernels& k, const char* row, const char* next, const char* e, int first,
                       RowShape* shape) {
    shape->len = 0;
    const std::size_t len = static_cast<std::size_t>(next - row);
    if (len == 0 || len > kMaxRowChunks * kRowChunk) return;
    const unsigned n = static_cast<unsigned>(len), chunks = chunks_for(n), blocks = (n + 63) / 64;
    if (static_cast<std::size_t>(e - row) < 64 * blocks) return;
    const std::uint64_t valid[2] = {below(n), n <= 64 ? 0 : below(n - 64)};
    RowClasses c;
    row_classes_of_blocks(k, row, blocks, &c);
    std::uint64_t space[2] = {c.space[0] & valid[0], c.space[1] & valid[1]}, ends[2];
    token_ends(space, ends);
    ends[0] &= valid[0];
    ends[1] &= valid[1];
    const unsigned last = n - 1;
    const std::uint64_t line_end[2] = {last < 64 ? std::uint64_t(1) << last : 0,
                                       last < 64 ? 0 : std::uint64_t(1) << (last - 64)};
    if ((c.newline[0] & valid[0]) != line_end[0] || (c.newline[1] & valid[1]) != line_end[1]) return;
    int seen = 0;
    unsigned result_end = 0, error_end = 0;
    for (unsigned j = 0; j < n && seen <= first + 1; ++j) {
        if (!((ends[j / 64] >> (j % 64)) & 1)) continue;
        if (seen == first) result_end = j + 1;
        if (seen == first + 1) error_end = j + 1;
        ++seen;
    }
    if (seen <= first + 1) return;
    const std::uint64_t before_error[2] = {below(error_end), error_end <= 64 ? 0 : below(error_end - 64)};
    if ((c.inner[0] & before_error[0]) | (c.inner[1] & before_error[1])) return;
    shape->len = n;
    shape->chunks = chunks;
    for (int w = 0; w < 2; ++w) {
        shape->valid[w] = valid[w];
        shape->ends[w] = ends[w];
        shape->newline[w] = line_end[w];
        shape->before_error[w] = before_error[w];
    }
    shape->before_result[0] = below(result_end);
    shape->before_result[1] = result_end <= 64 ? 0 : below(result_end - 64);
    shape->result_end = result_end;
    shape->error_end = error_end;
}

inline bool space_at(const std::uint64_t* space, unsigned j) { return (space[j / 64] >> (j % 64)) & 1; }

// The number of a row of the shape that ends at row + end: read from its
// last 11 bytes when they are the whole token, or the token with a '-'
// before them (MCNP's shape); else by the general parsers, from the first
// byte after the last space before it.
__attribute__((always_inline)) inline bool number_ending_at(const char* row, unsigned end,
                                                           const std::uint64_t* space,
                                                           const std::uint64_t* before, double* v) {
    const char* e = row + end;
    if (end >= 13) {
        if (space_at(space, end - 12)) {
            if (mcnp_number(e - 11, v)) return true;
        } else if (e[-12] == '-' && space_at(space, end - 13) && mcnp_number(e - 11, v)) {
            *v = -*v;
            return true;
        }
    }
    const char* start = row + (highest_bit(space[0] & before[0], space[1] & before[1]) + 1);
    return parse_number(start, e, v);
}

// The two numbers of a row of the shape, one after the other.
struct NumbersOneByOne {
    __attribute__((always_inline)) static bool read(const char* row, const RowShape& s, const std::uint64_t* space,
                                                    double* out) {
        return number_ending_at(row, s.result_end, space, s.before_result, &out[0]) &&
               number_ending_at(row, s.error_end, space, s.before_error, &out[1]);
    }
};

// The loop of rows_of_shape for a kernel set and rows of `Chunks` chunks:
// Classes::get<Chunks>(p, out) classifies the chunks at p, inline (p[-1]
// is readable: the row is never the first one scanned, which gave the
// shape), and Classes::Numbers::read reads the two numbers.
template <class Classes, unsigned Chunks>
inline std::size_t read_rows(const RowShape& s, const char** at, const char* e, double* out, std::size_t max) {
    const char* row = *at;
    std::size_t n = 0;
    while (n < max && static_cast<std::size_t>(e - row) >= Chunks * kRowChunk) {
        RowClasses c;
        Classes::template get<Chunks>(row, &c);
        const std::uint64_t space[2] = {c.space[0] & s.valid[0], c.space[1] & s.valid[1]};
        std::uint64_t ends[2];
        token_ends(space, ends);
        const std::uint64_t differ = ((c.newline[0] & s.valid[0]) ^ s.newline[0]) |
                                     ((c.newline[1] & s.valid[1]) ^ s.newline[1]) |
                                     ((ends[0] & s.valid[0]) ^ s.ends[0]) | ((ends[1] & s.valid[1]) ^ s.ends[1]) |
                                     (c.inner[0] & s.before_error[0]) | (c.inner[1] & s.before_error[1]);
        if (differ) break;
        if (!Classes::Numbers::read(row, s, space, &out[2 * n])) break;
        ++n;
        row += s.len;
    }
    *at = row;
    return n;
}

// The loop of lines_of_length (see above) for a kernel set:
// Classes::lines<Chunks>(p, out) classifies white space and line ends.
template <class Classes, unsigned Chunks>
inline std::size_t pass_lines(unsigned len, const char** at, const char* e, std::size_t max) {
    const std::uint64_t valid[2] = {below(len), len <= 64 ? 0 : below(len - 64)};
    const unsigned last = len - 1;
    const std::uint64_t line_end[2] = {last < 64 ? std::uint64_t(1) << last : 0,
                                       last < 64 ? 0 : std::uint64_t(1) << (last - 64)};
    const char* row = *at;
    std::size_t n = 0;
    while (n < max && static_cast<std::size_t>(e - row) >= Chunks * kRowChunk) {
        RowClasses c;
        Classes::template lines<Chunks>(row, &c);
        const bool same = ((c.newline[0] & valid[0]) ^ line_end[0]) == 0 &&
                          ((c.newline[1] & valid[1]) ^ line_end[1]) == 0;
        if (!same || ((~c.space[0] & valid[0]) | (~c.space[1] & valid[1])) == 0) break;
        ++n;
        row += len;
    }
    *at = row;
    return n;
}

template <class Classes>
inline std::size_t lines_of_length(unsigned len, const char** at, const char* e, std::size_t max) {
    switch (chunks_for(len)) {
    case 1:
        return pass_lines<Classes, 1>(len, at, e, max);
    case 2:
        return pass_lines<Classes, 2>(len, at, e, max);
    case 3:
        return pass_lines<Classes, 3>(len, at, e, max);
    default:
        return pass_lines<Classes, 4>(len, at, e, max);
    }
}

template <class Classes>
inline std::size_t read_rows_of_shape(const RowShape& s, const char** at, const char* e, double* out,
                                      std::size_t max) {
    switch (s.chunks) {
    case 1:
        return read_rows<Classes, 1>(s, at, e, out, max);
    case 2:
        return read_rows<Classes, 2>(s, at, e, out, max);
    case 3:
        return read_rows<Classes, 3>(s, at, e, out, max);
    default:
        return read_rows<Classes, 4>(s, at, e, out, max);
    }
}

}  // namespace

}  // namespace core
}  // namespace meshtal

#endif
