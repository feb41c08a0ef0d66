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
//
// D1SUNED, an MCNP derivative, writes more:
// - list axes where the energy (or time) line stands: "Daughter Nuclides
//   list:", "Parent Nuclides list:", "Cells list:", "Decay times:", each
//   followed by its labels ("0.001 26059.002"); the rows then have a
//   "Nuclide bin" (Cell, Decay) column where the energy column stands, with
//   the label's index 1, 2, ... and "Total";
// - its cell-under-voxel form: "Energy bin number:" in the bin block, then
//   rows "INDEX X Y Z Volume ncel", each followed by ncel lines "cell
//   fraction" and two value lines (result, error) per cell;
// - source importance meshes ("This is a photon source importance mesh."):
//   "Tally target:" lines before the bin block or before each target's
//   tables, "Target tally number:" / "Target tally :" (a list axis of the
//   target tallies), "Tally norm:", and either matrix tables or a
//   "GEOMETRY IMESH" pair of numbers and rows "INDEX X Y Z DX DY DZ Volume
//   Vox. Cont.", each followed by ne result lines and ne error lines.
#ifndef KUVO_MESHTAL_MESH_SCANNER_H
#define KUVO_MESHTAL_MESH_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../core/file_reader.h"
#include "../core/lines.h"

namespace meshtal {
namespace mesh {

// What went wrong, for the frame to raise: a format error at a line, a read
// error (errno), or nothing.
// kEnd: the file ends inside a tally (EOFError); `message` then says
// where. A format failure with a `message` says what was counted instead
// of what was expected.
struct Failure {
    enum Kind { kNone, kFormat, kIO, kEnd } kind = kNone;
    int err = 0;
    long long line = 0;
    std::string expected;
    std::string got;
    std::string message;
    bool failed() const { return kind != kNone; }
    void format(long long at, const std::string& what, const char* b = nullptr, const char* e = nullptr);
    void counted(long long at, const std::string& what) {
        kind = kFormat;
        line = at;
        message = what;
    }
    void cut(long long at, const std::string& what) {
        kind = kEnd;
        line = at;
        message = what;
    }
    void io(int errnum) {
        kind = kIO;
        err = errnum;
    }
};

struct RunHeader {
    std::string probid, title;
    long long nps = 0;
};

enum class Layout { kCol, kCf, kIJ, kIK, kJK, kCuv, kSrcimp };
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
    // What the two leading axes hold ("energy", "time", or a derived code's
    // list: "nuclide", "cell", ...), and the labels of a list axis as
    // written (no boundaries then).
    std::string kind[2] = {"energy", "time"};
    bool listed[2] = {false, false};
    std::vector<std::string> labels[2];
    double origin[3] = {0, 0, 0}, axis[3] = {0, 0, 0}, vec[3] = {0, 0, 0};
    bool has_vec = false;
    std::size_t n[3] = {0, 0, 0};
    std::size_t ne = 1, nt = 1;  // groups, totals included
    bool e_total = false, t_total = false;
    // Columns of several energy groups: the Total rows may be left out
    // (the rows stop after the last named group).
    bool e_total_optional = false;

    // Source importance meshes: the target tallies, their norms (one per
    // target), the GEOMETRY and IMESH numbers; `tables` is the matrix
    // layout of a srcimp tally written as tables (kCol: rows).
    bool srcimp = false;
    std::vector<long long> targets;
    std::vector<double> norms;
    std::vector<long long> imesh;
    Layout tables = Layout::kCol;
    // D1SUNED's cell under voxel (rows "INDEX X Y Z Volume ncel").
    bool d1s_cuv = false;
    long long energy_bin_number = -1;

    Layout layout = Layout::kCol;
    // Columns (col, cf, cuv): the number of columns, where the result stands.
    std::size_t columns = 0, result_column = 0;
    // Cell under voxel: the cell-count list per voxel that the rows follow.
    std::vector<std::size_t> cells_per_voxel;
    std::size_t cell_rows = 0;  // rows per group
    // Where the rows (columns) or the first group heading (matrix) begin.
    std::uint64_t values_offset = 0;
    long long values_line = 0;

