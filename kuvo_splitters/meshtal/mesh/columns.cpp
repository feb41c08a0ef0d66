// The column layouts, read in windows of the file: a window ends at a line
// end; with several threads it is cut at line ends into one piece per
// thread, the lines of each piece are counted, and then every piece is
// parsed into its own rows of the arrays. The first failing row in file
// order is reported, with its line number (row r of a block is line
// values_line + r).
#include "columns.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "numbers.h"

namespace meshtal {
namespace mesh {

using lines::Range;

namespace {

constexpr std::size_t kMaxColumns = 16;
constexpr std::size_t kWindowPerThread = std::size_t(4) << 20;
constexpr std::size_t kMaxWindow = std::size_t(256) << 20;
constexpr std::size_t kMinPiece = 64 * 1024;

// A sign after a digit that is followed by digits and a point starts a new
// number; a sign followed by digits alone is an exponent without its E.
const char* glued_split(const char* b, const char* e) {
    for (const char* p = b + 1; p < e; ++p) {
        if ((*p != '-' && *p != '+') || !(p[-1] >= '0' && p[-1] <= '9')) continue;
        const char* q = p + 1;
        while (q < e && *q >= '0' && *q <= '9') ++q;
        if (q < e && *q == '.') return p;
    }
    return e;
}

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
};

std::size_t lines_in(const char* b, const char* e) {
    std::size_t n = lines::count_newlines(b, e);
    if (e > b && e[-1] != '\n') ++n;
    return n;
}

void parse_piece(const TallyBlock& block, const ColumnTargets& t, Piece& piece, Poll& poll) {
    const char* p = piece.begin;
    const std::size_t columns = block.columns;
    const std::size_t k = block.result_column;
    const std::size_t cells = block.cells();
    Range words[kMaxColumns];
    std::size_t row = piece.first_row;
    const std::size_t last = piece.first_row + piece.max_rows;
    while (row < last && p < piece.end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(piece.end - p)));
        const char* line_end = nl ? nl : piece.end;
        const char* next = nl ? nl + 1 : piece.end;
        double v[3];
        bool ok = row_words(p, line_end, columns, words);
        if (ok) {
            ok = parse_number(words[k].begin, words[k].end, &v[0]) &&
                 parse_number(words[k + 1].begin, words[k + 1].end, &v[1]);
            if (ok && t.volume && row < cells) ok = parse_number(words[k + 2].begin, words[k + 2].end, &v[2]);
            if (!ok) piece.fail_what = "numbers in the Result and Rel Error columns";
        } else {
            piece.fail_what = "a value row of " + std::to_string(columns) + " columns";
        }
        if (!ok) {
            piece.failed = true;
            piece.fail_row = row;
            Range s = lines::strip(p, line_end);
            piece.fail_text.assign(s.begin, std::min<std::size_t>(s.size(), 60));
            break;
        }
        t.result[row] = v[0];
        t.error[row] = v[1];
        if (t.volume && row < cells) t.volume[row] = v[2];
        ++row;
        p = next;
        if ((row & (kPollRows - 1)) == 0 && poll.should_stop()) break;
    }
    piece.rows_done = row - piece.first_row;
    piece.stop = p;
}

}  // namespace

bool row_words(const char* b, const char* e, std::size_t columns, Range* out) {
    Range found[kMaxColumns + 1];
    std::size_t n = lines::split_words(b, e, found, kMaxColumns + 1);
    if (n == columns) {
        std::copy(found, found + n, out);
        return true;
    }
    if (n > columns || n > kMaxColumns) return false;
    std::size_t m = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const char* wb = found[k].begin;
        for (const char* s = glued_split(wb, found[k].end); s != found[k].end; s = glued_split(wb, found[k].end)) {
            if (m == columns) return false;
            out[m++] = Range{wb, s};
            wb = s;
        }
        if (m == columns) return false;
        out[m++] = Range{wb, found[k].end};
    }
    return m == columns;
}

