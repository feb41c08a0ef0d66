// The run header, the tally header, the bin block and the opening of the
// value block (see scanner.h for the layout of a file).
#include "scanner.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "numbers.h"

namespace meshtal {
namespace mesh {

using lines::Range;

namespace {

constexpr std::size_t kMaxWords = 64;
constexpr std::size_t kHeaderLookahead = 64;

std::string text_of(const char* b, const char* e) { return std::string(b, static_cast<std::size_t>(e - b)); }

struct Words {
    Range w[kMaxWords];
    std::size_t n = 0;
    const char* line_end;
    Words(const char* b, const char* e) : line_end(e) {
        n = lines::split_words(b, e, w, kMaxWords);
        if (n > kMaxWords) n = kMaxWords;
    }
    bool is(std::size_t k, const char* literal) const { return k < n && w[k].equals(literal); }
};

// The words from `from` on as numbers, at most `count` of them (a trailing
// comma dropped, as MCNP 5 writes after the origin); false at the first word
// that is none. Works on the whole line: boundary lines can be long.
bool numbers_of(const Words& words, std::size_t from, std::size_t count, std::vector<double>& out) {
    out.clear();
    if (from >= words.n) return true;
    const char* p = words.w[from].begin;
    Range w;
    while (out.size() < count && lines::next_word(p, words.line_end, w)) {
        const char* b = w.begin;
        const char* e = w.end;
        if (e > b && e[-1] == ',') --e;
        double v;
        if (!parse_number(b, e, &v)) return false;
        out.push_back(v);
    }
    return true;
}

bool integer_of(const Range& w, long long* value) {
    std::string text(w.begin, w.end);
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end) return false;
    *value = v;
    return true;
}

// Groups of a bin axis: one per interval, and the Total group MCNP adds
// when there are two or more.
void groups_of(const std::vector<double>& bounds, std::size_t* count, bool* total) {
    std::size_t bins = bounds.size() - 1;
    *total = bins >= 2;
    *count = bins + (*total ? 1 : 0);
}

bool is_bin_heading(const char* b, const char* e) {
    Words words(b, e);
    return words.n == 3 && words.is(0, "Tally") && words.is(1, "bin") && words.is(2, "boundaries:");
}

}  // namespace

void Failure::format(long long at, const std::string& what, const char* b, const char* e) {
    kind = kFormat;
    line = at;
    expected = what;
    got.clear();
    if (b) {
        Range s = lines::strip(b, e);
        got = text_of(s.begin, s.size() > 60 ? s.begin + 60 : s.end);
        if (s.size() > 60) got += "...";
    }
}

const char* layout_name(Layout layout) {
    switch (layout) {
    case Layout::kCol: return "col";
    case Layout::kCf: return "cf";
    case Layout::kIJ: return "ij";
    case Layout::kIK: return "ik";
    case Layout::kJK: return "jk";
    case Layout::kCuv: return "cuv";
    }
    return "?";
}

bool is_tally_number_line(const char* b, const char* e) {
    Words words(b, e);
    return words.n >= 4 && words.is(0, "Mesh") && words.is(1, "Tally") && words.is(2, "Number");
}

int Scanner::next_line(LineRef& line, Failure& failure, const char* expected) {
    int r = cursor_.next(line);
    if (r < 0) {
        failure.io(-r);
        return -1;
    }
    if (r == 0) {
        failure.format(cursor_.line_number(), std::string(expected) + ", not the end of the file");
        return -1;
    }
    return 0;
}

int Scanner::next_nonblank(LineRef& line, Failure& failure, const char* expected) {
    do {
        if (next_line(line, failure, expected) < 0) return -1;
    } while (lines::is_blank(line.begin, line.end));
    return 0;
}

int Scanner::run_header(RunHeader& out, Failure& failure) {
    LineRef line;
    if (next_line(line, failure, "the run header") < 0) return -1;
    std::string first = text_of(line.begin, line.end);
    if (next_line(line, failure, "the run header") < 0) return -1;
    std::string second = text_of(line.begin, line.end);
    long long second_number = line.number;
    auto histories = [](const std::string& text, double* nps) {
        Words words(text.data(), text.data() + text.size());
        return words.n > 0 && parse_number(words.w[words.n - 1].begin, words.w[words.n - 1].end, nps);
    };
    // A dump's two-line header: a histories line, then a blank line.
    double nps = 0;
    LineRef third;
    int r = cursor_.peek(third);
    if (r < 0) {
        failure.io(-r);
        return -1;
    }
    if (histories(second, &nps) && (r == 0 || lines::is_blank(third.begin, third.end))) {
        out.probid.clear();
        out.title = first;
        out.nps = static_cast<long long>(nps);
        (void)second_number;
        return 0;
    }
    if (next_line(line, failure, "the number of histories (third line of the run header)") < 0) return -1;
    std::string text = text_of(line.begin, line.end);
    if (!histories(text, &nps) || !(nps > -9.2e18 && nps < 9.2e18)) {
        failure.format(line.number, "the number of histories at the end of the line", line.begin, line.end);
        return -1;
    }
    out.probid = first;
    out.title = second;
    out.nps = static_cast<long long>(nps);
    return 0;
}

int Scanner::read_tally_head(TallyBlock& out, Failure& failure) {
    // The header lines up to the blank line or the bin heading (not taken).
    std::vector<std::string> head;
    LineRef line;
    bool blank_end = false;
    for (;;) {
        int r = cursor_.peek(line);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 0) break;
        if (lines::is_blank(line.begin, line.end)) {
            blank_end = true;
            break;
        }
        if (is_bin_heading(line.begin, line.end)) break;
        if (head.size() == kHeaderLookahead) {
            failure.format(line.number, "'Tally bin boundaries:' after the tally header", line.begin, line.end);
            return -1;
        }
        head.push_back(text_of(line.begin, line.end));
        cursor_.next(line);
    }
    std::size_t particle_at = head.size();
    for (std::size_t k = 0; k < head.size(); ++k)
        if (lines::ends_with(head[k].data(), head[k].data() + head[k].size(), "mesh tally.")) {
            particle_at = k;
            break;
        }
    if (head.empty()) {
        failure.format(cursor_.line_number(), "the particle line ('... mesh tally.')");
        return -1;
    }
    if (particle_at == head.size()) particle_at = 0;  // no particle line: read as the plain three lines
    const std::string& p = head[particle_at];
    Words words(p.data(), p.data() + p.size());
    out.particle = "unknown";
    for (std::size_t k = 0; k < words.n; ++k)
        if (words.is(k, "neutron")) out.particle = "neutron";
    if (out.particle == "unknown")
        for (std::size_t k = 0; k < words.n; ++k)
            if (words.is(k, "photon")) out.particle = "photon";
    out.comment.clear();
    if (particle_at > 0) {
        for (std::size_t k = 0; k < particle_at; ++k) {
            if (k) out.comment += "\n";
            out.comment += head[k];
        }
    } else if (head.size() >= 2) {
        out.comment = head[1];
    } else if (blank_end) {
        cursor_.next(line);  // the blank line is the (empty) comment
        out.comment = text_of(line.begin, line.end);
    }
    return 0;
}

