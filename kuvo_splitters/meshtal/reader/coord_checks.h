// The coordinate columns of value rows checked against the cell their
// place in the block names (no Python.h here).
//
// MCNP writes the rows of a column block through the axes of the header's
// order, the last fastest, and prints each coordinate as the centre of its
// bin in one Fortran field:
//
//    Energy         X         Y         Z     Result     Rel Error
//  1.000E-01    -1.500     0.000    -1.500 6.93088E-07 9.67452E-02
//  1.000E-01    -1.500     0.000    -0.500 6.93088E-07 9.67452E-02
//
// So the field of bin j of an axis is the same bytes in every row that
// names that bin. The first row that names a bin (its first occurrence in
// the block) is read as a number and compared with the bin's centre, within
// the rounding of the row's decimals and of the bins line (two decimals);
// its field is kept. Every later row is compared with the kept fields of
// the bins its place names, byte for byte: the label columns (as the row
// before printed them, when unchanged) and one field per axis, a few words
// each. A row that does not match so is split into its fields and its
// coordinates compared with the kept ones as words; one that names another
// cell is out of place: a file written in another order (x fastest, say)
// is told at its second row, two rows swapped anywhere at the first of them.
#ifndef KUVO_MESHTAL_READER_COORD_CHECKS_H
#define KUVO_MESHTAL_READER_COORD_CHECKS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "number.h"
#include "row_checks.h"
#include "text.h"

namespace meshtal {

// A spatial axis of the block: its column and bins.
struct CoordAxis {
    std::size_t token = 0;        // the row's token that holds it
    std::size_t group_rows = 1;   // rows of one bin (the product of the sizes after it)
    std::vector<double> bounds;   // the bins' bounds, as the bins line gives them
    std::string name;             // "x", "r", "theta", ...
    std::vector<std::string> field;  // per bin: its field as first printed (leading blanks and token)
    std::vector<std::string> token_of;  // per bin: its token alone
};

class RowCoordinates {
public:
    // `axes` in the order of the header's columns (slowest first), the
    // sizes of all axes of the order (label axes too) for the odometer of
    // places, `label_tokens` the tokens before the first coordinate,
    // `columns` the header's (row_fields). Inactive when the coordinates
    // do not follow the labels one after the other.
    void setup(std::vector<CoordAxis> axes, std::vector<std::size_t> sizes, std::vector<int> axis_of_size,
               std::size_t label_tokens, std::size_t columns, std::size_t cells) {
        for (std::size_t k = 0; k < axes.size(); ++k)
            if (axes[k].token != label_tokens + k) return;
        for (CoordAxis& a : axes) {
            a.field.assign(a.bounds.size() - 1, std::string());
            a.token_of.assign(a.bounds.size() - 1, std::string());
        }
        axes_.swap(axes);
        sizes_.swap(sizes);
        axis_of_size_.swap(axis_of_size);
        labels_ = label_tokens;
        columns_ = columns;
        cells_ = cells;
        active_ = !axes_.empty() && cells_ > 0;
    }
    bool active() const { return active_; }

    bool found() const { return found_; }
    bool found_unterminated() const { return found_unterminated_; }
    long long line() const { return line_; }
    const std::string& what() const { return what_; }

    // Row `row` alone, the bytes [b, e) of 1-based line `line`.
    void check_row(std::size_t row, const char* b, const char* e, long long line, bool terminated) {
        if (!active_ || row >= cells_ || (found_ && !found_unterminated_) || (!terminated && found_)) return;
        place_of(row);
        if (!fast(b, e)) slow(b, e, line, terminated);
    }

