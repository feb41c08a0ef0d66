// The column layouts ("col", and "cf" with Volume and Rslt * Vol): one row
// per mesh cell, energy group outermost, then time group, then the three
// spatial axes with the last fastest, which is the C order of the arrays:
// row r fills element r of result and error.
#ifndef KUVO_MESHTAL_MESH_COLUMNS_H
#define KUVO_MESHTAL_MESH_COLUMNS_H

#include <cstddef>
#include <string>

#include "../core/file_reader.h"
#include "../core/lines.h"
#include "parallel.h"
#include "scanner.h"

namespace meshtal {
namespace mesh {

struct ColumnTargets {
    double* result = nullptr;
    double* error = nullptr;
    double* volume = nullptr;  // cf: the first group's volumes, else null
};

// The words of a value row, `columns` of them, with numbers glued to the
// column before them ("426.800-1.33037E-04") cut apart; false when the row
// has another count.
bool row_words(const char* b, const char* e, std::size_t columns, lines::Range* out);

// Reads the rows of `block` from its values offset on, into `targets`;
// leaves the cursor after the last row and sets *rows_read (fewer than the
// groups give when the Total rows were left out). 0, or -1 with `failure`
// set (or interrupted: returns -2).
int read_columns(const FileReader& file, LineCursor& cursor, const TallyBlock& block, const ColumnTargets& targets,
                 Runner& runner, Failure& failure, std::size_t* rows_read);

// After the `rows` rows of `block` (the cursor after them): a blank line,
// the next tally or the end of the file; anything else is a row more than
// the bins give (-1 with failure set, naming the tally and the counts).
int rows_after_block(const FileReader& file, LineCursor& cursor, const TallyBlock& block, std::size_t rows,
                     Failure& failure);

}  // namespace mesh
}  // namespace meshtal

#endif
