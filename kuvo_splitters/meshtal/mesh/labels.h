// The labels that open each row of the column layouts name the cell the
// row fills: the group columns (an energy or time bin by its upper bound as
// MCNP prints it, "Total", or a derived code's list bin by its 1-based
// index or its label) and the coordinate columns (the bin centres). A row
// is read only where its labels name its place in the block: a file that
// lost a row or holds one twice raises instead of shifting values; a whole
// block in another order than MCNP's (the last axis fastest) is placed by
// its labels (columns.cpp, read_by_labels).
//
// The check is cheap because the labels repeat: the first time a piece of
// the block meets a label of one index, its text is read as a number and
// compared with what the bins give, within the precision of both
// printings; the field's bytes (from the end of the word before it) are
// then kept, and every later row of that index compares its bytes with
// them, 16 at most, by two 8-byte loads. Within a run of rows that differ
// only in the innermost coordinate, the outer fields are compared as one
// prefix of bytes (columns.cpp, RowChecker).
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
    // The next row's place; returns the outermost axis whose index changed.
    int next(const RowLabels& labels) {
        for (int a = 4; a > 0; --a) {
            if (++at[a] < labels.dims[a]) return a;
            at[a] = 0;
        }
        ++at[0];
        return 0;
    }
};

// The field bytes learned for each bin of each label column, by one piece
// of a block.
class LearnedLabels {
public:
    struct Field {
        std::uint64_t a = 0, b = 0;  // the first and the last 8 bytes
        std::size_t len = 0;         // 0: nothing learned
    };

    explicit LearnedLabels(const RowLabels& labels) : labels_(labels) {
        for (std::size_t c = 0; c < labels.count; ++c) fields_[c].assign(labels.dims[labels.column[c].slot], Field());
    }

    // The fields of column c, by bin (for a loop that keeps them at hand).
    const Field* table(std::size_t c) const { return fields_[c].data(); }

    static std::uint64_t load8(const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    // The field [b, b + len) has the bytes of f (8 to 16 of them).
    static bool same_bytes(const Field& f, const char* b, std::size_t len) {
        return len == f.len && ((load8(b) ^ f.a) | (load8(b + len - 8) ^ f.b)) == 0;
    }

    // The field [b, b + len) read as a label: whether it names bin `index`
    // of column c; its bytes are learned when it does (fields of 8 to 16
    // bytes; others are read as labels every time).
    bool learn(std::size_t c, std::size_t index, const char* b, std::size_t len) {
        const char* wb = b;
        const char* we = b + len;
        while (wb < we && lines::is_space(*wb)) ++wb;
        if (!label_names(labels_.column[c], index, wb, we)) return false;
        if (len >= 8 && len <= 16) {
            Field& f = fields_[c][index];
            f.len = len;
            f.a = load8(b);
            f.b = load8(b + len - 8);
        }
        return true;
    }

    // The field of column c for the row at `place`.
    bool check(std::size_t c, const std::size_t* place, const char* b, std::size_t len) {
        const std::size_t index = place[labels_.column[c].slot];
        return same_bytes(fields_[c][index], b, len) || learn(c, index, b, len);
    }

private:
    const RowLabels& labels_;
    std::vector<Field> fields_[TallyBlock::kLabelColumns];
};

}  // namespace mesh
}  // namespace meshtal

#endif
