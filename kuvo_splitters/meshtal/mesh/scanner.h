// The road of one file through the mesh reader, without the interpreter:
// the run header, then for each tally its header, its bin block and the
// opening of its value block, found line by line; the value rows themselves
// are left to the layout parsers (columns.cpp, matrix.cpp, cuv.cpp).
//
// A meshtal file:
//
//   mcnp   version 6     ld=...  probid =  ...        run header: probid line,
//    title line                                        title line,
//    Number of histories used for normalizing tallies =  1.00    and histories
//
//    Mesh Tally Number        14                       tally header: number,
//    neutron  mesh tally.                              particle line (comment
//                                                      lines may come before it,
//    Tally bin boundaries:                             modifier lines after it)
//       X direction:  ...   (or origin/R/Z/Theta)      bin block
//       Time bin boundaries: ...   (optional)
//       Energy bin boundaries: ...
//                                                      value block, one of:
//      Energy  X  Y  Z  Result  Rel Error  [Volume  Rslt * Vol]   columns
//    Energy Bin: ... / Time Bin: ... / Z bin: ... tables                matrix
//    Void_Record= ... Number_of_..._per_voxel ... Cell Mat Density ...  cell under voxel
//
// Dumps and derived codes leave out the probid line: the file then starts
// with the title and the histories line, followed by a blank line.
#ifndef KUVO_MESHTAL_MESH_SCANNER_H
#define KUVO_MESHTAL_MESH_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../core/file_reader.h"
#include "../core/lines.h"

namespace meshtal {
namespace mesh {

// What went wrong, for the frame to raise: a format error at a line, a read
// error (errno), or nothing.
struct Failure {
    enum Kind { kNone, kFormat, kIO } kind = kNone;
    int err = 0;
    long long line = 0;
    std::string expected;
    std::string got;
    bool failed() const { return kind != kNone; }
    void format(long long at, const std::string& what, const char* b = nullptr, const char* e = nullptr);
    void io(int errnum) {
        kind = kIO;
        err = errnum;
    }
};

struct RunHeader {
    std::string probid, title;
    long long nps = 0;
};

enum class Layout { kCol, kCf, kIJ, kIK, kJK, kCuv };
const char* layout_name(Layout layout);

struct TallyBlock {
    long long number = 0;
    long long line = 0;      // of the "Mesh Tally Number" line
    long long why_line = 0;  // of the line that made a tally one to pass over
    std::string particle, comment;
    bool cylinder = false;
    std::vector<double> axes[3];  // x y z, or r z t
    std::vector<double> energy, time;
    bool has_time = false;
    double origin[3] = {0, 0, 0}, axis[3] = {0, 0, 0}, vec[3] = {0, 0, 0};
    bool has_vec = false;
    std::size_t n[3] = {0, 0, 0};
    std::size_t ne = 1, nt = 1;  // groups, totals included
    bool e_total = false, t_total = false;

    Layout layout = Layout::kCol;
    // Columns (col, cf, cuv): the number of columns, where the result stands.
    std::size_t columns = 0, result_column = 0;
    // Cell under voxel: the cell-count list per voxel that the rows follow.
    std::vector<std::size_t> cells_per_voxel;
    std::size_t cell_rows = 0;  // rows per group
    // Where the rows (columns) or the first group heading (matrix) begin.
    std::uint64_t values_offset = 0;
    long long values_line = 0;

    std::size_t cells() const { return n[0] * n[1] * n[2]; }
    std::size_t groups() const { return ne * nt; }
};

class Scanner {
public:
    explicit Scanner(const FileReader& file) : cursor_(file) {}

    // 0 ok; -1 with *failure set.
    int run_header(RunHeader& out, Failure& failure);
    // 1: a tally's head, bins and value opening read into out, the cursor at
    // its first value line; 2: a tally of a layout or bin kind this reader
    // does not know, passed over (out.number and `why` tell which); 0: end
    // of the file; -1: failure.
    int next_tally(TallyBlock& out, std::string& why, Failure& failure);
    // Passes over the value block of a tally read by next_tally; 0 or -1.
    int skip_values(const TallyBlock& block, Failure& failure);
    // Passes over lines up to the next "Mesh Tally Number" line (not taken).
    int skip_to_next_tally(Failure& failure);

    LineCursor& cursor() { return cursor_; }

private:
    int read_tally_head(TallyBlock& out, Failure& failure);
    int read_bins(TallyBlock& out, std::string& why, Failure& failure);
    int read_value_opening(TallyBlock& out, std::string& why, Failure& failure);
    int read_cuv_preamble(TallyBlock& out, Failure& failure);
    int next_line(LineRef& line, Failure& failure, const char* expected);
    int next_nonblank(LineRef& line, Failure& failure, const char* expected);
    LineCursor cursor_;
};

bool is_tally_number_line(const char* b, const char* e);

}  // namespace mesh
}  // namespace meshtal

#endif
