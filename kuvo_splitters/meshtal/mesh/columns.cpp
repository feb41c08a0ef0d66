// The column layouts, read in windows of the file: a window ends at a line
// end; with several threads it is cut at line ends into one piece per
// thread, the lines of each piece are counted, and then every piece is
// parsed into its own rows of the arrays. The first failing row in file
// order is reported, with its line number (row r of a block is line
// values_line + r).
#include "columns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../core/glued.h"
#include <emmintrin.h>

#include "labels.h"
#include "numbers.h"

namespace meshtal {
namespace mesh {

using lines::Range;

namespace {

// A share of a round: small enough for the cache when one thread reads
// alone, larger with several so that they meet at fewer barriers.
constexpr std::size_t kShareAlone = std::size_t(4) << 20;
constexpr std::size_t kShareParallel = std::size_t(1) << 20;
// Shares per thread in a round: threads take them as they come free, so a
// thread the system holds back delays the round by a small share only.
constexpr std::size_t kSharesPerThread = 4;
// The most of the file one round maps (resident until the next round).
constexpr std::size_t kRoundBytes = std::size_t(16) << 20;
constexpr std::size_t kMaxWindow = std::size_t(256) << 20;
constexpr std::size_t kMinPiece = 128 * 1024;
constexpr std::size_t kMapMargin = 64 * 1024;  // past a mapped share, to find its last line end
constexpr std::size_t kSlack = 64;  // readable bytes past the data (scan_row reads 16 at a time)

using core::glued_number_split;

struct Piece {
    const char* begin = nullptr;
    const char* end = nullptr;
    std::size_t lines = 0;
    std::size_t first_row = 0;
    std::size_t max_rows = 0;
    // results
    std::size_t rows_done = 0;
    const char* stop = nullptr;  // after the last row parsed
    bool failed = false;
    std::size_t fail_row = 0;
    std::string fail_text;
    std::string fail_what;
    std::string fail_message;  // a row whose labels name another place
};

std::size_t lines_in(const char* b, const char* e) {
    std::size_t n = lines::count_newlines(b, e);
    if (e > b && e[-1] != '\n') ++n;
    return n;
}

// MCNP writes every row of a block in one format: its words end in the same
// columns whatever their signs and digits. After a row read by the fast
// path below, the rows of its shape (the same length, line end and word
// ends, blanks parting the words) are read by it: their numbers end where
// the shape's do and start after the last blank before that.
class RowShape {
public:
    // Takes the shape of the row [p, next) (its '\n' at next - 1, no '\r'),
    // whose words were counted and found by the fast path; none when it is
    // too long or too close to the end.
    void take(const char* p, const char* next, const char* end, std::size_t columns, std::size_t k) {
        len_ = 0;
        const std::size_t n = static_cast<std::size_t>(next - p);
        if (n > kMaxLen || columns < k + 2) return;
        const unsigned blocks = static_cast<unsigned>((n + 15) / 16);
        if (static_cast<std::size_t>(end - p) < 16 * blocks) return;
        std::uint64_t blank[2], ends[2], nl[2];
        masks(p, static_cast<unsigned>(n), blocks, blank, ends, nl);
        unsigned seen = 0, found = 0;
        for (unsigned j = 0; j < n; ++j) {
            if (!((ends[j / 64] >> (j % 64)) & 1)) continue;
            if (seen >= k && found < 3) word_end_[found++] = j + 1;
            if (seen < k && seen < TallyBlock::kLabelColumns) label_end_[seen] = j + 1;
            ++seen;
        }
        if (seen != columns) return;
        for (int w = 0; w < 2; ++w) {
            ends_[w] = ends[w];
            newline_[w] = nl[w];
        }
        blocks_ = blocks;
        len_ = static_cast<unsigned>(n);
    }

    // The numbers of the row at p when it has the shape: `count` of them
    // (the result, the error, the volume); false leaves the row to the
    // fast path.
    bool read(const char* p, const char* end, unsigned count, double* v) const {
        if (!len_ || static_cast<std::size_t>(end - p) < 16 * blocks_) return false;
        std::uint64_t blank[2], ends[2], nl[2];
        masks(p, len_, blocks_, blank, ends, nl);
        if (((ends[0] ^ ends_[0]) | (ends[1] ^ ends_[1]) | (nl[0] ^ newline_[0]) | (nl[1] ^ newline_[1])) != 0)
            return false;
        for (unsigned w = 0; w < count; ++w)
            if (!number_ending_at(p, blank, word_end_[w], v[w])) return false;
        return true;
    }

