// The matrix layouts (ij, ik, jk) and the cell-under-voxel layout (cuv),
// read line by line through the cursor.
#ifndef KUVO_MESHTAL_MESH_TABLES_H
#define KUVO_MESHTAL_MESH_TABLES_H

#include <cstdint>
#include <vector>

#include "parallel.h"
#include "scanner.h"

namespace meshtal {
namespace mesh {

// ij/ik/jk (and srcimp tables) into result and error (ne, nt, n1, n2, n3),
// a srcimp's target norms into norms (ne of them; null otherwise); 0, -1
// (failure) or -2 (interrupted).
int read_matrix(const FileReader& file, LineCursor& cursor, const TallyBlock& block, double* result, double* error,
                double* norms, Runner& runner, Failure& failure);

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
int read_cells(const FileReader& file, LineCursor& cursor, const TallyBlock& block, const CellTargets& t,
               Runner& runner, Failure& failure);

// D1SUNED's importance rows: result and error (ne, 1, n1, n2, n3), volume
// and the voxel contribution (n1, n2, n3).
struct ImportanceTargets {
    double* result;
    double* error;
    double* volume;
    double* contribution;
};
int read_importance(const FileReader& file, LineCursor& cursor, const TallyBlock& block, const ImportanceTargets& t,
                    Runner& runner, Failure& failure);

// D1SUNED's cells under voxels: one entry per (voxel, cell), in file order;
// the voxels' volumes into volume (n1, n2, n3).
struct VoxelCells {
    std::vector<std::int64_t> voxel, cell;
    std::vector<double> fraction, result, error;
};
int read_voxel_cells(const FileReader& file, LineCursor& cursor, const TallyBlock& block, VoxelCells& out,
                     double* volume, Runner& runner, Failure& failure);

}  // namespace mesh
}  // namespace meshtal

#endif
