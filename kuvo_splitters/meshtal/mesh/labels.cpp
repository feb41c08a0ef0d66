// The expected labels of the column rows, from the bins (see labels.h).
#include "labels.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "numbers.h"

namespace meshtal {
namespace mesh {

using lines::Range;

namespace {

const char* const kCartesian[3] = {"x", "y", "z"};
// The index is the spatial axis number, so in a cylindrical mesh z comes second and theta is the
// last, fastest axis.
const char* const kCylinder[3] = {"r", "z", "theta"};

// Upper bounds of bins, and their printing's half unit.
void bounds_column(const std::vector<double>& bounds, const std::vector<double>& ulps, LabelColumn& c) {
    c.kind = LabelColumn::kBound;
    // Starts at 1 because bounds[0] is only the lower edge of the first bin: bounds 0, 1, 20 give
    // the two labels 1 and 20.
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        c.value.push_back(bounds[i]);
        const double ulp = i < ulps.size() ? ulps[i] : 0.0;
        // The relative term leaves room for double rounding, and is the whole tolerance when no
        // printing unit is known for the bound.
        c.tolerance.push_back(0.5 * ulp + 1e-9 * std::fabs(bounds[i]));
    }
}

std::string text_of(const Range& r) { return std::string(r.begin, r.end); }

}  // namespace

void make_row_labels(const TallyBlock& block, RowLabels& out) {
    // Starts from empty columns, since bounds_column appends to the vectors without clearing them.
    out = RowLabels();
    out.dims[0] = block.ne;
    out.dims[1] = block.nt;
    for (int a = 0; a < 3; ++a) out.dims[2 + a] = block.n[a];
    std::size_t count = 0;
    for (std::size_t k = 0; k < block.label_columns; ++k) {
        const int slot = block.label_slot[k];
        if (slot < 0) break;  // a column this reader does not check: the rest unchecked too
        LabelColumn& c = out.column[count];
        c.slot = slot;
        if (slot < 2) {
            c.name = block.kind[slot];
            c.total = slot == 0 ? block.e_total : block.t_total;
            if (block.listed[slot]) {
                c.kind = LabelColumn::kList;
                // Points into the block instead of copying, so the block must outlive the
                // RowLabels.
                c.labels = &block.labels[slot];
            } else if (slot == 0) {
                bounds_column(block.energy, block.energy_ulp, c);
            } else {
                bounds_column(block.time, block.time_ulp, c);
            }
            // The Total takes the last index of its axis: with 4 energy entries including a Total,
            // named is 3 and index 3 is the Total.
            c.named = out.dims[slot] - (c.total ? 1 : 0);
            // Leaves before the count goes up, so this column and those after it go unchecked;
            // label_names can then index value and tolerance by any bin below named.
            if (c.kind != LabelColumn::kList && c.value.size() != c.named) break;
        } else {
            centre_column(block, slot - 2, c);
        }
        ++count;
    }
    out.count = count;
}

void centre_column(const TallyBlock& block, int a, LabelColumn& c) {
    const std::vector<double>& b = block.axes[a];
    const std::vector<double>& u = block.axis_ulp[a];
    c.slot = 2 + a;
    c.kind = LabelColumn::kCentre;
    c.name = block.cylinder ? kCylinder[a] : kCartesian[a];
    c.value.clear();
    c.tolerance.clear();
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        const double centre = 0.5 * (b[i] + b[i + 1]);
        // Each edge may be off by half its printed unit and the centre is half their sum, hence a
        // quarter of both units: edges printed to 0.01 give 0.005.
        const double ulp = i + 1 < u.size() ? 0.25 * (u[i] + u[i + 1]) : 0.0;
        c.value.push_back(centre);
        // Scaled by the edges, not the centre, so a bin from -5 to 5 with centre 0 still gets some
        // slack.
        c.tolerance.push_back(ulp + 1e-9 * (std::fabs(b[i]) + std::fabs(b[i + 1])));
    }
    c.named = c.value.size();
    c.total = false;
}

std::string expected_label(const LabelColumn& col, std::size_t index) {
    if (index >= col.named) return "Total";
    // Lists show the 1-based number even when the rows carry the label text; label_names accepts
    // either.
    if (col.kind == LabelColumn::kList) return std::to_string(index + 1);
    char text[64];
    std::snprintf(text, sizeof text, col.kind == LabelColumn::kBound ? "%.3E" : "%.3f", col.value[index]);
    return text;
}

bool label_names(const LabelColumn& c, std::size_t index, const char* b, const char* e) {
    Range w = lines::strip(b, e);
    // Settled before any number is parsed, because value and tolerance have no entry for the
    // Total.
    if (index >= c.named) return c.total && w.equals("Total");
    if (c.kind == LabelColumn::kList) {
        // A list bin by its 1-based index ("2"), or by its label: as the
        // bin line writes it, or the same number printed otherwise
        // ("1.0E+00" written "1.000E+00" in the rows).
        const std::string text(w.begin, w.end);
        const std::string* label = c.labels && index < c.labels->size() ? &(*c.labels)[index] : nullptr;
        if (label && *label == text) return true;
        char* end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        // A word that is wholly an integer is judged as an index alone: "2" names index 1 and is
        // never compared with the label as a number. "1.0E+00" stops strtoll at the point and goes
        // on to the numeric comparison.
        if (!text.empty() && end && !*end) return v == static_cast<long long>(index) + 1;
        double x, y;
        if (!label || !parse_number(w.begin, w.end, &x) ||
            !parse_number(label->data(), label->data() + label->size(), &y))
            return false;
        const double tolerance = 0.5 * (printed_ulp(w.begin, w.end) + printed_ulp(label->data(), label->data() + label->size()));
        return std::fabs(x - y) <= tolerance * (1 + 1e-9);
    }
    double v;
    if (!parse_number(w.begin, w.end, &v)) return false;
    // Adds the row's own rounding to that of the bins, as both texts were rounded separately.
    const double tolerance = c.tolerance[index] + 0.5 * printed_ulp(w.begin, w.end) * (1 + 1e-9);
    return std::fabs(v - c.value[index]) <= tolerance;
}

std::string label_mismatch(const RowLabels& labels, const Range* fields, const std::size_t* place) {
    std::string says, expected;
    for (std::size_t c = 0; c < labels.count; ++c) {
        const LabelColumn& col = labels.column[c];
        // Fields follow the order of the row's columns, while place is ordered by axis, so the
        // slot translates between them.
        const std::size_t index = place[col.slot];
        if (c) {
            says += ", ";
            expected += ", ";
        }
        says += col.name + " " + text_of(lines::strip(fields[c].begin, fields[c].end));
        expected += col.name + " " + expected_label(col, index);
    }
    return "the row is for " + says + "; its place in the block is " + expected;
}

}  // namespace mesh
}  // namespace meshtal
