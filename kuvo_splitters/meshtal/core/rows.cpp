#include "rows.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "classify.h"
#include "decimal.h"
#include "exponent_shape.h"
#include "row_shapes.h"
#include "simd_classes.h"
#include "spaces.h"

namespace meshtal {
namespace core {

namespace {

// The masks a row needs, derived from the byte classes of one block.
struct BlockBits {
    std::uint64_t start;       // first byte of a token
    std::uint64_t newline;     // '\n'
    std::uint64_t stop;        // white space, or past the end of the data: where a token ends
    std::uint64_t inner_sign;  // a sign right after a digit
};

// Walks the bit masks of consecutive 64-byte blocks from b on, forward only.
// Two blocks are kept, so that the 64 bytes from any position in the first
// can be looked at as one window.
class BlockCursor {
public:
    BlockCursor(const Kernels& k, const char* b, const char* e) : k_(k), base_(b), end_(e) {
        load(base_, &cur_);
        load(base_ + 64, &next_);
    }

    // Goes to the start of a line that lies before the current block (after
    // a look ahead that moved on) or beyond the next one (after rows read by
    // their shape): its masks are made anew.
    void at_line(const char* row) {
        if (row >= base_ && row - base_ < 128) return;
        base_ = row;
        space_carry_ = 1;
        digit_carry_ = 0;
        load(base_, &cur_);
        load(base_ + 64, &next_);
    }

    // The 64-bit window of masks from q on (q in the current block or the
    // next; the cursor moves forward as needed).
    void window(const char* q, BlockBits* w) {
        while (q - base_ >= 64) {
            if (!advance()) {  // q is past the data: an empty window
                *w = BlockBits{0, 0, ~std::uint64_t(0), 0};
                return;
            }
        }
        const unsigned off = static_cast<unsigned>(q - base_);
        if (off == 0) {
            *w = cur_;
            return;
        }
        const unsigned back = 64 - off;
        w->start = (cur_.start >> off) | (next_.start << back);
        w->newline = (cur_.newline >> off) | (next_.newline << back);
        w->stop = (cur_.stop >> off) | (next_.stop << back);
        w->inner_sign = (cur_.inner_sign >> off) | (next_.inner_sign << back);
    }

    // The first token start or line end at or after q; null when there is
    // none before the end of the data.
    const char* next_start_or_newline(const char* q) {
        for (;;) {
            while (q - base_ >= 64) {
                if (!advance()) return nullptr;
            }
            const unsigned off = static_cast<unsigned>(q - base_);
            const std::uint64_t m = (cur_.start | cur_.newline) & (~std::uint64_t(0) << off);
            if (m) return base_ + __builtin_ctzll(m);
            q = base_ + 64;
        }
    }

    const char* next_newline(const char* q) {
        for (;;) {
            while (q - base_ >= 64) {
                if (!advance()) return nullptr;
            }
            const unsigned off = static_cast<unsigned>(q - base_);
            const std::uint64_t m = cur_.newline & (~std::uint64_t(0) << off);
            if (m) return base_ + __builtin_ctzll(m);
            q = base_ + 64;
        }
    }

    // The end of the token that starts at s (the end of the data at the
    // latest); sets *inner when the token holds a sign right after a digit.
    const char* token_end(const char* s, bool* inner) {
        const char* q = s;
        for (;;) {
            while (q - base_ >= 64) {
                if (!advance()) return end_;
            }
            const unsigned off = static_cast<unsigned>(q - base_);
            const std::uint64_t from = ~std::uint64_t(0) << off;
            const std::uint64_t m = cur_.stop & from;
            if (m) {
                const int at = __builtin_ctzll(m);
                if (cur_.inner_sign & from & ((std::uint64_t(1) << at) - 1)) *inner = true;
                return base_ + at;
            }
            if (cur_.inner_sign & from) *inner = true;
            q = base_ + 64;
        }
    }

private:
    bool advance() {
        if (end_ - base_ <= 64) return false;
        base_ += 64;
        cur_ = next_;
        load(base_ + 64, &next_);
        return true;
    }