int Scanner::read_bins(TallyBlock& out, std::string& why, Failure& failure) {
    LineRef line;
    if (next_nonblank(line, failure, "'Tally bin boundaries:'") < 0) return -1;
    if (!is_bin_heading(line.begin, line.end)) {
        failure.format(line.number, "'Tally bin boundaries:'", line.begin, line.end);
        return -1;
    }
    bool seen[3] = {false, false, false};
    bool cartesian = false;
    out.cylinder = false;
    out.has_time = false;
    out.has_vec = false;
    std::vector<double> values;
    for (;;) {
        if (next_line(line, failure, "the bin boundaries") < 0) return -1;
        Words words(line.begin, line.end);
        auto bad_numbers = [&]() {
            failure.format(line.number, "bin boundaries (numbers)", line.begin, line.end);
            return -1;
        };
        if (words.n == 0) {
            out.why_line = line.number;
            why = "its bin block has no energy bin boundaries";
            return 2;
        }
        int axis = -1;
        std::size_t from = 2;
        if (words.is(1, "direction:") && (words.is(0, "X") || words.is(0, "Y") || (words.is(0, "Z") && !out.cylinder))) {
            cartesian = true;
            axis = words.w[0].begin[0] - 'X';
        } else if (words.is(0, "R") && words.is(1, "direction:")) {
            axis = 0;
        } else if (words.is(0, "Z") && words.is(1, "direction:")) {
            axis = 1;
        } else if (words.is(0, "Theta") && words.is(1, "direction")) {
            axis = 2;
            from = 3;
        }
        if (axis >= 0) {
            if (!numbers_of(words, from, SIZE_MAX, values)) return bad_numbers();
            out.axes[axis] = values;
            seen[axis] = true;
            continue;
        }
        bool origin = false;
        for (std::size_t k = 0; k < words.n; ++k)
            if (words.is(k, "origin")) origin = true;
        if (origin) {
            out.cylinder = true;
            for (std::size_t k = 0; k + 1 < words.n; ++k) {
                double* target = nullptr;
                if (words.is(k, "at") && k > 0 && words.is(k - 1, "origin")) target = out.origin;
                if (words.is(k, "in") && k > 0 && words.is(k - 1, "axis")) target = out.axis;
                if (words.is(k, "direction") && k > 0 && words.is(k - 1, "VEC")) {
                    target = out.vec;
                    out.has_vec = true;
                }
                if (!target) continue;
                if (!numbers_of(words, k + 1, 3, values) || values.size() != 3) return bad_numbers();
                for (int j = 0; j < 3; ++j) target[j] = values[static_cast<std::size_t>(j)];
            }
            continue;
        }
        if (words.is(0, "Time") && words.is(1, "bin") && words.is(2, "boundaries:")) {
            if (!numbers_of(words, 3, SIZE_MAX, values)) return bad_numbers();
            out.time = values;
            out.has_time = true;
            continue;
        }
        if (words.is(0, "Energy") && words.is(1, "bin") && words.is(2, "boundaries:")) {
            if (!numbers_of(words, 3, SIZE_MAX, values)) return bad_numbers();
            out.energy = values;
            break;
        }
        out.why_line = line.number;
        why = "its bin block holds '" + text_of(lines::strip(line.begin, line.end).begin,
                                              lines::strip(line.begin, line.end).end) + "'";
        return 2;
    }
    if (cartesian && out.cylinder) {
        failure.format(line.number, "either X/Y/Z or origin/R/Z/Theta bin lines, not both");
        return -1;
    }
    for (int k = 0; k < 3; ++k)
        if (!seen[k] || out.axes[k].size() < 2) {
            static const char* const names[2][3] = {{"X", "Y", "Z"}, {"R", "Z", "Theta"}};
            failure.format(line.number, std::string("a ") + names[out.cylinder][k] +
                                            " direction line with two or more boundaries before the energy line");
            return -1;
        }
    if (out.energy.size() < 2 || (out.has_time && out.time.size() < 2)) {
        failure.format(line.number, "two or more bin boundaries", line.begin, line.end);
        return -1;
    }
    for (int k = 0; k < 3; ++k) out.n[k] = out.axes[k].size() - 1;
    groups_of(out.energy, &out.ne, &out.e_total);
    if (out.has_time)
        groups_of(out.time, &out.nt, &out.t_total);
    else {
        out.nt = 1;
        out.t_total = false;
    }
    return 1;
}

