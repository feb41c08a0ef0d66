// The matrix layouts (ij, ik, jk) and the cell-under-voxel layout (cuv),
// read line by line through the cursor.
#ifndef KUVO_MESHTAL_MESH_TABLES_H
#define KUVO_MESHTAL_MESH_TABLES_H

#include <cstdint>

#include "parallel.h"
#include "scanner.h"

namespace meshtal {
namespace mesh {

// ij/ik/jk into result and error (ne, nt, n1, n2, n3); 0, -1 (failure) or
// -2 (interrupted).
int read_matrix(LineCursor& cursor, const TallyBlock& block, double* result, double* error, Runner& runner,
                Failure& failure);

struct CellTargets {
    std::int64_t* voxel;
    std::int64_t* cell;
    std::int64_t* material;
    double* density;
    double* volume;
    double* result;
    double* error;
};

// cuv rows, groups() * cell_rows of them, into the per-row arrays.
int read_cells(LineCursor& cursor, const TallyBlock& block, const CellTargets& t, Runner& runner, Failure& failure);

}  // namespace mesh
}  // namespace meshtal

#endif
