// The rows of a value block, read in one loop over the buffer (no Python.h).
//
// A value row holds the coordinates of a mesh cell, then its result and
// relative error (tokens `first` and `first + 1`), perhaps followed by more
// columns; a blank line ends the block:
//
//    -91.667   -47.500     1.000 5.75234E+00 2.55814E-01
//
// The scanner runs over the bytes [b, e), which begin at the start of a
// line, with the masks of classify.h: token starts are the bits of bytes
// that are no space after one that is, and a sign right after a digit (a
// glued number or an exponent without its E) is found from the same masks.
// Only the two stored numbers are parsed. Whatever the scanner does not read
// itself it leaves, at the start of its line, to the caller's line-by-line
// path: the reader then gives that line the interpreter's own treatment
// (its float(), its messages).
#ifndef KUVO_MESHTAL_CORE_ROWS_H
#define KUVO_MESHTAL_CORE_ROWS_H

#include <cstddef>

namespace meshtal {
namespace core {

enum class RowStop {
    kFull,   // max_rows rows read
    kBlank,  // a blank line ended the block (it is consumed)
    kMore,   // the line at `stop` does not end before e: more bytes are needed
    kSlow,   // the line at `stop` is for the line-by-line path: fewer tokens
             // than first + 2, a sign after a digit among them, or a number
             // that the exact parsers leave to the interpreter
};

struct RowScan {
    std::size_t rows;   // rows read
    std::size_t lines;  // lines consumed: the rows, and the blank line
    const char* stop;   // start of the first line not consumed
    RowStop why;
};

// Reads up to max_rows rows: result and error of row k go to out[2k] and
// out[2k + 1], as float() reads them. With `fields`, a row of another number
// of tokens is left to the line-by-line path too (kSlow): the rows read by
// their shape have the tokens of the row the shape was taken from, so only
// the rows read the general way are counted.
RowScan scan_value_rows(const char* b, const char* e, int first, double* out, std::size_t max_rows,
                        std::size_t fields = 0);

// Passes over up to max_lines lines, through the first blank one (never
// kSlow; rows stays 0).
RowScan skip_to_blank_line(const char* b, const char* e, std::size_t max_lines);

}  // namespace core
}  // namespace meshtal

#endif