    // A run of `rows` whole rows from row `row` on, the bytes [b, end)
    // beginning at the start of 1-based line `line`: each row's start is
    // taken one row length after the one before when the line end is there
    // (rows of one shape), else found; when that walk does not end at
    // `end`, the run is walked again line by line.
    void check_run(std::size_t row, const char* b, const char* end, std::size_t rows, long long line) {
        if (!active_ || rows == 0 || row >= cells_ || (found_ && !found_unterminated_)) return;
        const bool was_found = found_, was_unterminated = found_unterminated_;
        const long long was_line = line_;
        const std::string was_what = found_ ? what_ : std::string();
        if (walk(row, b, end, rows, line, true)) return;
        found_ = was_found;
        found_unterminated_ = was_unterminated;
        line_ = was_line;
        what_ = was_what;
        walk(row, b, end, rows, line, false);
    }

private:
    // true when the walk ended at `end`
    bool walk(std::size_t row, const char* b, const char* end, std::size_t rows, long long line, bool guess) {
        place_of(row);
        const char* p = b;
        const char* before = nullptr;  // the row before, when it matched its kept fields
        std::size_t len = 0;
        const bool last_fastest = static_cast<std::size_t>(axis_of_size_.back()) + 1 == sizes_.size();
        for (std::size_t k = 0; k < rows; ++k) {
            const char* nl;
            if (guess && len && static_cast<std::size_t>(end - p) >= len && p[len - 1] == '\n') {
                nl = p + len - 1;
            } else {
                nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                if (!nl) return false;
                len = static_cast<std::size_t>(nl + 1 - p);
            }
            if (row + k < cells_ && !(found_ && !found_unterminated_)) {
                // within a run of the fastest axis the row before holds the
                // labels and the slower fields: one compare with it, one with
                // the fastest field
                if (before && last_fastest && place_.back() != 0 && stem_ && same_bytes(p, before, stem_) &&
                    fastest_fits(p, nl)) {
                    before = p;
                } else if (fast(p, nl)) {
                    before = p;
                } else {
                    before = nullptr;
                    slow(p, nl, line + static_cast<long long>(k), true);
                }
            }
            p = nl + 1;
            next_place();
        }
        return p == end;
    }

    // The bins of row `row` on every axis of the order.
    void place_of(std::size_t row) {
        place_.assign(sizes_.size(), 0);
        for (std::size_t k = sizes_.size(); k-- > 0;) {
            place_[k] = row % sizes_[k];
            row /= sizes_[k];
        }
    }
    void next_place() {
        for (std::size_t k = sizes_.size(); k-- > 0;) {
            if (++place_[k] < sizes_[k]) return;
            place_[k] = 0;
        }
    }
    std::size_t bin_of(std::size_t axis) const { return place_[static_cast<std::size_t>(axis_of_size_[axis])]; }

    // The bytes at a and b equal over n: words, the last one overlapping.
    static bool same_bytes(const char* a, const char* b, std::size_t n) {
        if (n < 8) return std::memcmp(a, b, n) == 0;
        std::uint64_t x, y, diff = 0;
        if (n <= 16) {
            std::uint64_t x2, y2;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            std::memcpy(&x2, a + n - 8, 8);
            std::memcpy(&y2, b + n - 8, 8);
            return ((x ^ y) | (x2 ^ y2)) == 0;
        }
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            std::memcpy(&x, a + k, 8);
            std::memcpy(&y, b + k, 8);
            diff |= x ^ y;
        }
        if (k < n) {
            std::memcpy(&x, a + n - 8, 8);
            std::memcpy(&y, b + n - 8, 8);
            diff |= x ^ y;
        }
        return diff == 0;
    }

    // The fastest axis's kept field at stem_, ending a token.
    bool fastest_fits(const char* b, const char* e) const {
        const std::string& f = axes_.back().field[bin_of(axes_.size() - 1)];
        const std::size_t have = static_cast<std::size_t>(e - b);
        return !f.empty() && stem_ + f.size() < have && same_bytes(b + stem_, f.data(), f.size()) &&
               (b[stem_ + f.size()] == ' ' || b[stem_ + f.size()] == '\t');
    }

    // The row [b, e) the labels of the row before and the kept fields of
    // its place, ending a token (stem_: where its fastest field begins).
    bool fast(const char* b, const char* e) {
        const std::size_t have = static_cast<std::size_t>(e - b);
        if (labels_ && label_bytes_.empty()) return false;
        std::size_t at = label_bytes_.size();
        if (at > have || !same_bytes(b, label_bytes_.data(), at)) return false;
        // the first coordinate by its token: the blanks before it depend on
        // the label's width (MCNP 6 writes "Total" one character wider)
        while (at < have && (b[at] == ' ' || b[at] == '\t')) ++at;
        for (std::size_t k = 0; k < axes_.size(); ++k) {
            const std::string& f = k ? axes_[k].field[bin_of(k)] : axes_[k].token_of[bin_of(k)];
            if (f.empty() || at + f.size() >= have || !same_bytes(b + at, f.data(), f.size())) return false;
            if (k + 1 == axes_.size()) stem_ = at;
            at += f.size();
        }
        return b[at] == ' ' || b[at] == '\t';
    }