namespace {

// The letter of a column before the result: a known axis, or 0.
bool known_column(const Range& w, bool cuv) {
    static const char* const axes[] = {"Energy", "Time", "X", "Y", "Z", "R", "Th", "Theta"};
    for (const char* a : axes)
        if (w.equals(a)) return true;
    if (cuv)
        for (const char* a : {"Cell", "Mat", "Density", "Volume"})
            if (w.equals(a)) return true;
    return false;
}

}  // namespace

int Scanner::read_cuv_preamble(TallyBlock& out, Failure& failure) {
    // Void_Record=on|off, then one or two lists of per-voxel cell counts.
    LineRef line;
    bool void_on = false;
    std::vector<std::size_t> lists[2];  // all cells, material cells
    bool have[2] = {false, false};
    const std::size_t cells = out.cells();
    for (;;) {
        if (next_nonblank(line, failure, "the column header of the cell-under-voxel rows") < 0) return -1;
        Range s = lines::strip(line.begin, line.end);
        if (s.starts_with("Void_Record=")) {
            void_on = Range{s.begin + 12, s.end}.equals("on");
            continue;
        }
        int which = -1;
        if (s.starts_with("Number_of_cells_per_voxel")) which = 0;
        if (s.starts_with("Number_of_material_cells_per_voxel")) which = 1;
        if (which < 0) break;
        std::vector<std::size_t>& list = lists[which];
        have[which] = true;
        while (list.size() < cells) {
            if (next_line(line, failure, "the per-voxel cell counts") < 0) return -1;
            Words words(line.begin, line.end);
            const char* p = line.begin;
            Range w;
            while (lines::next_word(p, line.end, w)) {
                long long v;
                if (!integer_of(w, &v) || v < 0) {
                    failure.format(line.number, "per-voxel cell counts (integers)", line.begin, line.end);
                    return -1;
                }
                list.push_back(static_cast<std::size_t>(v));
            }
            if (words.n == 0) {
                failure.format(line.number, "a per-voxel cell count for each of the " + std::to_string(cells) + " voxels");
                return -1;
            }
        }
        if (list.size() != cells) {
            failure.format(line.number, "one per-voxel cell count for each of the " + std::to_string(cells) + " voxels",
                           line.begin, line.end);
            return -1;
        }
    }
    int use = (void_on && have[0]) || !have[1] ? 0 : 1;
    if (!have[use]) {
        failure.format(line.number, "a Number_of_..._cells_per_voxel list before the rows", line.begin, line.end);
        return -1;
    }
    out.cells_per_voxel.swap(lists[use]);
    out.cell_rows = 0;
    for (std::size_t c : out.cells_per_voxel) out.cell_rows += c;
    // The column header: [Energy] [Time] Cell Mat Density Volume <3 axes> Result Rel Error
    Words words(line.begin, line.end);
    std::size_t base = 0;
    while (base < words.n && (words.is(base, "Energy") || words.is(base, "Time"))) ++base;
    bool ok = words.is(base, "Cell") && words.is(base + 1, "Mat") && words.is(base + 2, "Density") &&
              words.is(base + 3, "Volume") && words.is(base + 7, "Result") && words.is(base + 8, "Rel") &&
              words.is(base + 9, "Error") && words.n == base + 10;
    if (!ok) {
        failure.format(line.number, "the header '[Energy] [Time] Cell Mat Density Volume X Y Z Result Rel Error'",
                       line.begin, line.end);
        return -1;
    }
    out.layout = Layout::kCuv;
    out.columns = base + 9;
    out.result_column = base + 7;
    out.values_offset = cursor_.offset();
    out.values_line = cursor_.line_number();
    return 1;
}

