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
#include "tables.h"

#include <string>
#include <vector>

#include "columns.h"
#include "numbers.h"

namespace meshtal {
namespace mesh {

using lines::Range;

namespace {

struct TableReader {
    LineCursor& cursor;
    Failure& failure;
    LineRef line;

    int next(const char* expected) {
        int r = cursor.next(line);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 0) {
            failure.format(cursor.line_number(), std::string(expected) + ", not the end of the file");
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
        failure.format(line.number, what, line.begin, line.end);
        return -1;
    }
    // One table: the column line, then `down` rows of 1 + across words.
    int table(std::size_t across, std::size_t down, double* out, std::size_t stride_across,
              std::size_t stride_down) {
        if (next_nonblank("the column line of a table") < 0) return -1;
        Range words[2];
        if (lines::split_words(line.begin, line.end, words, 2) != across)
            return fail("a column line of " + std::to_string(across) + " centres");
        std::vector<Range> row(across + 1);
        for (std::size_t d = 0; d < down; ++d) {
            if (next("a table row") < 0) return -1;
            if (!row_words(line.begin, line.end, across + 1, row.data()))
                return fail("a table row of " + std::to_string(across + 1) + " numbers");
            for (std::size_t a = 0; a < across; ++a) {
                double v;
                if (!parse_number(row[a + 1].begin, row[a + 1].end, &v)) return fail("a table row of numbers");
                out[a * stride_across + d * stride_down] = v;
            }
        }
        return 0;
    }
};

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

int read_matrix(LineCursor& cursor, const TallyBlock& block, double* result, double* error, Runner& runner,
                Failure& failure) {
    int across = 0, down = 1, slice = 2;
    if (block.layout == Layout::kIK) down = 2, slice = 1;
    if (block.layout == Layout::kJK) across = 1, down = 2, slice = 0;
    const std::size_t stride[3] = {block.n[1] * block.n[2], block.n[2], 1};
    const std::size_t cells = block.cells();
    int status = 0;
    bool finished = runner.run(1, [&](std::size_t, Poll& poll) {
        TableReader in{cursor, failure, LineRef()};
        std::size_t tables = 0;
        for (std::size_t e = 0; e < block.ne && status == 0; ++e)
            for (std::size_t t = 0; t < block.nt && status == 0; ++t)
                for (std::size_t s = 0; s < block.n[slice] && status == 0; ++s) {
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
                        if ((energy && (t != 0 || s != 0)) || (time && s != 0) ||
                            (energy && total != (block.e_total && e + 1 == block.ne)) ||
                            (time && total != (block.t_total && t + 1 == block.nt))) {
                            status = in.fail("the tables of energy group " + std::to_string(e + 1) + ", time group " +
                                             std::to_string(t + 1) + ", slice " + std::to_string(s + 1));
                            return;
                        }
                    }
                    std::size_t base = (e * block.nt + t) * cells + s * stride[slice];
                    if (in.table(block.n[across], block.n[down], result + base, stride[across], stride[down]) < 0) {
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
                    if (in.table(block.n[across], block.n[down], error + base, stride[across], stride[down]) < 0) {
                        status = -1;
                        return;
                    }
                    if (++tables % 64 == 0 && poll.should_stop()) {
                        status = -2;
                        return;
                    }
                }
    });
    if (!finished) return -2;
    return status;
}

int read_cells(LineCursor& cursor, const TallyBlock& block, const CellTargets& out, Runner& runner,
               Failure& failure) {
    const std::size_t columns = block.columns;
    const std::size_t k = block.result_column;
    const std::size_t first = k - 7;  // the Cell column
    int status = 0;
    bool finished = runner.run(1, [&](std::size_t, Poll& poll) {
        TableReader in{cursor, failure, LineRef()};
        std::vector<Range> words(columns);
        std::size_t row = 0;
        // The rows run through the voxels in C order (the last axis
        // fastest); the count list runs the first axis fastest ("loop x,y,z").
        const std::size_t n1 = block.n[0], n2 = block.n[1], n3 = block.n[2];
        for (std::size_t g = 0; g < block.groups(); ++g)
            for (std::size_t v = 0; v < block.cells(); ++v)
                for (std::size_t c = 0, cells_here = block.cells_per_voxel[v / (n2 * n3) + n1 * ((v / n3) % n2 + n2 * (v % n3))];
                     c < cells_here; ++c, ++row) {
                    if (in.next("a cell row") < 0) {
                        status = -1;
                        return;
                    }
                    if (!row_words(in.line.begin, in.line.end, columns, words.data())) {
                        status = in.fail("a cell row of " + std::to_string(columns) + " columns");
                        return;
                    }
                    double cell, material;
                    bool ok = parse_number(words[first].begin, words[first].end, &cell) &&
                              parse_number(words[first + 1].begin, words[first + 1].end, &material) &&
                              parse_number(words[first + 2].begin, words[first + 2].end, &out.density[row]) &&
                              parse_number(words[first + 3].begin, words[first + 3].end, &out.volume[row]) &&
                              parse_number(words[k].begin, words[k].end, &out.result[row]) &&
                              parse_number(words[k + 1].begin, words[k + 1].end, &out.error[row]);
                    if (!ok || cell != static_cast<double>(static_cast<std::int64_t>(cell)) ||
                        material != static_cast<double>(static_cast<std::int64_t>(material))) {
                        status = in.fail("a cell row of numbers (integer cell and material)");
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

}  // namespace mesh
}  // namespace meshtal