    // Decimals printed after the point (before any exponent).
    static int decimals(const text::TokenRange& t) {
        const char* dot = static_cast<const char*>(std::memchr(t.begin, '.', t.size()));
        if (!dot) return 0;
        int n = 0;
        for (const char* p = dot + 1; p < t.end && *p >= '0' && *p <= '9'; ++p) ++n;
        return n;
    }

    // The token of a bin's first occurrence names its centre: within half a
    // unit of its last decimal, plus the rounding of the bounds (the bins
    // line prints two decimals), the latter never more than a quarter of the
    // bin's width.
    static bool names_centre(const text::TokenRange& t, double lower, double upper) {
        double v;
        if (!parse_plain_double(t.begin, t.end, &v)) return false;
        const double centre = 0.5 * (lower + upper);
        const double width = std::fabs(upper - lower);
        double unit = 0.5 * std::pow(10.0, -decimals(t));
        const char* ex = t.begin;
        while (ex < t.end && *ex != 'E' && *ex != 'e') ++ex;
        if (ex < t.end) {
            double scale = std::fabs(v) > 0 ? std::pow(10.0, std::floor(std::log10(std::fabs(v)))) : 1.0;
            unit *= scale;
        }
        double bounds = 0.005 + 1e-6 * std::fabs(centre);
        if (bounds > 0.25 * width) bounds = 0.25 * width;
        return std::fabs(v - centre) <= unit * (1 + 1e-9) + bounds + 1e-12 * std::fabs(centre);
    }

    static std::string shown(const char* b, const char* e) {
        std::string out;
        for (const char* p = b; p < e && out.size() < 40; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c < 0x7f) {
                out.push_back(static_cast<char>(c));
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
        return out;
    }

    void slow(const char* b, const char* e, long long line, bool terminated) {
        row_fields(b, e, columns_, tokens_);
        // a row of another number of fields: its field count tells
        if (tokens_.size() < labels_ + axes_.size() || (columns_ && tokens_.size() != columns_)) return;
        bool fits = true;
        std::vector<std::size_t> learn;
        for (std::size_t k = 0; k < axes_.size(); ++k) {
            CoordAxis& a = axes_[k];
            const text::TokenRange& t = tokens_[a.token];
            const std::size_t bin = bin_of(k);
            if (a.token_of[bin].empty()) {
                if (names_centre(t, a.bounds[bin], a.bounds[bin + 1]))
                    learn.push_back(k);
                else
                    fits = false;
            } else if (!t.equals(a.token_of[bin].data(), a.token_of[bin].size())) {
                fits = false;
            }
        }
        if (fits) {
            for (std::size_t k : learn) {
                CoordAxis& a = axes_[k];
                const text::TokenRange& t = tokens_[a.token];
                const char* from = a.token ? tokens_[a.token - 1].end : b;
                a.field[bin_of(k)].assign(from, t.end);
                a.token_of[bin_of(k)].assign(t.begin, t.end);
            }
            label_bytes_.assign(b, labels_ ? tokens_[labels_ - 1].end : b);
            return;
        }
        std::string says, place;
        for (std::size_t k = 0; k < axes_.size(); ++k) {
            const CoordAxis& a = axes_[k];
            const text::TokenRange& t = tokens_[a.token];
            const std::size_t bin = bin_of(k);
            std::string expected = a.token_of[bin];
            if (expected.empty()) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.*f", decimals(t), 0.5 * (a.bounds[bin] + a.bounds[bin + 1]));
                expected = buf;
            }
            says += (k ? ", " : "") + a.name + " " + shown(t.begin, t.end);
            place += (k ? ", " : "") + a.name + " " + expected;
        }
        found_ = true;
        found_unterminated_ = !terminated;
        line_ = line;
        what_ = "the row is for " + says + "; its place in the block is " + place;
    }

    std::vector<CoordAxis> axes_;
    std::vector<std::size_t> sizes_;
    std::vector<int> axis_of_size_;  // per coordinate axis: its index in sizes_
    std::vector<std::size_t> place_;
    std::vector<text::TokenRange> tokens_;
    std::string label_bytes_;  // the label columns as the last row split printed them
    std::size_t labels_ = 0, columns_ = 0, cells_ = 0;
    std::size_t stem_ = 0;  // of the last row that matched its kept fields: where its fastest field begins
    bool active_ = false;
    bool found_ = false, found_unterminated_ = false;
    long long line_ = 0;
    std::string what_;
};

}  // namespace meshtal

#endif