    unsigned length() const { return len_; }
    // Label field c of a row of the shape: from the end of the word before
    // it (or the line start) to the end of its word.
    unsigned label_begin(std::size_t c) const { return c ? label_end_[c - 1] : 0; }
    unsigned label_end(std::size_t c) const { return label_end_[c]; }

private:
    static constexpr std::size_t kMaxLen = 128;

    // The blanks, word ends and line ends of the n bytes at p.
    static void masks(const char* p, unsigned n, unsigned blocks, std::uint64_t* blank, std::uint64_t* ends,
                      std::uint64_t* nl) {
        lines::blank_masks(p, blocks, blank, nl);
        const std::uint64_t valid[2] = {n >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1,
                                        n <= 64 ? 0 : n >= 128 ? ~std::uint64_t(0) : (std::uint64_t(1) << (n - 64)) - 1};
        // A word ends where a blank or the line end follows.
        const std::uint64_t s0 = (blank[0] | nl[0]) & valid[0], s1 = (blank[1] | nl[1]) & valid[1];
        ends[0] = ~s0 & ((s0 >> 1) | (s1 << 63)) & valid[0];
        ends[1] = ~s1 & (s1 >> 1) & valid[1];
        nl[0] &= valid[0];
        nl[1] &= valid[1];
    }

    static bool blank_at(const std::uint64_t* blank, unsigned j) { return (blank[j / 64] >> (j % 64)) & 1; }

    // The word that ends at p + e (blank: the blanks of the row at p):
    // MCNP's shape from its last 11 bytes when the word is those, or those
    // and a '-'; else the word from after the last blank before it.
    static bool number_ending_at(const char* p, const std::uint64_t* blank, unsigned e, double& v) {
        if (e >= 13) {
            if (blank_at(blank, e - 12)) {
                if (core::mcnp_number(p + e - 11, &v)) return true;
            } else if (p[e - 12] == '-' && blank_at(blank, e - 13) && core::mcnp_number(p + e - 11, &v)) {
                v = -v;
                return true;
            }
        }
        unsigned b = e;
        while (b > 0 && !blank_at(blank, b - 1)) --b;
        return parse_value(p + b, p + e, &v);
    }

    unsigned len_ = 0, blocks_ = 0;
    std::uint64_t ends_[2] = {0, 0}, newline_[2] = {0, 0};
    unsigned word_end_[3] = {0, 0, 0};
    unsigned label_end_[TallyBlock::kLabelColumns] = {0};
};

// The label check of a piece's rows (see labels.h). Rows read by the fast
// path are checked in batches after their values, in a loop of their own:
// they are contiguous and of the shape's length, and a loop without the
// numbers' divisions runs them at a fraction of the parse's cost.
class RowChecker {
public:
    RowChecker(const RowLabels& labels, LearnedLabels& learned, std::size_t first_row)
        : labels_(labels), learned_(learned) {
        count_ = labels.count;
        for (std::size_t c = 0; c < count_; ++c) {
            slot_[c] = labels.column[c].slot;
            table_[c] = learned_.table(c);
        }
        inner_ = count_ ? count_ - 1 : 0;
        inner_last_ = count_ > 0;
        for (std::size_t c = 0; c + 1 < count_; ++c) inner_last_ = inner_last_ && slot_[c] < slot_[inner_];
        place_.start(labels, first_row);
    }

    bool active() const { return count_ > 0; }
    const std::size_t* place() const { return place_.at; }

    // The label fields' places in rows of a new shape.
    void shape(const RowShape& shape) {
        for (std::size_t c = 0; c < count_; ++c) {
            begin_[c] = shape.label_begin(c);
            len_[c] = shape.label_end(c) - begin_[c];
        }
        run_checked_ = false;
    }

