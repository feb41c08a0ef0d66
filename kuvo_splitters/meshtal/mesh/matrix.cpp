// The matrix layouts. For each energy group (Total last), each time group
// (Total last) and each bin of the slicing axis, MCNP writes two tables:
//
//   Energy Bin:  0.00E+00 - 1.00E+00 MeV        (or "Total Energy Bin")
//   Time Bin: -1.00E+36 - 1.00E+05 shakes       (with time bins; or "Total Time Bin")
//     Z bin:       0.00   -     5.00            (the slicing axis)
//        Tally Results:  X (across) by Y (down)
//                    1.88        5.62           (centres of the across axis)
//            1.50 1.00000e+00 7.00000e+00       (centre of the down axis, one value per column)
//        Relative Errors
//                    1.88        5.62
//            1.50 0.07600     0.08800           (errors in F format: the same doubles as in E format)
//
// ij slices along the third axis, ik along the second, jk along the first.
// A tally of one energy (time) group may head it "Total Energy Bin", as
// D1SUNED does. D1SUNED's source importance meshes head each target
// tally's tables with "Tally target: 14" and "Tally norm: 1.88672E-01"
// instead of energy groups.
//
// The same file holds D1SUNED's two row layouts, read line by line: the
// importance rows ("INDEX X Y Z DX DY DZ Volume Vox. Cont.", then the
// group's results and their errors one a line) and its cells under voxels
// ("INDEX X Y Z Volume ncel", then ncel lines "cell fraction", then the
// result and the error of each cell one a line).
//
// Each line of these layouts has its line end: a file whose last line has
// none was cut inside it (EOFError).
#include "tables.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "columns.h"
#include "labels.h"
#include "numbers.h"

namespace meshtal {
namespace mesh {

using lines::Range;

namespace {

struct TableReader {
    LineCursor& cursor;
    Failure& failure;
    const FileReader& file;
    const TallyBlock& block;
    std::string where;  // "after 3 of 8 tables": for the end of the file
    LineRef line;