int Scanner::read_value_opening(TallyBlock& out, std::string& why, Failure& failure) {
    LineRef line;
    if (next_nonblank(line, failure, "the value block") < 0) return -1;
    Range s = lines::strip(line.begin, line.end);
    if (s.starts_with("Void_Record=") || s.starts_with("Number_of_")) {
        cursor_.seek(line.offset, line.number);
        return read_cuv_preamble(out, failure);
    }
    Words words(line.begin, line.end);
    bool group = ((words.is(0, "Energy") || words.is(0, "Time")) && words.is(1, "Bin:")) ||
                 (words.is(0, "Total") && (words.is(1, "Energy") || words.is(1, "Time")) && words.is(2, "Bin")) ||
                 (words.n >= 2 && words.is(1, "bin:")) || (words.is(0, "Theta") && words.is(1, "bin"));
    if (group) {
        // A matrix: the first "Tally Results:  A (across) by B (down)" line names it.
        out.values_offset = line.offset;
        out.values_line = line.number;
        for (;;) {
            if (next_line(line, failure, "a 'Tally Results:' line") < 0) return -1;
            Words t(line.begin, line.end);
            if (!(t.is(0, "Tally") && t.is(1, "Results:"))) continue;
            auto axis_of = [&](const Range& w) {
                if (w.equals("X") || w.equals("R")) return 0;
                if (w.equals("Y")) return 1;
                if (w.equals("Z")) return out.cylinder ? 1 : 2;
                if (w.equals("Theta") || w.equals("Th") || w.equals("THETA") || w.equals("theta")) return 2;
                return -1;
            };
            int across = t.n >= 7 ? axis_of(t.w[2]) : -1;
            int down = t.n >= 7 ? axis_of(t.w[5]) : -1;
            if (!t.is(3, "(across)") || !t.is(4, "by") || !t.is(6, "(down)") || across < 0 || down < 0 ||
                across >= down) {
                failure.format(line.number, "'Tally Results:  <axis> (across) by <axis> (down)'", line.begin, line.end);
                return -1;
            }
            out.layout = across == 0 ? (down == 1 ? Layout::kIJ : Layout::kIK) : Layout::kJK;
            break;
        }
        cursor_.seek(out.values_offset, out.values_line);
        return 1;
    }
    // Columns: a header with Result and Rel Error; other headers are no layout this reader knows.
    bool has_result = false, has_error = false;
    for (std::size_t k = 0; k < words.n; ++k) {
        if (words.is(k, "Result")) has_result = true;
        if (words.is(k, "Rel") && words.is(k + 1, "Error")) has_error = true;
    }
    if (!has_result || !has_error) {
        failure.format(line.number, "a value block this reader knows: columns ending 'Result Rel Error' "
                                    "[Volume Rslt * Vol], matrix tables or cells under voxels",
                       line.begin, line.end);
        return -1;
    }
    std::size_t columns = 0, result = 0;
    bool found_result = false, volume = false;
    for (std::size_t k = 0; k < words.n; ++k) {
        if (words.is(k, "Result") && !found_result) {
            found_result = true;
            result = columns;
        } else if (words.is(k, "Rel") && words.is(k + 1, "Error")) {
            ++k;
        } else if (words.is(k, "Rslt") && words.is(k + 1, "*") && words.is(k + 2, "Vol")) {
            k += 2;
        } else if (words.is(k, "Volume") && found_result) {
            volume = true;
        } else if (!found_result && !known_column(words.w[k], false)) {
            why = "its value block has a '" + text_of(words.w[k].begin, words.w[k].end) + "' column";
            out.why_line = line.number;
            return 2;
        }
        ++columns;
    }
    bool col = found_result && result + 2 == columns && !volume && words.is(words.n - 1, "Error");
    bool cf = found_result && result + 4 == columns && volume && words.is(words.n - 1, "Vol");
    if (!col && !cf) {
        failure.format(line.number, "a value block this reader knows: columns ending 'Result Rel Error' "
                                    "[Volume Rslt * Vol], matrix tables or cells under voxels",
                       line.begin, line.end);
        return -1;
    }
    out.layout = cf ? Layout::kCf : Layout::kCol;
    out.columns = columns;
    out.result_column = result;
    out.values_offset = cursor_.offset();
    out.values_line = cursor_.line_number();
    return 1;
}