    // The `rows` rows of `length` bytes from `p`, of the last shape given:
    // the number checked (fewer: the next one names another place). Within
    // a run of rows that differ only in the innermost label column (z, say),
    // the outer fields are the bytes of the run's first row, checked in
    // full: later rows compare those bytes (up to 32, four masked 8-byte
    // words) and their inner field alone. The loop keeps all it needs in
    // locals: the place's stores would otherwise reload them every row.
    std::size_t check_rows(const char* p, std::size_t rows, unsigned length) {
        const int inner_slot = slot_[inner_];
        const LearnedLabels::Field* inner_table = table_[inner_];
        const unsigned inner_begin = begin_[inner_], inner_len = len_[inner_];
        const unsigned outer_len = begin_[inner_];
        // Runs: the inner column's axis is the innermost that moves.
        bool runs = inner_last_ && outer_len <= 32;
        for (int a = inner_slot + 1; a < 5; ++a) runs = runs && labels_.dims[a] == 1;
        std::size_t at[5], dims[5];
        for (int a = 0; a < 5; ++a) at[a] = place_.at[a], dims[a] = labels_.dims[a];
        auto step = [&]() {
            int moved = 4;
            while (moved > 0 && ++at[moved] == dims[moved]) at[moved--] = 0;
            if (moved == 0) ++at[0];
        };
        std::size_t r = 0;
        while (r < rows) {
            // The run's first row (or one that failed the quick test): every field.
            for (std::size_t c = 0; c < count_; ++c) {
                const char* f = p + begin_[c];
                if (!LearnedLabels::same_bytes(table_[c][at[slot_[c]]], f, len_[c]) &&
                    !learned_.learn(c, at[slot_[c]], f, len_[c])) {
                    for (std::size_t k = 0; k < count_; ++k) fields_[k] = Range{p + begin_[k], p + begin_[k] + len_[k]};
                    for (int a = 0; a < 5; ++a) place_.at[a] = at[a];
                    return r;
                }
            }
            const char* first = p;
            step();
            ++r;
            p += length;
            if (!runs) continue;
            // The rest of the run: the first row's outer bytes, the inner field learned.
            std::size_t n = std::min<std::size_t>(rows - r, dims[inner_slot] - at[inner_slot]);
            if (at[inner_slot] == 0) n = 0;  // the place left the run
            std::size_t zi = at[inner_slot];
            std::size_t q = 0;
            if (outer_len >= 16) {
                const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
                const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + outer_len - 16));
                for (; q < n; ++q, p += length, ++zi) {
                    const __m128i a0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), o0);
                    const __m128i a1 =
                        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + outer_len - 16)), o1);
                    if (_mm_movemask_epi8(_mm_and_si128(a0, a1)) != 0xFFFF ||
                        !LearnedLabels::same_bytes(inner_table[zi], p + inner_begin, inner_len))
                        break;
                }
            } else {
                std::uint64_t mask = outer_len >= 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * outer_len)) - 1;
                const unsigned off1 = outer_len >= 8 ? outer_len - 8 : 0;
                const std::uint64_t o0 = LearnedLabels::load8(first) & mask, o1 = LearnedLabels::load8(first + off1) & mask;
                for (; q < n; ++q, p += length, ++zi) {
                    const std::uint64_t d = ((LearnedLabels::load8(p) ^ o0) | (LearnedLabels::load8(p + off1) ^ o1)) & mask;
                    if (d || !LearnedLabels::same_bytes(inner_table[zi], p + inner_begin, inner_len)) break;
                }
            }
            r += q;
            at[inner_slot] = zi;
            if (zi == dims[inner_slot]) {
                at[inner_slot] = dims[inner_slot] - 1;
                step();
            }
        }
        for (int a = 0; a < 5; ++a) place_.at[a] = at[a];
        return r;
    }

    // One row of another shape, its words in `words` (columns of them).
    bool check_words(const char* p, const Range* words) {
        run_checked_ = false;
        for (std::size_t c = 0; c < count_; ++c) fields_[c] = Range{c ? words[c - 1].end : p, words[c].end};
        for (std::size_t c = 0; c < count_; ++c)
            if (!learned_.check(c, place_.at, fields_[c].begin, fields_[c].size())) return false;
        place_.next(labels_);
        return true;
    }

    // What the failing row says against its place.
    std::string mismatch() const { return label_mismatch(labels_, fields_, place_.at); }

private:
    const RowLabels& labels_;
    LearnedLabels& learned_;
    Place place_;
    std::size_t count_ = 0, inner_ = 0;
    bool inner_last_ = false, run_checked_ = false;
    int slot_[TallyBlock::kLabelColumns] = {0};
    const LearnedLabels::Field* table_[TallyBlock::kLabelColumns] = {nullptr};
    unsigned begin_[TallyBlock::kLabelColumns] = {0}, len_[TallyBlock::kLabelColumns] = {0};
    std::uint64_t outer_[4] = {0, 0, 0, 0};
    Range fields_[TallyBlock::kLabelColumns];
};

constexpr std::size_t kCheckBatch = 256;

