// The block readers' native cores. Each works on a LineSource and the current
// line (null for None) and returns a new reference, or NULL with the
// interpreter's exception set. The module functions of the same names wrap
// them over a caller's own `fi`; the stream calls them on its own source.
#ifndef KUVO_MESHTAL_READER_READERS_H
#define KUVO_MESHTAL_READER_READERS_H

#include <Python.h>

#include <string>

#include "line_source.h"

namespace meshtal {

// _skip_empty_lines: 1 with the tokens of the first line that has any, 0 when
// the source ends first, -1 on error.
int skip_empty_lines_core(LineSource& src, const Line* l1, Tokens& out);

// What `_skip_empty_lines(fi, l1)`, looked up by name, gave: the native
// tokens when the name is still the module's own function, else the object
// the rebound function returned.
struct FirstTokens {
    bool native = true;
    bool found = false;  // native: a line with tokens was found
    Tokens tokens;       // native
    Ref object;          // rebound: its result
};
int find_first_tokens(LineSource& src, const Line* l1, FirstTokens& out);

// A block reader called from Python: its core over the caller's own `fi`
// (no look-ahead) and `l1` (None or a line), as core(src, l1_or_null).
template <typename Core>
PyObject* with_caller_lines(PyObject* fi, PyObject* l1, Core core) {
    LineSource src(fi);
    Line line;
    if (l1 != Py_None) line = Line::of_object(l1);
    return core(src, l1 != Py_None ? &line : nullptr);
}

PyObject* read_head_core(LineSource& src, const Line* l1);
// With `ending` (the stream's own file): *no_tally set, and None returned,
// when only blank lines are left where the tally would begin; *number set to
// the tally number once it is read.
struct TallyHeadEnding {
    bool no_tally = false;
    Ref number;
};
PyObject* read_tally_head_core(LineSource& src, const Line* l1, TallyHeadEnding* ending = nullptr);
// A tally the stream passes over whole, and why: `documented` for the
// layouts the reader is known to pass over (matrix tables, cells under
// voxels, the bin kinds of MCNP-derived codes), which go quietly; anything
// else gets a FormatWarning naming `line` (1-based) and `why`.
struct PassOver {
    bool happened = false;
    bool documented = false;
    bool derived = false;  // a layout of an MCNP-derived code (D1SUNED's)
    long long line = 0;
    std::string why;
    void note(bool is_documented, long long at, std::string reason, bool of_derived_code = false) {
        happened = true;
        documented = is_documented;
        derived = of_derived_code;
        line = at;
        why = std::move(reason);
    }
};
// With `passed_over` (the stream's own file): a bin block holding a kind of
// bins this reader does not know (the nuclide, cell or decay-time lists of
// MCNP-derived codes, or a line of no bin block at all) makes the whole tally
// be passed over: passed_over noted, None returned, the source standing
// before the next tally.
PyObject* read_tally_bins_core(LineSource& src, const Line* l1, PyObject* mcnp_ver, PassOver* passed_over = nullptr);
// Takes the lines of the current tally up to the next tally number line
// (not taken) or the end of the file: 0, or -1 on error.
int pass_over_rest_of_tally(LineSource& src);
// How a value block ended, for the stream to tell a tally the end of the
// file cut: no header at all (None returned), or the rows seen and whether
// the end of the file came before the blank line that ends the block.
struct ValueBlockEnding {
    bool no_header = false;
    PassOver passed_over;  // the stream's own file: a layout passed over (None returned)
    bool by_end_of_file = false;
    bool counted = false;  // the rows were counted (the native core read the block)
    RowsSeen rows;
    // In: the tally's bins (borrowed), for the rows' labels to be checked.
    PyObject* bins = nullptr;
    // Out: the header's columns (0: not checked) and the result's token.
    std::size_t columns = 0;
    int first = 3;
    // Out: the first row found out of place, or with a field too many or
    // too few ("" when none), at 1-based `problem_line`; unterminated: the
    // file's last line, without its line end (perhaps cut).
    std::string problem;
    long long problem_line = 0;
    bool problem_unterminated = false;
};
// size_hint: the number of rows the bins announce (0: unknown), to size the
// row buffer once.
PyObject* read_tally_vals_core(LineSource& src, const Line* l1, PyObject* storevalues, std::size_t size_hint = 0,
                               ValueBlockEnding* ending = nullptr);

}  // namespace meshtal

#endif