int Scanner::next_tally(TallyBlock& out, std::string& why, Failure& failure) {
    LineRef line;
    for (;;) {
        int r = cursor_.next(line);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 0) return 0;
        if (!lines::is_blank(line.begin, line.end)) break;
    }
    if (!is_tally_number_line(line.begin, line.end)) {
        failure.format(line.number, "'Mesh Tally Number <n>'", line.begin, line.end);
        return -1;
    }
    Words words(line.begin, line.end);
    long long number;
    if (!integer_of(words.w[words.n - 1], &number)) {
        failure.format(line.number, "a tally number", line.begin, line.end);
        return -1;
    }
    out = TallyBlock();
    out.number = number;
    out.line = line.number;
    if (read_tally_head(out, failure) < 0) return -1;
    int r = read_bins(out, why, failure);
    if (r == 1) r = read_value_opening(out, why, failure);
    if (r == 2 && skip_to_next_tally(failure) < 0) return -1;
    return r;
}

int Scanner::skip_to_next_tally(Failure& failure) {
    LineRef line;
    for (;;) {
        int r = cursor_.peek(line);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 0 || is_tally_number_line(line.begin, line.end)) return 0;
        cursor_.next(line);
    }
}

int Scanner::skip_values(const TallyBlock& block, Failure& failure) {
    if (block.layout == Layout::kIJ || block.layout == Layout::kIK || block.layout == Layout::kJK)
        return skip_to_next_tally(failure);
    long long rows = static_cast<long long>(block.groups() *
                                            (block.layout == Layout::kCuv ? block.cell_rows : block.cells()));
    long long done = cursor_.skip(rows);
    if (done < 0) {
        failure.io(static_cast<int>(-done));
        return -1;
    }
    if (done < rows) {
        failure.format(cursor_.line_number(), "a value row (" + std::to_string(rows - done) +
                                                  " more rows of tally " + std::to_string(block.number) + ")");
        return -1;
    }
    return 0;
}

}  // namespace mesh
}  // namespace meshtal