void parse_piece(const TallyBlock& block, const RowLabels& labels, LearnedLabels& learned, const ColumnTargets& t,
                 Piece& piece, Poll& poll) {
    const char* p = piece.begin;
    const std::size_t columns = block.columns;
    const std::size_t k = block.result_column;
    const std::size_t cells = block.cells();
    std::vector<Range> word_store(columns + 1), all_store(columns + 1);
    Range* words = word_store.data();
    Range* all = all_store.data();
    std::size_t row = piece.first_row;
    const std::size_t last = piece.first_row + piece.max_rows;
    RowShape shape;
    RowChecker checker(labels, learned, row);
    const bool checking = checker.active();
    // The rows read by the fast path, not yet checked: [batch_row, row)
    // from `batch`, of the shape's length; checked every kCheckBatch rows
    // (the test shares the branch of the look for Ctrl-C) and before any
    // other row.
    const char* batch = p;
    std::size_t batch_row = row;
    auto mislabelled = [&](std::size_t at) {
        piece.failed = true;
        piece.fail_row = at;
        piece.fail_message = checker.mismatch();
    };
    // Checks the batch; false (the piece failed there) when a row names another place.
    auto check_batch = [&]() {
        const std::size_t rows = row - batch_row;
        if (rows && checking) {
            const std::size_t good = checker.check_rows(batch, rows, shape.length());
            if (good < rows) {
                row = batch_row + good;
                p = batch + good * shape.length();
                mislabelled(row);
                return false;
            }
        }
        batch = p;
        batch_row = row;
        return true;
    };
    static_assert((kPollRows % kCheckBatch) == 0, "the look for Ctrl-C falls on a batch's end");
    while (row < last && p < piece.end) {
        if (shape.length()) {
            const bool want_volume = t.volume && row < cells;
            double v[3];
            if (shape.read(p, piece.end, want_volume ? 3 : 2, v)) {
                t.result[row] = v[0];
                t.error[row] = v[1];
                if (want_volume) t.volume[row] = v[2];
                ++row;
                p += shape.length();
                if ((row & (kCheckBatch - 1)) == 0) {
                    if (!check_batch()) break;
                    if ((row & (kPollRows - 1)) == 0 && poll.should_stop()) break;
                }
                continue;
            }
        }
        if (!check_batch()) break;
        const char* line_end;
        const std::size_t blank_words = lines::scan_row(p, piece.end, &line_end);
        const char* next = line_end < piece.end ? line_end + 1 : piece.end;
        double v[3];
        const bool want_volume = t.volume && row < cells;
        // The fast path: blank-separated words, the numbers at the end of the row.
        bool ok = false;
        const char* content = line_end > p && line_end[-1] == '\r' ? line_end - 1 : line_end;
        if ((content == line_end ? blank_words : lines::count_blank_separated(p, content)) == columns &&
            lines::last_words(p, content, words, columns - k)) {
            ok = parse_two_values(words[0].begin, words[0].end, words[1].begin, words[1].end, &v[0], &v[1]) &&
                 (!want_volume || parse_value(words[2].begin, words[2].end, &v[2]));
            if (ok && content == line_end && line_end < piece.end) {
                shape.take(p, next, piece.end, columns, k);
                checker.shape(shape);
            }
        }
        if (!ok) {
            ok = row_words(p, line_end, columns, words);
            if (ok) {
                ok = parse_number(words[k].begin, words[k].end, &v[0]) &&
                     parse_number(words[k + 1].begin, words[k + 1].end, &v[1]) &&
                     (!want_volume || parse_number(words[k + 2].begin, words[k + 2].end, &v[2]));
                if (!ok) piece.fail_what = "numbers in the Result and Rel Error columns";
            } else {
                piece.fail_what = "a value row of " + std::to_string(columns) + " columns";
            }
        }
        if (!ok) {
            piece.failed = true;
            piece.fail_row = row;
            Range s = lines::strip(p, line_end);
            piece.fail_text.assign(s.begin, std::min<std::size_t>(s.size(), 60));
            break;
        }
        if (checking) {
            // The label fields: from the end of the word before each (the
            // line start for the first) to the end of its word.
            if (!row_words(p, content, columns, all)) {
                piece.failed = true;
                piece.fail_row = row;
                piece.fail_what = "a value row of " + std::to_string(columns) + " columns";
                Range s = lines::strip(p, line_end);
                piece.fail_text.assign(s.begin, std::min<std::size_t>(s.size(), 60));
                break;
            }
            if (!checker.check_words(p, all)) {
                mislabelled(row);
                break;
            }
        }
        t.result[row] = v[0];
        t.error[row] = v[1];
        if (want_volume) t.volume[row] = v[2];
        ++row;
        p = next;
        batch = p;
        batch_row = row;
        if ((row & (kPollRows - 1)) == 0 && poll.should_stop()) break;
    }
    if (!piece.failed) check_batch();
    piece.rows_done = row - piece.first_row;
    piece.stop = p;
}

}  // namespace