    // The label columns of column rows (col, cf), for each column before
    // the result: the axis it names (0, 1: the group axes "e" and "T"; 2,
    // 3, 4: the spatial axes) or -1 (not checked); from the row header.
    static constexpr std::size_t kLabelColumns = 8;
    int label_slot[kLabelColumns] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::size_t label_columns = 0;
    // The unit of the last digit of each boundary as printed (the labels
    // of the rows are compared with the bins within both printings).
    std::vector<double> axis_ulp[3], energy_ulp, time_ulp;

    std::size_t cells() const { return n[0] * n[1] * n[2]; }
    std::size_t groups() const { return ne * nt; }
};

class Scanner {
public:
    explicit Scanner(const FileReader& file) : file_(file), cursor_(file) {}

    // 0 ok; -1 with *failure set.
    int run_header(RunHeader& out, Failure& failure);
    // 1: a tally's head, bins and value opening read into out, the cursor at
    // its first value line; 2: a tally of a layout or bin kind this reader
    // does not know, passed over (out.number and `why` tell which); 0: end
    // of the file; -1: failure.
    int next_tally(TallyBlock& out, std::string& why, Failure& failure);
    // Passes over the value block of a tally read by next_tally; 0, -1, or
    // -2 when `keep_going` (asked every few ten thousand lines) says stop;
    // 1 for a tally of tables or D1SUNED's rows that runs to the end of the
    // file: the cursor is back at its values, to be read (and dropped) so
    // that a cut there is seen. `total_rows`, when given, is set to whether
    // the rows held the energy Total of a block that may leave it out
    // (e_total_optional).
    int skip_values(const TallyBlock& block, Failure& failure, const std::function<bool()>& keep_going,
                    bool* total_rows = nullptr);
    // Passes over lines up to the next "Mesh Tally Number" line (not taken).
    int skip_to_next_tally(Failure& failure, const std::function<bool()>& keep_going = nullptr);

    LineCursor& cursor() { return cursor_; }

private:
    int read_tally_head(TallyBlock& out, Failure& failure);
    int read_bins(TallyBlock& out, std::string& why, Failure& failure);
    int read_value_opening(TallyBlock& out, std::string& why, Failure& failure);
    int read_cuv_preamble(TallyBlock& out, Failure& failure);
    int read_srcimp_opening(TallyBlock& out, Failure& failure);
    int read_d1s_cuv_opening(TallyBlock& out, Failure& failure);
    int check_sizes(const TallyBlock& out, Failure& failure);
    int read_label_columns(TallyBlock& out, const char* b, const char* e, Failure& failure);
    int settle_inner_total(TallyBlock& out, Failure& failure);
    int next_line(LineRef& line, Failure& failure, const char* expected);
    // -1 (the end of the file inside the tally) for a line without its line end.
    int whole(const LineRef& line, Failure& failure);
    bool failed_at_cut_end(long long line_number);
    int next_nonblank(LineRef& line, Failure& failure, const char* expected);
    const FileReader& file_;
    LineCursor cursor_;
    // The tally being read and where in it, for the end of the file there.
    long long tally_ = -1;
    const char* stage_ = "";
};

bool is_tally_number_line(const char* b, const char* e);
// The unit of the last digit of a number as printed: 0.01 for "-15.00",
// 1e-5 for "1.00E-03", 1 for "12".
double printed_ulp(const char* b, const char* e);
// The file ends at `end` inside its last line (no line end) and that
// line's last word is shorter than the words of its column are written
// (the last word of the row before when it has as many words, else the
// word before it in the same row): the row was cut inside its last number.
bool last_word_cut(const FileReader& file, std::uint64_t end);
// The line has no line end: it is the file's last and was cut there, or
// the file ends without a last line end.
inline bool lacks_line_end(const FileReader& file, const LineRef& line) {
    const std::uint64_t end = line.offset + static_cast<std::uint64_t>(line.end - line.begin);
    if (!file.streamed()) return end >= file.size();
    // A streamed input's size() lags behind what was read: ask for the byte
    // after the line (a read waits for it, or for the end of the input).
    char after;
    return file.read_at(end, &after, 1) <= 0;
}

}  // namespace mesh
}  // namespace meshtal

#endif