    // The block at p, which follows the one loaded before it.
    void load(const char* p, BlockBits* out) {
        ByteMasks m;
        const std::ptrdiff_t n = end_ - p;
        std::uint64_t valid = ~std::uint64_t(0);
        if (n >= 64) {
            k_.classify(p, &m);
        } else if (n > 0) {
            classify_partial(k_, p, static_cast<std::size_t>(n), &m);
            valid = (std::uint64_t(1) << n) - 1;
        } else {
            m = ByteMasks{0, 0, 0, 0};
            valid = 0;
        }
        out->start = ~m.space & ((m.space << 1) | space_carry_) & valid;
        out->newline = m.newline & valid;
        out->stop = m.space | ~valid;
        out->inner_sign = m.sign & ((m.digit << 1) | digit_carry_) & valid;
        space_carry_ = m.space >> 63;
        digit_carry_ = m.digit >> 63;
    }

    const Kernels& k_;
    const char* base_;
    const char* end_;
    BlockBits cur_, next_;
    std::uint64_t space_carry_ = 1;  // b is the start of a line
    std::uint64_t digit_carry_ = 0;
};

// What one row is to the scanner: a row read (its numbers parsed), or the
// reason to stop before it.
enum class Row { kRead, kBlank, kMore, kSlow };

// The general walk over a row: any length, blocks crossed as needed.
Row walk_row(BlockCursor& cursor, const char* row, int first, const char** next_row, double* v) {
    cursor.at_line(row);
    const int wanted = first + 2;
    const char* q = row;
    const char* number[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
    bool inner = false;
    int k = 0;
    for (; k < wanted; ++k) {
        const char* s = cursor.next_start_or_newline(q);
        if (!s) return Row::kMore;
        if (*s == '\n') {
            if (k == 0) {
                *next_row = s + 1;
                return Row::kBlank;
            }
            break;
        }
        const char* t = cursor.token_end(s, &inner);
        if (k >= first) {
            number[k - first][0] = s;
            number[k - first][1] = t;
        }
        q = t;
    }
    if (k < wanted) return Row::kSlow;  // the line ended early
    const char* nl = cursor.next_newline(q);
    if (!nl) return Row::kMore;
    if (inner || !parse_number(number[0][0], number[0][1], &v[0]) || !parse_number(number[1][0], number[1][1], &v[1]))
        return Row::kSlow;
    *next_row = nl + 1;
    return Row::kRead;
}

// One row: the usual one from 64-byte windows, bit tricks only (the window
// at the row's start, and when the error runs past it, a second one at the
// result); anything else by the general walk.
inline Row one_row(BlockCursor& cursor, const char* row, int first, const char** next_row, double* v) {
    cursor.at_line(row);
    BlockBits w;
    cursor.window(row, &w);
    unsigned nl = w.newline ? static_cast<unsigned>(__builtin_ctzll(w.newline)) : 64;
    std::uint64_t starts = w.start & below(nl);
    for (int k = 0; k < first; ++k) starts &= starts - 1;  // stays 0 once 0
    if (!starts) return walk_row(cursor, row, first, next_row, v);
    const unsigned a = static_cast<unsigned>(__builtin_ctzll(starts));
    starts &= starts - 1;
    const char* result = row + a;
    bool inner = (w.inner_sign & below(a)) != 0;
    if (!starts || !(w.stop & ~below(static_cast<unsigned>(__builtin_ctzll(starts))))) {
        // The error (or its end) lies beyond the first window.
        cursor.window(result, &w);
        nl = w.newline ? static_cast<unsigned>(__builtin_ctzll(w.newline)) : 64;
        starts = w.start & below(nl) & ~std::uint64_t(1);
        if (!starts || !(w.stop & ~below(static_cast<unsigned>(__builtin_ctzll(starts)))))
            return walk_row(cursor, row, first, next_row, v);
        row = result;
    }
    const unsigned ra = static_cast<unsigned>(result - row);
    const unsigned b = static_cast<unsigned>(__builtin_ctzll(starts));
    const unsigned ea = static_cast<unsigned>(__builtin_ctzll(w.stop & ~below(ra)));
    const unsigned eb = static_cast<unsigned>(__builtin_ctzll(w.stop & ~below(b)));
    const char* line_end = nl < 64 ? row + nl : cursor.next_newline(row + 64);
    if (!line_end) return Row::kMore;
    if (inner || (w.inner_sign & below(eb) & ~below(ra)) || !parse_number(result, row + ea, &v[0]) ||
        !parse_number(row + b, row + eb, &v[1]))
        return Row::kSlow;
    *next_row = line_end + 1;
    return Row::kRead;
}

#if MESHTAL_X86
// The shape loops with the SSE2 classes (every x86-64 has them); AVX2's are
// in rows_avx2.cpp.
struct BaselineClasses {
    using Numbers = NumbersOneByOne;
    template <unsigned chunks>
    __attribute__((always_inline)) static void get(const char* p, RowClasses* out) {
        *out = RowClasses{{0, 0}, {0, 0}, {0, 0}};
#pragma GCC unroll 8
        for (unsigned k = 0; k < 2 * chunks; ++k) {
            std::uint64_t sp, nl, in;
            row_classes16_sse2(p + 16 * k, &sp, &nl, &in);
            const unsigned w = k / 4, shift = 16 * (k % 4);
            out->space[w] |= sp << shift;
            out->newline[w] |= nl << shift;
            out->inner[w] |= in << shift;
        }
    }
    template <unsigned chunks>
    __attribute__((always_inline)) static void lines(const char* p, RowClasses* out) {
        *out = RowClasses{{0, 0}, {0, 0}, {0, 0}};
#pragma GCC unroll 8
        for (unsigned k = 0; k < 2 * chunks; ++k) {
            std::uint64_t sp, nl;
            line_classes16_sse2(p + 16 * k, &sp, &nl);
            out->space[k / 4] |= sp << (16 * (k % 4));
            out->newline[k / 4] |= nl << (16 * (k % 4));
        }
    }
};
#endif

// Rows of the shape from *row on (see row_shapes.h), by the kernel set in
// use. The portable set reads no row by its shape (the callers ask only the
// others); it gets none.
std::size_t rows_of_shape(const Kernels& k, const RowShape& shape, const char** row, const char* e, double* out,
                          std::size_t max) {
#if MESHTAL_X86
    if (k.backend == Backend::kAvx2) return rows_of_shape_avx2(shape, row, e, out, max);
    if (k.backend == Backend::kSse2) return read_rows_of_shape<BaselineClasses>(shape, row, e, out, max);
#endif
    (void)k, (void)shape, (void)row, (void)e, (void)out, (void)max;
    return 0;
}

// Lines of one length, passed over by their classes, likewise.
std::size_t lines_of_length(const Kernels& k, unsigned len, const char** row, const char* e, std::size_t max) {
#if MESHTAL_X86
    if (k.backend == Backend::kAvx2) return lines_of_length_avx2(len, row, e, max);
    if (k.backend == Backend::kSse2) return lines_of_length<BaselineClasses>(len, row, e, max);
#endif
    (void)k, (void)len, (void)row, (void)e, (void)max;
    return 0;
}

}  // namespace

namespace {

// The tokens of the row [row, next).
std::size_t tokens_of_row(const char* row, const char* next) {
    std::size_t count = 0;
    bool in_token = false;
    for (const char* p = row; p < next; ++p) {
        const bool space = is_space(*p);
        if (!space && !in_token) ++count;
        in_token = !space;
    }
    return count;
}

}  // namespace

RowScan scan_value_rows(const char* b, const char* e, int first, double* out, std::size_t max_rows,
                        std::size_t fields) {
    RowScan scan{0, 0, b, RowStop::kFull};
    if (b >= e) {
        scan.why = RowStop::kMore;
        return scan;
    }
    const Kernels& k = kernels();
    BlockCursor cursor(k, b, e);
    RowShape shape{};
    // The portable kernel set classifies a byte at a time: for it the
    // general walk, whose blocks are classified once, is the faster.
    const bool by_shape = k.backend != Backend::kPortable;
    const char* row = b;
    while (scan.rows < max_rows) {
        if (shape.len) {
            const std::size_t n = rows_of_shape(k, shape, &row, e, out + 2 * scan.rows, max_rows - scan.rows);
            scan.rows += n;
            scan.lines += n;
            if (row == e) {
                scan.stop = row;
                scan.why = scan.rows == max_rows ? RowStop::kFull : RowStop::kMore;
                return scan;
            }
            if (scan.rows == max_rows) break;
        }
        const char* next = row;
        switch (one_row(cursor, row, first, &next, out + 2 * scan.rows)) {
        case Row::kRead:
            if (fields && tokens_of_row(row, next) != fields) {
                scan.stop = row;
                scan.why = RowStop::kSlow;
                return scan;
            }
            if (by_shape) take_shape(k, row, next, e, first, &shape);
            scan.rows += 1;
            scan.lines += 1;
            row = next;
            if (row == e) {
                scan.stop = row;
                scan.why = scan.rows == max_rows ? RowStop::kFull : RowStop::kMore;
                return scan;
            }
            break;
        case Row::kBlank:
            scan.lines += 1;
            scan.stop = next;
            scan.why = RowStop::kBlank;
            return scan;
        case Row::kMore:
            scan.stop = row;
            scan.why = RowStop::kMore;
            return scan;
        case Row::kSlow:
            scan.stop = row;
            scan.why = RowStop::kSlow;
            return scan;
        }
    }
    scan.stop = row;
    return scan;
}

namespace {

// The first byte of [p, nl) that is no white space, or nl; the SSE2 way looks
// at 16 bytes at once (a row's leading spaces fit), when 16 can be read.
template <bool kSse2>
inline const char* first_non_space(const char* p, const char* nl, const char* e) {
#if defined(__SSE2__)
    if (kSse2 && e - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')),
                                  _mm_cmpeq_epi8(_mm_min_epu8(_mm_sub_epi8(x, _mm_set1_epi8(0x09)), _mm_set1_epi8(4)),
                                                 _mm_sub_epi8(x, _mm_set1_epi8(0x09))));
        if (kUnicodeSpaces)
            sp = _mm_or_si128(sp, _mm_cmpeq_epi8(_mm_min_epu8(_mm_sub_epi8(x, _mm_set1_epi8(0x1c)), _mm_set1_epi8(3)),
                                                 _mm_sub_epi8(x, _mm_set1_epi8(0x1c))));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(sp)) & 0xFFFF;
        if (other) {
            const char* q = p + __builtin_ctz(other);
            return q < nl ? q : nl;
        }
        p += 16;
        if (p >= nl) return nl;
    }
#endif
    (void)e;
    while (p < nl && is_space(*p)) ++p;
    return p;
}

// MCNP's rows have one length: after a line of up to 128 bytes, the lines
// of its length are passed over by their classes, 16 or 32 bytes a step,
// until one is not (another length, or blank); that one is looked at by
// memchr. The portable kernel set takes every line by memchr.
template <bool kSse2>
RowScan skip_lines(const Kernels& k, const char* b, const char* e, std::size_t max_lines) {
    RowScan scan{0, 0, b, RowStop::kFull};
    const char* p = b;
    unsigned len = 0;  // of the last line passed over; 0: none to follow
    while (scan.lines < max_lines) {
        if (kSse2 && len) {
            scan.lines += lines_of_length(k, len, &p, e, max_lines - scan.lines);
            if (scan.lines == max_lines) break;
        }
        const char* nl = p < e ? static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p))) : nullptr;
        if (!nl) {
            scan.why = RowStop::kMore;
            break;
        }
        const bool blank = first_non_space<kSse2>(p, nl, e) == nl;
        scan.lines += 1;
        const std::size_t n = static_cast<std::size_t>(nl + 1 - p);
        len = n <= kMaxRowChunks * kRowChunk ? static_cast<unsigned>(n) : 0;
        p = nl + 1;
        if (blank) {
            scan.why = RowStop::kBlank;
            break;
        }
    }
    scan.stop = p;
    return scan;
}

}  // namespace

RowScan skip_to_blank_line(const char* b, const char* e, std::size_t max_lines) {
    // SSE2 is there on every x86-64; the portable kernel set keeps to bytes.
    const Kernels& k = kernels();
    return k.backend == Backend::kPortable ? skip_lines<false>(k, b, e, max_lines)
                                           : skip_lines<true>(k, b, e, max_lines);
}

}  // namespace core
}  // namespace meshtal