bool row_words(const char* b, const char* e, std::size_t columns, Range* out) {
    std::size_t n = lines::split_words(b, e, out, columns);
    if (n == columns) return true;
    if (n > columns) return false;
    // Fewer words than columns: cut the words at the signs that start a new number.
    std::vector<Range> found(out, out + n);
    std::size_t m = 0;
    for (const Range& word : found) {
        const char* wb = word.begin;
        for (const char* s = glued_number_split(wb, word.end); s != word.end; s = glued_number_split(wb, word.end)) {
            if (m == columns) return false;
            out[m++] = Range{wb, s};
            wb = s;
        }
        if (m == columns) return false;
        out[m++] = Range{wb, word.end};
    }
    return m == columns;
}

namespace {

// One thread's share of a round: the file range [nominal, next_nominal)
// moved to line starts, read into the thread's own buffer.
struct Share {
    // The labels this share's pieces learned, kept from round to round (a
    // share is parsed by one thread at a time).
    std::unique_ptr<LearnedLabels> learned;
    std::vector<char> buf;
    const char* base = nullptr;  // file offset base_offset is at base[0]
    std::uint64_t buf_offset = 0;
    Piece piece;
    int err = 0;
};

// The first line start at or after `at` (a line start is the file's start
// or the byte after a '\n'), reading more of the file into buf (which holds
// *len bytes from file offset buf_offset) as far as it needs; the file size
// at the end of the file; -errno on a read error.
long long line_start_at(const FileReader& file, std::uint64_t at, std::vector<char>& buf, std::uint64_t buf_offset,
                        std::size_t* len) {
    if (at == 0) return 0;
    if (at >= file.size()) return static_cast<long long>(file.size());
    std::uint64_t from = at - 1;
    std::size_t margin = 4096;
    for (;;) {
        std::size_t pos = static_cast<std::size_t>(from - buf_offset);
        std::size_t want = pos + margin;
        if (want > *len) {
            if (buf.size() < want + kSlack) buf.resize(want + kSlack);
            long long got = file.read_at(buf_offset + *len, buf.data() + *len, want - *len);
            if (got < 0) return got;
            *len += static_cast<std::size_t>(got);
        }
        const char* b = buf.data() + pos;
        const char* e = buf.data() + *len;
        const void* nl = b < e ? std::memchr(b, '\n', static_cast<std::size_t>(e - b)) : nullptr;
        if (nl) return static_cast<long long>(buf_offset + static_cast<std::uint64_t>(static_cast<const char*>(nl) + 1 - buf.data()));
        if (buf_offset + *len >= file.size()) return static_cast<long long>(file.size());
        if (margin >= kMaxWindow) return -1000000;  // a line longer than any value row
        margin *= 2;
    }
}

// The share taken from the round's mapping instead of read: [lo, hi) of
// the file moved to line starts as above. False when the mapping holds no
// line end after hi before its end (and the file goes on), or when the
// 16-byte reads of scan_row past the share's end would leave the mapping.
bool map_share(const Mapping& map, std::uint64_t from, std::uint64_t to, std::uint64_t size, Share& sh,
               std::uint64_t lo, std::uint64_t hi, std::uint64_t start) {
    if (!map.data() || lo >= to) return false;
    const char* b = map.data();
    const char* e = b + (to - from);
    auto line_start = [&](std::uint64_t at, std::uint64_t* out) {
        if (at == start) {
            *out = at;
            return true;
        }
        if (at >= size) {
            *out = size;
            return true;
        }
        const char* p = b + (at - 1 - from);
        const void* nl = p < e ? std::memchr(p, '\n', static_cast<std::size_t>(e - p)) : nullptr;
        if (nl) {
            *out = from + static_cast<std::uint64_t>(static_cast<const char*>(nl) + 1 - b);
            return true;
        }
        if (to == size) {
            *out = size;
            return true;
        }
        return false;
    };
    std::uint64_t s0, s1;
    if (!line_start(lo, &s0) || !line_start(std::min<std::uint64_t>(hi, size), &s1) ||
        (s1 - from) + 16 > map.readable())
        return false;
    if (s1 < s0) s1 = s0;
    sh.base = b;
    sh.buf_offset = from;
    sh.piece.begin = b + (s0 - from);
    sh.piece.end = b + (s1 - from);
    return true;
}

// The line starting at `offset` is the file's last and has no line end.
bool last_line_without_end(const FileReader& file, std::uint64_t offset) {
    char buf[4096];
    for (std::uint64_t at = offset; at < file.size();) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, file.size() - at));
        if (file.read_at(at, buf, n) != static_cast<long long>(n)) return false;
        if (std::memchr(buf, '\n', n)) return false;
        at += n;
    }
    return true;
}

}  // namespace

