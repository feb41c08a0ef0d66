// Value rows checked against the block they stand in (no Python.h here).
//
// MCNP writes a column block in one Fortran format: every row has as many
// fields as the header has columns ("Rel Error" and "Rslt * Vol" are one
// column each), and every number has the width of its field:
//
//    Energy         X         Y         Z     Result     Rel Error
//  1.000E-01    -1.500     0.000    -1.500 6.93088E-07 9.67452E-02
//    Total      -1.500     0.000    -1.500 1.74147E-06 6.01522E-02
//
// So a row with a field too many or too few is damaged (read by position,
// its result would be another column), and a last row that the end of the
// file cut is told by its last field: shorter than the same field of the
// row before, or, in a block of one row, than the field before it in the
// same row (the values and errors share one width). A Total row is one
// character wider than the energy rows, which is why lines are not compared
// by their length. Signs do not count: a negative value takes its field's
// leading blank.
#ifndef KUVO_MESHTAL_READER_ROW_CHECKS_H
#define KUVO_MESHTAL_READER_ROW_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "line_source.h"
#include "text.h"

namespace meshtal {

// The fields of the row [b, e): its tokens, and when it has fewer than
// `columns` (a negative value glued to the column before it,
// "426.800-1.33037E-04"), those tokens parted at each sign that starts a new
// number.
inline std::size_t row_fields(const char* b, const char* e, std::size_t columns, std::vector<text::TokenRange>& out) {
    out.clear();
    text::TokenRange t;
    while (text::next_token(b, e, t)) out.push_back(t);
    if (out.size() >= columns) return out.size();
    std::vector<text::TokenRange> split;
    for (const text::TokenRange& tok : out) {
        const char* s = tok.begin;
        for (const char* at = text::glued_number_split(s, tok.end); at != tok.end;
             at = text::glued_number_split(s, tok.end)) {
            split.push_back(text::TokenRange{s, at});
            s = at;
        }
        split.push_back(text::TokenRange{s, tok.end});
    }
    out.swap(split);
    return out.size();
}

// The width of a number's digits, its sign left out.
inline std::size_t unsigned_width(const text::TokenRange& t) {
    const char* b = t.begin;
    if (b < t.end && (*b == '-' || *b == '+')) ++b;
    return static_cast<std::size_t>(t.end - b);
}

// The last row of a block that the end of the file ended, without its line
// end: cut inside it (see above)? `columns`: the header's (0: unknown, then
// the result and the error at `first` must be there).
inline bool last_row_cut(const RowsSeen& rows, std::size_t columns, int first) {
    if (rows.count == 0 || rows.last_whole || !rows.last_text) return false;
    std::vector<text::TokenRange> last, before;
    const std::size_t need = columns ? columns : static_cast<std::size_t>(first) + 2;
    const std::size_t n = row_fields(rows.last.data(), rows.last.data() + rows.last.size(), need, last);
    if (n < need) return true;
    const std::size_t width = unsigned_width(last[n - 1]);
    if (rows.count >= 2 && rows.before_text &&
        row_fields(rows.before_last.data(), rows.before_last.data() + rows.before_last.size(), need, before) >= n)
        return width < unsigned_width(before[n - 1]);
    if (n >= 2 && n - 2 >= static_cast<std::size_t>(first)) return width < unsigned_width(last[n - 2]);
    return false;
}

}  // namespace meshtal

#endif
