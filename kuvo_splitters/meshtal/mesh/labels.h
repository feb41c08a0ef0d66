// The labels that open each row of the column layouts name the cell the
// row fills: the group columns (an energy or time bin by its upper bound as
// MCNP prints it, "Total", or a derived code's list bin by its 1-based
// index or its label) and the coordinate columns (the bin centres). A row
// is read only where its labels name its place in the block: a file that
// lost a row, holds one twice, or runs its axes in another order than
// MCNP's (the last fastest) raises instead of shifting values.
//
// The check is cheap because the labels repeat: the first time a piece of
// the block meets a label of one index, its text is read as a number and
// compared with what the bins give, within the precision of both
// printings; the field's bytes (from the end of the word before it) are
// then kept, and every later row of that index compares its bytes with
// them, 16 at most, by two 8-byte loads.
#ifndef KUVO_MESHTAL_MESH_LABELS_H
#define KUVO_MESHTAL_MESH_LABELS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "scanner.h"

namespace meshtal {
namespace mesh {

struct LabelColumn {
    int slot = -1;  // 0, 1: the group axes; 2, 3, 4: the spatial axes
    enum Kind { kBound, kCentre, kList } kind = kBound;
    std::string name;       // for messages: "energy", "nuclide", "x", ...
    std::size_t named = 0;  // the bins with a label; index `named` is the Total
    bool total = false;
    std::vector<double> value, tolerance;  // per named bin
    const std::vector<std::string>* labels = nullptr;  // a list axis's labels
};

// The label columns of a block and the sizes of its five axes.
struct RowLabels {
    std::size_t count = 0;  // label columns to check (the first `count` of a row)
    LabelColumn column[TallyBlock::kLabelColumns];
    std::size_t dims[5] = {1, 1, 1, 1, 1};
};

void make_row_labels(const TallyBlock& block, RowLabels& out);
// The centres of spatial axis `axis` (0, 1, 2) as a label column.
void centre_column(const TallyBlock& block, int axis, LabelColumn& out);
// "0.50" for the centre of bin `index`, "1.000E+00" for an upper bound,
// "3" for a list bin, "Total".
std::string expected_label(const LabelColumn& column, std::size_t index);

// Whether the word [b, e) names bin `index` of the column.
bool label_names(const LabelColumn& column, std::size_t index, const char* b, const char* e);

// "the row is for x 1.500, y 0.500; its place in the block is x 0.500, y 0.500":
// `fields` the row's label fields (count of them), `place` the five indices.
std::string label_mismatch(const RowLabels& labels, const lines::Range* fields, const std::size_t* place);

// The place (five indices) of a row of the block, stepped row by row.
struct Place {
    std::size_t at[5] = {0, 0, 0, 0, 0};
    void start(const RowLabels& labels, std::size_t row) {
        for (int a = 4; a >= 0; --a) {
            at[a] = row % labels.dims[a];
            row /= labels.dims[a];
        }
    }
    void next(const RowLabels& labels) {
        for (int a = 4; a > 0; --a) {
            if (++at[a] < labels.dims[a]) return;
            at[a] = 0;
        }
        ++at[0];
    }
};

// The field bytes learned for each bin of each label column, by one piece.
class LearnedLabels {
public:
    explicit LearnedLabels(const RowLabels& labels) : labels_(labels) {
        for (std::size_t c = 0; c < labels.count; ++c)
            fields_[c].assign(labels.dims[labels.column[c].slot], Field());
    }

    // The field [b, b + len) of label column c, for the row at `place`:
    // the bytes learned, or a label that names the bin (then learned).
    bool check(std::size_t c, const std::size_t* place, const char* b, std::size_t len) {
        const std::size_t index = place[labels_.column[c].slot];
        Field& f = fields_[c][index];
        if (len == f.len && len >= 8 && len <= 16) {
            if (((load8(b) ^ f.a) | (load8(b + len - 8) ^ f.b)) == 0) return true;
        } else if (len == f.len && len > 0 && std::memcmp(b, f.bytes.data(), len) == 0) {
            return true;
        }
        const char* wb = b;
        const char* we = b + len;
        while (wb < we && lines::is_space(*wb)) ++wb;
        if (!label_names(labels_.column[c], index, wb, we)) return false;
        f.len = len;
        f.bytes.assign(b, len);
        if (len >= 8 && len <= 16) {
            f.a = load8(b);
            f.b = load8(b + len - 8);
        }
        return true;
    }

private:
    struct Field {
        std::uint64_t a = 0, b = 0;
        std::size_t len = 0;
        std::string bytes;
    };
    static std::uint64_t load8(const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    const RowLabels& labels_;
    std::vector<Field> fields_[TallyBlock::kLabelColumns];
};

}  // namespace mesh
}  // namespace meshtal

#endif