namespace {

// The bin that the word [b, e) names in label column c, or SIZE_MAX.
std::size_t bin_named(const LabelColumn& c, const char* b, const char* e) {
    Range w = lines::strip(b, e);
    if (c.total && w.equals("Total")) return c.named;
    if (c.kind == LabelColumn::kList) {
        for (std::size_t i = 0; i < c.named; ++i)
            if (label_names(c, i, w.begin, w.end)) return i;
        return SIZE_MAX;
    }
    double v;
    if (!parse_number(w.begin, w.end, &v)) return SIZE_MAX;
    // The nearest value, then the check of that one.
    const std::vector<double>& values = c.value;
    std::size_t best = SIZE_MAX;
    double distance = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        double d = std::fabs(v - values[i]);
        if (best == SIZE_MAX || d < distance) best = i, distance = d;
    }
    return best != SIZE_MAX && label_names(c, best, w.begin, w.end) ? best : SIZE_MAX;
}

}  // namespace

// A whole block whose rows run through the cells in another order than
// MCNP's (a file made by hand that runs x fastest, say): each row's value
// placed where its labels say. Only a block in which every row names a
// cell and every cell is named once is read so; 0 then (the cursor after
// the block, *rows_read set), else 1 (the caller raises its own error).
int read_by_labels(const FileReader& file, LineCursor& cursor, const TallyBlock& block, const RowLabels& labels,
                   const ColumnTargets& t, std::size_t* rows_read) {
    const std::size_t cells = block.cells();
    const std::size_t total = block.groups() * cells;
    const std::size_t fewest = block.e_total_optional ? total - block.nt * cells : total;
    for (int s = 0; s < 5; ++s) {
        if (labels.dims[s] == 1) continue;
        bool found = false;
        for (std::size_t c = 0; c < labels.count; ++c) found = found || labels.column[c].slot == s;
        if (!found) return 1;
    }
    LineCursor in(file);
    in.seek(block.values_offset, block.values_line);
    std::vector<bool> filled(total, false);
    std::vector<Range> words(block.columns);
    std::size_t rows = 0;
    const std::size_t k = block.result_column;
    LineRef line;
    for (;;) {
        int r = in.peek(line);
        if (r < 0) return 1;
        if (r == 0 || lines::is_blank(line.begin, line.end) || is_tally_number_line(line.begin, line.end)) break;
        if (rows == total || lacks_line_end(file, line)) return 1;
        in.next(line);
        if (!row_words(line.begin, line.end, block.columns, words.data())) return 1;
        std::size_t at[5] = {0, 0, 0, 0, 0};
        for (std::size_t c = 0; c < labels.count; ++c) {
            const std::size_t index = bin_named(labels.column[c], words[c].begin, words[c].end);
            if (index == SIZE_MAX) return 1;
            at[labels.column[c].slot] = index;
        }
        std::size_t flat = 0;
        for (int s = 0; s < 5; ++s) flat = flat * labels.dims[s] + at[s];
        if (filled[flat]) return 1;
        filled[flat] = true;
        double v[3];
        if (!parse_number(words[k].begin, words[k].end, &v[0]) || !parse_number(words[k + 1].begin, words[k + 1].end, &v[1]))
            return 1;
        t.result[flat] = v[0];
        t.error[flat] = v[1];
        if (t.volume && flat < cells) {
            if (!parse_number(words[k + 2].begin, words[k + 2].end, &v[2])) return 1;
            t.volume[flat] = v[2];
        }
        ++rows;
    }
    if (rows != total && rows != fewest) return 1;
    for (std::size_t f = 0; f < rows; ++f)
        if (!filled[f]) return 1;
    *rows_read = rows;
    cursor.seek(in.offset(), in.line_number());
    return 0;
}

int rows_after_block(const FileReader& file, LineCursor& cursor, const TallyBlock& block, std::size_t rows,
                     Failure& failure) {
    (void)file;
    LineRef line;
    int r = cursor.peek(line);
    if (r < 0) {
        failure.io(-r);
        return -1;
    }
    if (r == 0 || lines::is_blank(line.begin, line.end) || is_tally_number_line(line.begin, line.end)) return 0;
    // More rows than the bins give: count them for the message, from a
    // cursor of its own (this one stays at the block's end).
    LineCursor ahead(file);
    ahead.seek(line.offset, line.number);
    std::size_t more = 0;
    for (LineRef l; more < 100000000 && ahead.next(l) == 1; ++more)
        if (lines::is_blank(l.begin, l.end) || is_tally_number_line(l.begin, l.end)) break;
    failure.counted(line.number, "tally " + std::to_string(block.number) + ": " + std::to_string(rows + more) +
                                     " value rows, its bins give " + std::to_string(rows) + " (this line is row " +
                                     std::to_string(rows + 1) + ")");
    return -1;
}