int read_columns(const FileReader& file, LineCursor& cursor, const TallyBlock& block, const ColumnTargets& targets,
                 Runner& runner, Failure& failure) {
    const std::size_t total = block.groups() * block.cells();
    const std::size_t threads = runner.threads();
    std::size_t window = std::min(kWindowPerThread * threads, std::size_t(32) << 20);
    std::vector<char> buf;
    std::uint64_t offset = block.values_offset;
    std::size_t done = 0;
    std::vector<Piece> pieces;
    while (done < total) {
        if (buf.size() < window) buf.resize(window);
        long long got = file.read_at(offset, buf.data(), window);
        if (got < 0) {
            failure.io(static_cast<int>(-got));
            return -1;
        }
        std::size_t len = static_cast<std::size_t>(got);
        if (len == 0) {
            failure.format(block.values_line + static_cast<long long>(done),
                           "a value row (" + std::to_string(total - done) + " more rows of tally " +
                               std::to_string(block.number) + "), not the end of the file");
            return -1;
        }
        const bool eof = offset + len >= file.size();
        const char* b = buf.data();
        const char* e = b + len;
        if (!eof) {
            const char* last_nl = static_cast<const char*>(memrchr(b, '\n', len));
            if (!last_nl) {
                if (window >= kMaxWindow) {
                    failure.format(block.values_line + static_cast<long long>(done), "a value row of a sane length");
                    return -1;
                }
                window *= 2;
                continue;
            }
            e = last_nl + 1;
        }
        // The pieces of this window.
        pieces.clear();
        std::size_t want = total - done;
        std::size_t count = threads;
        if (static_cast<std::size_t>(e - b) < kMinPiece * count) count = std::max<std::size_t>(1, (e - b) / kMinPiece);
        if (count <= 1) {
            Piece piece;
            piece.begin = b;
            piece.end = e;
            piece.first_row = done;
            piece.max_rows = want;
            pieces.push_back(piece);
        } else {
            const char* start = b;
            for (std::size_t k = 0; k < count; ++k) {
                const char* nominal = k + 1 == count ? e : b + (e - b) * static_cast<std::ptrdiff_t>(k + 1) / count;
                const char* stop = k + 1 == count ? e : lines::next_line_start(b, nominal, e);
                if (stop <= start) continue;
                Piece piece;
                piece.begin = start;
                piece.end = stop;
                pieces.push_back(piece);
                start = stop;
            }
            if (!runner.run(pieces.size(), [&](std::size_t k, Poll&) {
                    pieces[k].lines = lines_in(pieces[k].begin, pieces[k].end);
                }))
                return -2;
            std::size_t row = done;
            for (Piece& piece : pieces) {
                piece.first_row = row;
                std::size_t left = total - std::min(total, row);
                piece.max_rows = std::min(piece.lines, left);
                row += piece.lines;
            }
        }
        bool finished = runner.run(pieces.size(), [&](std::size_t k, Poll& poll) {
            if (pieces[k].max_rows) parse_piece(block, targets, pieces[k], poll);
            else pieces[k].stop = pieces[k].begin;
        });
        if (!finished) return -2;
        const char* stop = b;
        for (Piece& piece : pieces) {
            if (piece.failed) {
                failure.format(block.values_line + static_cast<long long>(piece.fail_row), piece.fail_what,
                               piece.fail_text.data(), piece.fail_text.data() + piece.fail_text.size());
                return -1;
            }
            done += piece.rows_done;
            if (piece.rows_done) stop = piece.stop;
            if (piece.rows_done < piece.max_rows) break;
        }
        if (done < total && stop != e) {
            // Rows stopped short of the window's end without failing: only a
            // poll can do that, and it is answered above.
            return -2;
        }
        offset += static_cast<std::uint64_t>(stop - b);
        if (done < total && eof) {
            failure.format(block.values_line + static_cast<long long>(done),
                           "a value row (" + std::to_string(total - done) + " more rows of tally " +
                               std::to_string(block.number) + "), not the end of the file");
            return -1;
        }
    }
    cursor.seek(offset, block.values_line + static_cast<long long>(total));
    return 0;
}

}  // namespace mesh
}  // namespace meshtal