    std::string tally() const { return "tally " + std::to_string(block.number); }
    int next(const char* expected) {
        (void)expected;
        int r = cursor.next(line);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 0) {
            failure.cut(std::max(1LL, cursor.line_number() - 1), tally() + " ends " + where);
            return -1;
        }
        // MCNP ends every line of these layouts with a line end (a blank
        // line follows the last): without one the file was cut in it.
        if (lacks_line_end(file, line)) {
            failure.cut(line.number, tally() + " ends inside a line, " + where);
            return -1;
        }
        return 0;
    }
    // A value line that is no row of its layout: at the file's cut last
    // line, the end of the file inside it; a blank or next tally's line
    // where rows still belong, what was counted.
    int row_fail(const std::string& what, const std::string& counted) {
        if (lacks_line_end(file, line)) {
            failure.cut(line.number, tally() + " ends inside a row, " + where);
            return -1;
        }
        if (!counted.empty() && (lines::is_blank(line.begin, line.end) || is_tally_number_line(line.begin, line.end))) {
            failure.counted(line.number, tally() + ": " + counted);
            return -1;
        }
        return fail(what);
    }
    // The file's last line, without its line end, shorter than the row
    // before it (MCNP writes the rows of a block with one width).
    int check_cut(std::size_t before) {
        if (before && lacks_line_end(file, line) && static_cast<std::size_t>(line.end - line.begin) < before) {
            failure.cut(line.number, tally() + " ends inside a row, " + where);
            return -1;
        }
        return 0;
    }
    int next_nonblank(const char* expected) {
        do {
            if (next(expected) < 0) return -1;
        } while (lines::is_blank(line.begin, line.end));
        return 0;
    }
    int fail(const std::string& what) {
        if (lacks_line_end(file, line)) {
            failure.cut(line.number, tally() + " ends inside a line, " + where);
            return -1;
        }
        failure.format(line.number, what, line.begin, line.end);
        return -1;
    }
    // One table: the column line (the centres of the across axis), then
    // `down` rows of the down axis's centre and `across` values. Every
    // label is checked against its place: a row lost or written twice, a
    // table of another slice, raise instead of shifting values.
    int table(const LabelColumn& across_labels, const LabelColumn& down_labels, const char* name, double* out,
              std::size_t stride_across, std::size_t stride_down) {
        const std::size_t across = across_labels.named, down = down_labels.named;
        if (next_nonblank("the column line of a table") < 0) return -1;
        std::vector<Range> row(across + 2);
        if (lines::split_words(line.begin, line.end, row.data(), across + 1) != across)
            return fail("a column line of " + std::to_string(across) + " centres");
        for (std::size_t a = 0; a < across; ++a)
            if (!label_names(across_labels, a, row[a].begin, row[a].end))
                return mislabelled(name, "column " + std::to_string(a + 1) + " is for " + across_labels.name + " " +
                                             std::string(row[a].begin, row[a].end) + "; its place is " +
                                             across_labels.name + " " + expected_label(across_labels, a));
        for (std::size_t d = 0; d < down; ++d) {
            if (next("a table row") < 0) return -1;
            const std::string counted = std::to_string(d) + " rows in a table, its bins give " + std::to_string(down);
            if (!row_words(line.begin, line.end, across + 1, row.data()))
                return row_fail("a table row of " + std::to_string(across + 1) + " numbers", counted);
            if (!label_names(down_labels, d, row[0].begin, row[0].end))
                return mislabelled(name, "the row is for " + down_labels.name + " " +
                                             std::string(row[0].begin, row[0].end) + "; its place is " +
                                             down_labels.name + " " + expected_label(down_labels, d));
            for (std::size_t a = 0; a < across; ++a) {
                double v;
                if (!parse_number(row[a + 1].begin, row[a + 1].end, &v)) return row_fail("a table row of numbers", "");
                out[a * stride_across + d * stride_down] = v;
            }
        }
        return 0;
    }
    int mislabelled(const char* name, const std::string& what) {
        failure.counted(line.number, tally() + ": " + what + " (" + name + ", " + where + ")");
        return -1;
    }
    // After the last table: the next tally or the end of the file; a row
    // more in the last table, or any other line, is no part of this tally.
    int tables_end(std::size_t all_tables) {
        for (;;) {
            LineRef ahead;
            int r = cursor.peek(ahead);
            if (r < 0) {
                failure.io(-r);
                return -1;
            }
            // The file's last line, without its line end: the next tally's
            // cut header, or not; its reader says which.
            if (r == 0 || is_tally_number_line(ahead.begin, ahead.end) || lacks_line_end(file, ahead)) return 0;
            cursor.next(line);
            if (lines::is_blank(line.begin, line.end)) continue;
            failure.counted(line.number, tally() + ": a line after its " + std::to_string(all_tables) +
                                             " tables, where the next tally or the end of the file belongs (got: " +
                                             std::string(line.begin, std::min<std::size_t>(60, static_cast<std::size_t>(line.end - line.begin))) + ")");
            return -1;
        }
    }
    // One number alone on a line.
    int single(double* v, const char* what) {
        if (next(what) < 0) return -1;
        Range words[2];
        if (lines::split_words(line.begin, line.end, words, 2) != 1 || !parse_number(words[0].begin, words[0].end, v))
            return row_fail(what, "");
        return 0;
    }
};

std::size_t in_words(const LineRef& line) {
    Range words[1];
    return lines::split_words(line.begin, line.end, words, 1);
}

bool word_is(const LineRef& line, std::size_t k, const char* literal) {
    Range words[8];
    std::size_t n = lines::split_words(line.begin, line.end, words, 8);
    return k < n && k < 8 && words[k].equals(literal);
}

const char* slice_name(const TallyBlock& block, int axis) {
    static const char* const cartesian[3] = {"x", "y", "z"};
    static const char* const cylinder[3] = {"r", "z", "theta"};
    return block.cylinder ? cylinder[axis] : cartesian[axis];
}

// "X bin:  0.00  -  1.00": the bounds of bin `index` of `bounds` (within
// their printing); a heading of another shape is not judged here.
bool bounds_named(const LineRef& line, const std::vector<double>& bounds, std::size_t index) {
    Range w[8];
    std::size_t n = lines::split_words(line.begin, line.end, w, 8);
    std::size_t from = 0;
    while (from < n && from < 8 && !w[from].equals("-")) ++from;
    if (n != from + 2 || from < 3 || index + 1 >= bounds.size()) return true;
    double lo, hi;
    if (!parse_number(w[from - 1].begin, w[from - 1].end, &lo) || !parse_number(w[from + 1].begin, w[from + 1].end, &hi))
        return true;
    auto near = [](double printed, const Range& r, double want) {
        return std::fabs(printed - want) <= printed_ulp(r.begin, r.end) * (1 + 1e-9) + 1e-9 * std::fabs(want);
    };
    return near(lo, w[from - 1], bounds[index]) && near(hi, w[from + 1], bounds[index + 1]);
}

bool words_are(const LineRef& line, std::initializer_list<const char*> expected) {
    Range words[8];
    std::size_t n = lines::split_words(line.begin, line.end, words, 8);
    std::size_t k = 0;
    for (const char* w : expected) {
        if (k >= n || !words[k].equals(w)) return false;
        ++k;
    }
    return true;
}

}  // namespace

int read_matrix(const FileReader& file, LineCursor& cursor, const TallyBlock& block, double* result, double* error,
                double* norms, Runner& runner, Failure& failure) {
    int across = 0, down = 1, slice = 2;
    const Layout tables = block.layout == Layout::kSrcimp ? block.tables : block.layout;
    if (tables == Layout::kIK) down = 2, slice = 1;
    if (tables == Layout::kJK) across = 1, down = 2, slice = 0;
    const std::size_t stride[3] = {block.n[1] * block.n[2], block.n[2], 1};
    const std::size_t cells = block.cells();
    LabelColumn across_labels, down_labels;
    centre_column(block, across, across_labels);
    centre_column(block, down, down_labels);
    int status = 0;
    bool finished = runner.run(1, [&](std::size_t, Poll& poll) {
        TableReader in{cursor, failure, file, block, "", LineRef()};
        std::size_t tables = 0;
        const std::size_t all_tables = block.groups() * block.n[slice];
        for (std::size_t e = 0; e < block.ne && status == 0; ++e)
            for (std::size_t t = 0; t < block.nt && status == 0; ++t)
                for (std::size_t s = 0; s < block.n[slice] && status == 0; ++s) {
                    in.where = "after " + std::to_string(tables) + " of its " + std::to_string(all_tables) + " tables";
                    // Headings up to "Tally Results:".
                    for (;;) {
                        if (in.next_nonblank("a 'Tally Results:' table") < 0) {
                            status = -1;
                            return;
                        }
                        if (words_are(in.line, {"Tally", "Results:"})) break;
                        bool energy = words_are(in.line, {"Energy", "Bin:"}) ||
                                      words_are(in.line, {"Total", "Energy", "Bin"});
                        bool time = words_are(in.line, {"Time", "Bin:"}) || words_are(in.line, {"Total", "Time", "Bin"});
                        bool total = words_are(in.line, {"Total"});
                        // The only group of an axis may be headed as the Total.
                        bool e_total = block.e_total ? e + 1 == block.ne : (total && block.ne == 1);
                        bool t_total = block.t_total ? t + 1 == block.nt : (total && block.nt == 1);
                        if (block.srcimp) {
                            Range w[4];
                            std::size_t n = lines::split_words(in.line.begin, in.line.end, w, 4);
                            if (n == 3 && w[0].equals("Tally") && w[1].equals("target:")) {
                                double target;
                                if (t != 0 || s != 0 || !parse_number(w[2].begin, w[2].end, &target) ||
                                    e >= block.targets.size() || target != static_cast<double>(block.targets[e])) {
                                    status = in.fail("the tables of target tally " +
                                                     (e < block.targets.size() ? std::to_string(block.targets[e]) : std::string("?")));
                                    return;
                                }
                                continue;
                            }
                            if (n == 3 && w[0].equals("Tally") && w[1].equals("norm:")) {
                                if (t != 0 || s != 0 || !parse_number(w[2].begin, w[2].end, &norms[e])) {
                                    status = in.fail("a target tally's norm before its tables");
                                    return;
                                }
                                continue;
                            }
                        }
                        bool slice_line = (in_words(in.line) >= 2 && word_is(in.line, 1, "bin:")) ||
                                          (word_is(in.line, 0, "Theta") && word_is(in.line, 1, "bin"));
                        if (is_tally_number_line(in.line.begin, in.line.end)) {
                            status = in.mislabelled("Tally Results", "its tables stop after " + std::to_string(tables) +
                                                                         " of " + std::to_string(all_tables) +
                                                                         ", the next tally begins");
                            return;
                        }
                        if (!energy && !time && !total && !slice_line) {
                            status = in.fail("a table heading ('Energy Bin:', 'Time Bin:', '<axis> bin:' or "
                                             "'Tally Results:')");
                            return;
                        }
                        if (slice_line && !bounds_named(in.line, block.axes[slice], s)) {
                            status = in.mislabelled("Tally Results", std::string("the table heading names another ") +
                                                                         slice_name(block, slice) + " bin than " +
                                                                         std::to_string(s + 1) + " of " +
                                                                         std::to_string(block.n[slice]));
                            return;
                        }
                        if ((energy && (t != 0 || s != 0)) || (time && s != 0) || (energy && total != e_total) ||
                            (time && total != t_total)) {
                            status = in.fail("the tables of energy group " + std::to_string(e + 1) + ", time group " +
                                             std::to_string(t + 1) + ", slice " + std::to_string(s + 1));
                            return;
                        }
                    }
                    std::size_t base = (e * block.nt + t) * cells + s * stride[slice];
                    if (in.table(across_labels, down_labels, "Tally Results", result + base, stride[across], stride[down]) < 0) {
                        status = -1;
                        return;
                    }
                    if (in.next_nonblank("'Relative Errors'") < 0) {
                        status = -1;
                        return;
                    }
                    if (!words_are(in.line, {"Relative", "Errors"})) {
                        status = in.fail("'Relative Errors'");
                        return;
                    }
                    if (in.table(across_labels, down_labels, "Relative Errors", error + base, stride[across], stride[down]) < 0) {
                        status = -1;
                        return;
                    }
                    if (++tables % 64 == 0 && poll.should_stop()) {
                        status = -2;
                        return;
                    }
                }
        if (status == 0) status = in.tables_end(all_tables);
    });
    if (!finished) return -2;
    return status;
}

int read_cells(const FileReader& file, LineCursor& cursor, const TallyBlock& block, const CellTargets& out,
               Runner& runner, Failure& failure) {
    const std::size_t columns = block.columns;
    const std::size_t k = block.result_column;
    const std::size_t first = k - 7;  // the Cell column
    int status = 0;
    bool finished = runner.run(1, [&](std::size_t, Poll& poll) {
        TableReader in{cursor, failure, file, block, "", LineRef()};
        std::vector<Range> words(columns);
        std::size_t row = 0, before = 0;
        const std::size_t rows = block.groups() * block.cell_rows;
        // The rows run through the voxels in C order (the last axis
        // fastest); the count list runs the first axis fastest ("loop x,y,z").
        const std::size_t n1 = block.n[0], n2 = block.n[1], n3 = block.n[2];
        for (std::size_t g = 0; g < block.groups(); ++g)
            for (std::size_t v = 0; v < block.cells(); ++v)
                for (std::size_t c = 0, cells_here = block.cells_per_voxel[v / (n2 * n3) + n1 * ((v / n3) % n2 + n2 * (v % n3))];
                     c < cells_here; ++c, ++row) {
                    in.where = "after " + std::to_string(row) + " of " + std::to_string(rows) + " rows";
                    if (in.next("a cell row") < 0) {
                        status = -1;
                        return;
                    }
                    if (!row_words(in.line.begin, in.line.end, columns, words.data())) {
                        status = in.row_fail("a cell row of " + std::to_string(columns) + " columns",
                                             std::to_string(row) + " cell rows, its cell counts give " + std::to_string(rows));
                        return;
                    }
                    if (in.check_cut(before) < 0) {
                        status = -1;
                        return;
                    }
                    before = static_cast<std::size_t>(in.line.end - in.line.begin);
                    double cell, material;
                    bool ok = parse_number(words[first].begin, words[first].end, &cell) &&
                              parse_number(words[first + 1].begin, words[first + 1].end, &material) &&
                              parse_number(words[first + 2].begin, words[first + 2].end, &out.density[row]) &&
                              parse_number(words[first + 3].begin, words[first + 3].end, &out.volume[row]) &&
                              parse_number(words[k].begin, words[k].end, &out.result[row]) &&
                              parse_number(words[k + 1].begin, words[k + 1].end, &out.error[row]);
                    if (!ok || cell != static_cast<double>(static_cast<std::int64_t>(cell)) ||
                        material != static_cast<double>(static_cast<std::int64_t>(material))) {
                        status = in.row_fail("a cell row of numbers (integer cell and material)", "");
                        return;
                    }
                    out.voxel[row] = static_cast<std::int64_t>(v);
                    out.cell[row] = static_cast<std::int64_t>(cell);
                    out.material[row] = static_cast<std::int64_t>(material);
                    if ((row & (kPollRows - 1)) == kPollRows - 1 && poll.should_stop()) {
                        status = -2;
                        return;
                    }
                }
    });
    if (!finished) return -2;
    return status;
}

namespace {

// The words of a line as numbers, exactly `count` of them.
bool numbers_of_line(const LineRef& line, std::size_t count, double* out) {
    std::vector<Range> words(count + 1);
    if (lines::split_words(line.begin, line.end, words.data(), count + 1) != count) return false;
    for (std::size_t k = 0; k < count; ++k)
        if (!parse_number(words[k].begin, words[k].end, &out[k])) return false;
    return true;
}

// After the last voxel's lines: the end of the file, a blank line or the
// next tally.
int block_ends(TableReader& in, std::size_t cells) {
    LineRef ahead;
    int r = in.cursor.peek(ahead);
    if (r < 0) {
        in.failure.io(-r);
        return -1;
    }
    if (r == 0 || lines::is_blank(ahead.begin, ahead.end) || is_tally_number_line(ahead.begin, ahead.end)) return 0;
    in.failure.counted(ahead.number, in.tally() + ": more voxel rows than the " + std::to_string(cells) + " its bins give");
    return -1;
}

bool is_integer(double v) { return v == static_cast<double>(static_cast<long long>(v)); }

// The voxel a row names by its 1-based INDEX (the voxels in C order, the
// last axis fastest), checked against the row's centre for Cartesian
// meshes (printed rounded: the centre lies within the voxel's bounds).
bool voxel_of(const TallyBlock& block, double index, const double* centre, std::size_t* voxel) {
    if (!is_integer(index) || index < 1 || index > static_cast<double>(block.cells())) return false;
    const std::size_t v = static_cast<std::size_t>(index) - 1;
    if (!block.cylinder) {
        const std::size_t at[3] = {v / (block.n[1] * block.n[2]), (v / block.n[2]) % block.n[1], v % block.n[2]};
        for (int k = 0; k < 3; ++k) {
            const std::vector<double>& b = block.axes[k];
            if (!(centre[k] >= b[at[k]] - 1e-3 && centre[k] <= b[at[k] + 1] + 1e-3)) return false;
        }
    }
    *voxel = v;
    return true;
}

// The next of a block's voxel rows (row numbers from 0): `n` numbers into w,
// INDEX X Y Z first, naming a voxel of the mesh not seen before (its index
// into *v, marked in `seen`), the rest passing `row_ok`. 0, or -1 with the
// failure said (`form` the row's layout, `each` what a row must name).
template <typename RowOk>
int voxel_row(TableReader& in, const TallyBlock& block, std::size_t row, std::size_t n, double* w,
              const char* form, const char* each, std::vector<bool>& seen, RowOk&& row_ok, std::size_t* v) {
    const std::size_t cells = block.cells();
    in.where = "after " + std::to_string(row) + " of its " + std::to_string(cells) + " voxel rows";
    if (in.next("a voxel row") < 0) return -1;
    if (!numbers_of_line(in.line, n, w))
        return in.row_fail(form, std::to_string(row) + " voxel rows, its bins give " + std::to_string(cells));
    if (!voxel_of(block, w[0], w + 1, v) || seen[*v] || !row_ok(w)) return in.fail(each);
    seen[*v] = true;
    return 0;
}

}  // namespace

int read_importance(const FileReader& file, LineCursor& cursor, const TallyBlock& block, const ImportanceTargets& out,
                    Runner& runner, Failure& failure) {
    const std::size_t cells = block.cells(), groups = block.groups();
    int status = 0;
    bool finished = runner.run(1, [&](std::size_t, Poll& poll) {
        TableReader in{cursor, failure, file, block, "", LineRef()};
        std::vector<bool> seen(cells, false);
        for (std::size_t row = 0; row < cells; ++row) {
            double w[9];
            std::size_t v = 0;
            status = voxel_row(in, block, row, 9, w, "a voxel row 'INDEX X Y Z DX DY DZ Volume Vox. Cont.'",
                               "a voxel row of a voxel of the mesh, each once", seen,
                               [](const double*) { return true; }, &v);
            if (status < 0) return;
            out.volume[v] = w[7];
            out.contribution[v] = w[8];
            in.where = "inside the values of voxel row " + std::to_string(row + 1) + " of " + std::to_string(cells);
            for (std::size_t g = 0; g < groups; ++g)
                if (in.single(&out.result[g * cells + v], "a result of the voxel, one a line") < 0) {
                    status = -1;
                    return;
                }
            for (std::size_t g = 0; g < groups; ++g)
                if (in.single(&out.error[g * cells + v], "a relative error of the voxel, one a line") < 0) {
                    status = -1;
                    return;
                }
            if ((row & 1023) == 1023 && poll.should_stop()) {
                status = -2;
                return;
            }
        }
        status = block_ends(in, cells);
    });
    if (!finished) return -2;
    return status;
}

int read_voxel_cells(const FileReader& file, LineCursor& cursor, const TallyBlock& block, VoxelCells& out,
                     double* volume, Runner& runner, Failure& failure) {
    const std::size_t cells = block.cells();
    // Every voxel's row takes a few dozen bytes: a count of cells beyond
    // what the rest of the file holds is a broken row.
    if (long long r = file.settle(block.values_offset, std::uint64_t(block.cells()) * 64)) {  // streamed: what the rows need, or the end
        failure.io(static_cast<int>(-r));
        return -1;
    }
    const std::uint64_t left = file.size() - std::min<std::uint64_t>(file.size(), block.values_offset);
    int status = 0;
    bool finished = runner.run(1, [&](std::size_t, Poll& poll) {
        TableReader in{cursor, failure, file, block, "", LineRef()};
        std::vector<bool> seen(cells, false);
        for (std::size_t row = 0; row < cells; ++row) {
            double w[6];
            std::size_t v = 0;
            status = voxel_row(in, block, row, 6, w, "a voxel row 'INDEX X Y Z Volume ncel'",
                               "a voxel row of a voxel of the mesh, each once, and its count of cells", seen,
                               [&](const double* x) {
                                   return is_integer(x[5]) && x[5] >= 0 && x[5] * 6 <= static_cast<double>(left);
                               },
                               &v);
            if (status < 0) return;
            volume[v] = w[4];
            const std::size_t ncel = static_cast<std::size_t>(w[5]);
            const std::size_t first = out.cell.size();
            in.where = "inside the cells of voxel row " + std::to_string(row + 1) + " of " + std::to_string(cells);
            for (std::size_t c = 0; c < ncel; ++c) {
                if (in.next("a cell line 'cell fraction'") < 0) {
                    status = -1;
                    return;
                }
                double cf[2];
                if (!numbers_of_line(in.line, 2, cf) || !is_integer(cf[0])) {
                    status = in.row_fail("a cell line 'cell fraction'", "");
                    return;
                }
                out.voxel.push_back(static_cast<std::int64_t>(v));
                out.cell.push_back(static_cast<std::int64_t>(cf[0]));
                out.fraction.push_back(cf[1]);
                out.result.push_back(0.0);
                out.error.push_back(0.0);
            }
            for (std::size_t c = 0; c < ncel; ++c) {
                if (in.single(&out.result[first + c], "a cell's result, one a line") < 0 ||
                    in.single(&out.error[first + c], "a cell's relative error, one a line") < 0) {
                    status = -1;
                    return;
                }
            }
            if ((row & 1023) == 1023 && poll.should_stop()) {
                status = -2;
                return;
            }
        }
        status = block_ends(in, cells);
    });
    if (!finished) return -2;
    return status;
}

}  // namespace mesh
}  // namespace meshtal