int read_columns(const FileReader& file, LineCursor& cursor, const TallyBlock& block, const ColumnTargets& targets,
                 Runner& runner, Failure& failure, std::size_t* rows_read) {
    std::size_t total = block.groups() * block.cells();
    // Without the Total rows the block ends after the named groups, with a
    // blank line or the next tally (at the end of the file it was cut).
    const std::size_t fewest = block.e_total_optional ? total - block.nt * block.cells() : total;
    const std::size_t threads = runner.threads();
    std::vector<Share> shares(threads == 1 ? 1 : threads * kSharesPerThread);
    std::uint64_t start = block.values_offset;  // a line start
    std::size_t done = 0;
    const std::string tally = "tally " + std::to_string(block.number);
    RowLabels labels;
    make_row_labels(block, labels);
    auto last_line = [&]() { return block.values_line + static_cast<long long>(done) - 1; };
    auto cut_short = [&]() {
        if (done >= 1 && last_word_cut(file, file.size()))
            failure.cut(last_line(), tally + " ends inside row " + std::to_string(done) + " of " + std::to_string(total));
        else
            failure.cut(last_line(), tally + " ends after " + std::to_string(done) + " of " + std::to_string(total) + " rows");
        return -1;
    };
    // The bytes of a row, from the first one: rows of a block are about as
    // wide as each other, which sizes the shares of a small block.
    std::uint64_t row_bytes = 128;
    {
        LineRef first;
        int r = cursor.peek(first);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 1) row_bytes = static_cast<std::uint64_t>(first.end - first.begin) + 2;
    }
    const std::size_t share_cap =
        threads == 1 ? kShareAlone : std::min(kShareParallel, kRoundBytes / (threads * kSharesPerThread));
    Mapping round_map;
    bool ended = false;
    while (done < total && !ended) {
        if (long long settled = file.settle(start)) {  // a streamed input: the size this round sees
            failure.io(static_cast<int>(-settled));
            return -1;
        }
        if (start >= file.size()) return cut_short();
        std::uint64_t left_bytes = std::min<std::uint64_t>(file.size() - start,
                                                           (total - done) * row_bytes + row_bytes / 8 * (total - done) + 4096);
        const std::size_t most = threads == 1 ? 1 : threads * kSharesPerThread;
        std::size_t share_bytes = static_cast<std::size_t>(
            std::min<std::uint64_t>(share_cap, std::max<std::uint64_t>(kMinPiece, left_bytes / most + 1)));
        std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(most, (left_bytes + share_bytes - 1) / share_bytes));
        if (count <= 1) {
            count = 1;
            share_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(share_cap, left_bytes));
        }
        // The round's part of the file, mapped once: shares point into it
        // (no copy), and it leaves memory at the next round, one unmapping
        // (one flush of every thread's TLB) per round. A share that does not
        // fit in it is read instead.
        round_map.reset();
        const std::uint64_t round_end =
            std::min<std::uint64_t>(file.size(), start + static_cast<std::uint64_t>(count) * share_bytes + kMapMargin);
        file.map(start, static_cast<std::size_t>(round_end - start), round_map);
        // Phase 1: every share reads its range and counts its lines.
        bool ok = runner.run(count, [&](std::size_t k, Poll&) {
            Share& sh = shares[k];
            sh.piece = Piece();
            sh.err = 0;
            std::uint64_t lo = start + static_cast<std::uint64_t>(k) * share_bytes;
            std::uint64_t hi = lo + share_bytes;
            if (map_share(round_map, start, round_end, file.size(), sh, lo, hi, start)) {
                sh.piece.lines = count == 1 ? SIZE_MAX : lines_in(sh.piece.begin, sh.piece.end);
                return;
            }
            sh.buf_offset = lo > start ? lo - 1 : lo;
            sh.base = sh.buf.data();
            std::size_t len = 0;
            std::size_t first_len = static_cast<std::size_t>(std::min<std::uint64_t>(hi, file.size()) - std::min<std::uint64_t>(sh.buf_offset, file.size()));
            if (sh.buf.size() < first_len + 4096) sh.buf.resize(first_len + 4096);  // room past the data for 16-byte reads
            sh.base = sh.buf.data();
            long long got = file.read_at(sh.buf_offset, sh.buf.data(), first_len);
            if (got < 0) {
                sh.err = static_cast<int>(-got);
                return;
            }
            len = static_cast<std::size_t>(got);
            long long s0 = lo == start ? static_cast<long long>(start) : line_start_at(file, lo, sh.buf, sh.buf_offset, &len);
            long long s1 = line_start_at(file, hi, sh.buf, sh.buf_offset, &len);
            if (s0 < 0 || s1 < 0) {
                sh.err = s0 == -1000000 || s1 == -1000000 ? -1 : static_cast<int>(-(s0 < 0 ? s0 : s1));
                return;
            }
            if (s1 < s0) s1 = s0;
            sh.base = sh.buf.data();
            sh.piece.begin = sh.base + (static_cast<std::uint64_t>(s0) - sh.buf_offset);
            sh.piece.end = sh.base + (static_cast<std::uint64_t>(s1) - sh.buf_offset);
            sh.piece.lines = count == 1 ? SIZE_MAX : lines_in(sh.piece.begin, sh.piece.end);
        });
        if (!ok) return -2;
        std::size_t row = done;
        for (std::size_t k = 0; k < count; ++k) {
            Share& sh = shares[k];
            if (sh.err == -1) {
                failure.format(block.values_line + static_cast<long long>(row), "a value row of a sane length");
                return -1;
            }
            if (sh.err) {
                failure.io(sh.err);
                return -1;
            }
            sh.piece.first_row = row;
            std::size_t left = total - std::min(total, row);
            sh.piece.max_rows = std::min(sh.piece.lines, left);
            row += std::min(sh.piece.lines, left);
        }
        // Phase 2: every share parses its rows.
        ok = runner.run(count, [&](std::size_t k, Poll& poll) {
            Piece& piece = shares[k].piece;
            if (piece.max_rows) {
                std::unique_ptr<LearnedLabels>& learned = shares[k].learned;
                if (!learned) learned.reset(new LearnedLabels(labels));
                parse_piece(block, labels, *learned, targets, piece, poll);
            }
            else piece.stop = piece.begin;
        });
        if (!ok) return -2;
        std::uint64_t next = start;
        for (std::size_t k = 0; k < count; ++k) {
            Share& sh = shares[k];
            Piece& piece = sh.piece;
            if (piece.failed) {
                const long long line = block.values_line + static_cast<long long>(piece.fail_row);
                const std::uint64_t at = sh.buf_offset + static_cast<std::uint64_t>(piece.stop - sh.base);
                const bool cut = last_line_without_end(file, at);
                if (!piece.fail_message.empty()) {
                    // A whole row whose labels name another cell (a cut
                    // row is short of its words and fails before): a
                    // block in another order is read by its labels, else
                    // the row is the error.
                    if (read_by_labels(file, cursor, block, labels, targets, rows_read) == 0)
                        return rows_after_block(file, cursor, block, *rows_read, failure);
                    failure.counted(line, tally + ": " + piece.fail_message);
                    return -1;
                }
                const bool ends_block = !cut && (piece.fail_text.empty() || piece.fail_text.compare(0, 4, "Mesh") == 0);
                if (ends_block && piece.fail_row == fewest) {
                    // The rows stop after the named groups: no Total rows.
                    done = fewest;
                    next = at;
                    ended = true;
                    break;
                }
                if (ends_block) {
                    failure.counted(line, tally + ": " + std::to_string(piece.fail_row) + " value rows, its bins give " +
                                              std::to_string(total));
                    return -1;
                }
                if (cut) {
                    failure.cut(line, tally + " ends inside row " + std::to_string(piece.fail_row + 1) + " of " +
                                          std::to_string(total));
                    return -1;
                }
                failure.format(line, piece.fail_what, piece.fail_text.data(),
                               piece.fail_text.data() + piece.fail_text.size());
                return -1;
            }
            if (piece.max_rows == 0) break;  // the block ended before this share
            done += piece.rows_done;
            next = sh.buf_offset + static_cast<std::uint64_t>(piece.stop - sh.base);
            if (piece.rows_done < piece.max_rows) break;
        }
        if (next == start && done < total && !ended) return cut_short();
        start = next;
    }
    if (done >= 1 && last_word_cut(file, start)) {
        failure.cut(last_line(), tally + " ends inside row " + std::to_string(done) + " of " +
                                    std::to_string(done == fewest ? fewest : total));
        return -1;
    }
    *rows_read = done;
    cursor.seek(start, block.values_line + static_cast<long long>(done));
    return rows_after_block(file, cursor, block, done, failure);
}

}  // namespace mesh
}  // namespace meshtal
