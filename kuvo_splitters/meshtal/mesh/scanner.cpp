// The run header, the tally header, the bin block and the opening of the
// value block (see scanner.h for the layout of a file).
#include "scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cmath>

#include "columns.h"
#include "labels.h"
#include "numbers.h"

namespace meshtal {
namespace mesh {

using lines::Range;

namespace {

// Words past the 64th are out of reach of Words::is(). Lines that may be longer, such as boundary
// lines, are therefore walked with next_word from the first number on.
constexpr std::size_t kMaxWords = 64;
// Header lines read_tally_head gathers before it gives up on finding a blank line or the bin
// heading, so that a wrong file is refused early instead of being collected whole.
constexpr std::size_t kHeaderLookahead = 64;
// skip_to_next_tally asks keep_going after this many lines; the counted skip in skip_values after
// sixteen times as many (262144).
constexpr long long kSkipSlice = 16384;
// Arrays of a tally beyond what the rest of the file can hold are made only
// below this size (a cut file then ends with EOFError as it is read).
constexpr std::uint64_t kLargeArrays = std::uint64_t(256) << 20;  // lines passed over between two looks at keep_going

std::string text_of(const char* b, const char* e) { return std::string(b, static_cast<std::size_t>(e - b)); }

// A line split into ranges that point into the line itself; nothing is copied, so a Words is good
// only as long as the bytes it was made from.
struct Words {
    Range w[kMaxWords];
    std::size_t n = 0;
    const char* line_end;
    Words(const char* b, const char* e) : line_end(e) {
        n = lines::split_words(b, e, w, kMaxWords);
        if (n > kMaxWords) n = kMaxWords;
    }
    // False for an index past the last word, so callers test words.is(k + 1, ...) without a bounds
    // check. On an empty line words.n - 1 wraps to the largest size_t, which is false here too.
    bool is(std::size_t k, const char* literal) const { return k < n && w[k].equals(literal); }
};

// The words from `from` on as numbers, at most `count` of them (a trailing
// comma dropped, as MCNP 5 writes after the origin); false at the first word
// that is none. Works on the whole line: boundary lines can be long.
bool numbers_of(const Words& words, std::size_t from, std::size_t count, std::vector<double>& out,
                std::vector<double>* ulps = nullptr) {
    out.clear();
    if (ulps) ulps->clear();
    // A line without numbers is no error at this point: out is left empty, and the callers test
    // the count they need.
    if (from >= words.n) return true;
    const char* p = words.w[from].begin;
    Range w;
    // The count is tested before the next word is taken, so that in "origin at 0 0 0 axis in ..."
    // three numbers are read and "axis", which is none, is not reached.
    while (out.size() < count && lines::next_word(p, words.line_end, w)) {
        const char* b = w.begin;
        const char* e = w.end;
        if (e > b && e[-1] == ',') --e;
        double v;
        if (!parse_number(b, e, &v)) return false;
        out.push_back(v);
        if (ulps) ulps->push_back(printed_ulp(b, e));
    }
    return true;
}

// The whole word has to be a decimal integer: "12a" and "1.5" leave *end set, an empty word leaves
// end at the start, and a value beyond long long sets errno, which strtoll does not clear itself.
// The copy gives strtoll the terminating zero a Range lacks. *value is written on success only.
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
    // Needs at least one boundary, or the subtraction wraps; read_bins has refused shorter lists
    // by the time it calls. Two boundaries give 1 bin and 1 group; four give 3 bins and, with the
    // Total, 4 groups.
    std::size_t bins = bounds.size() - 1;
    *total = bins >= 2;
    *count = bins + (*total ? 1 : 0);
}

bool is_bin_heading(const char* b, const char* e) {
    Words words(b, e);
    return words.n == 3 && words.is(0, "Tally") && words.is(1, "bin") && words.is(2, "boundaries:");
}

// The words after the line's first ':' (a list axis's labels), as written.
std::vector<std::string> words_after_colon(const char* b, const char* e) {
    std::vector<std::string> out;
    const char* p = static_cast<const char*>(std::memchr(b, ':', static_cast<std::size_t>(e - b)));
    if (!p) return out;
    ++p;
    Range w;
    while (lines::next_word(p, e, w)) out.push_back(text_of(w.begin, w.end));
    return out;
}

// The bin lines of D1SUNED's list axes: the kind of bins they list.
const char* list_kind(const Words& words) {
    // These names are compared again as text: "target tally" in read_bins, most others in
    // read_label_columns. A kind renamed here has to be renamed there.
    if (words.is(0, "Daughter") && words.is(1, "Nuclides") && words.is(2, "list:")) return "nuclide";
    if (words.is(0, "Parent") && words.is(1, "Nuclides") && words.is(2, "list:")) return "parent nuclide";
    if (words.is(0, "Cells") && words.is(1, "list:")) return "cell";
    if (words.is(0, "Decay") && words.is(1, "times:")) return "decay time";
    if (words.is(0, "Target") && words.is(1, "tally") && words.is(2, ":")) return "target tally";
    return nullptr;
}

// "Tally target:  -514" (source importance meshes): the target's number.
bool tally_target(const Words& words, long long* target) {
    return words.n == 3 && words.is(0, "Tally") && words.is(1, "target:") && integer_of(words.w[2], target);
}

// The particle as the particle line names it: its words before "mesh
// tally." ("cell-under-voxel mesh tally.", "source importance mesh."),
// without "This is a"; "unknown" when none are left.
std::string particle_of(const std::string& line, bool* srcimp) {
    Words words(line.data(), line.data() + line.size());
    std::size_t end = words.n;
    *srcimp = false;
    // "This is a neutron mesh tally." has six words: end drops from 6 to 4, from becomes 3, and
    // "neutron" is left. Without a particle word, end and from meet at 3 and the result is
    // "unknown".
    if (end >= 2 && words.is(end - 2, "mesh") && words.is(end - 1, "tally.")) {
        end -= 2;
        if (end >= 1 && words.is(end - 1, "cell-under-voxel")) --end;
    } else if (end >= 3 && words.is(end - 3, "source") && words.is(end - 2, "importance") && words.is(end - 1, "mesh.")) {
        end -= 3;
        *srcimp = true;
    }
    std::size_t from = 0;
    if (words.is(0, "This") && words.is(1, "is") && (words.is(2, "a") || words.is(2, "an"))) from = 3;
    std::string out;
    for (std::size_t k = from; k < end; ++k) {
        if (!out.empty()) out += " ";
        out += text_of(words.w[k].begin, words.w[k].end);
    }
    return out.empty() ? "unknown" : out;
}

}  // namespace

void Failure::format(long long at, const std::string& what, const char* b, const char* e) {
    kind = kFormat;
    line = at;
    message.clear();
    expected = what;
    got.clear();
    if (b) {
        Range s = lines::strip(b, e);
        // At most 60 bytes of the line are quoted, so a boundary line of thousands of numbers does
        // not fill the message.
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
    case Layout::kSrcimp: return "srcimp";
    }
    return "?";
}

bool is_tally_number_line(const char* b, const char* e) {
    Words words(b, e);
    // A fourth word is required because next_tally reads the tally number from the last word of
    // the line.
    return words.n >= 4 && words.is(0, "Mesh") && words.is(1, "Tally") && words.is(2, "Number");
}

// The weight of the last printed digit, found from the text alone. "1.2500E-01" has 4 decimals and
// exponent -1, so power is -5 and the result 1e-5. A word without decimals or exponent gives 1.
double printed_ulp(const char* b, const char* e) {
    const char* p = b;
    while (p < e && (*p == '+' || *p == '-')) ++p;
    int decimals = 0;
    bool after_point = false;
    for (; p < e; ++p) {
        if (*p == '.') {
            after_point = true;
        } else if (*p >= '0' && *p <= '9') {
            if (after_point) ++decimals;
        } else {
            break;
        }
    }
    long exponent = 0;
    // The letter is optional: in Fortran's "2.50000-113" the digit loop stops at the minus sign,
    // which is then read as the exponent's. With 5 decimals, power becomes -118.
    if (p < e && (*p == 'E' || *p == 'e' || *p == 'D' || *p == 'd')) ++p;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // Growth stops once the exponent has reached 100000, so a long run of digits cannot overflow
    // it.
    for (; p < e && *p >= '0' && *p <= '9' && exponent < 100000; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
    static const double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Powers of ten up to 1e22 are exact doubles, so within the table the result is exact or,
    // after the one division, correctly rounded. pow() serves what lies outside.
    const long power = exponent - decimals;
    if (power >= 0 && power <= 22) return kTens[power];
    if (power < 0 && power >= -22) return 1.0 / kTens[-power];
    return std::pow(10.0, static_cast<double>(power));
}

int Scanner::next_line(LineRef& line, Failure& failure, const char* expected) {
    int r = cursor_.next(line);
    if (r < 0) {
        failure.io(-r);
        return -1;
    }
    // Where the file ends decides the kind of failure: inside a tally (tally_ is set) the file
    // counts as cut, and stage_ tells how far the tally got; in the run header the missing line is
    // a format error.
    if (r == 0) {
        if (tally_ >= 0)
            failure.cut(std::max(1LL, cursor_.line_number() - 1), "tally " + std::to_string(tally_) + " ends " + stage_);
        else
            failure.format(cursor_.line_number(), std::string(expected) + ", not the end of the file");
        return -1;
    }
    return 0;
}

// Tells a layout error from an incomplete line. When a complaint concerns the file's last line and
// that line has no line end, next_tally reports a cut instead, since the rest of the line might
// have made it valid.
bool Scanner::failed_at_cut_end(long long line_number) {
    // The line that failed is the file's last, and has no line end: the
    // one just taken with nothing after it, or the one looked at.
    LineRef ahead;
    int r = cursor_.peek(ahead);
    if (r < 0) return false;
    if (r == 0) {
        if (file_.streamed() && file_.settle(cursor_.offset()) < 0) return false;  // the input's end made size()
        if (file_.size() == 0) return false;
        char last;
        // With nothing ahead, the last line taken is the one before the cursor, hence
        // line_number() - 1. A complaint about an earlier line stays a format error.
        return file_.read_at(file_.size() - 1, &last, 1) == 1 && last != '\n' && line_number == cursor_.line_number() - 1;
    }
    // Something is still ahead: only the line that was looked at but not taken can be the failing
    // one here.
    return ahead.number == line_number && lacks_line_end(file_, ahead);
}

// Refuses a line without a line end inside a tally, because its last word may be incomplete and
// still read as a valid number. Outside a tally such a line passes.
int Scanner::whole(const LineRef& line, Failure& failure) {
    if (tally_ < 0 || !lacks_line_end(file_, line)) return 0;
    failure.cut(line.number, "tally " + std::to_string(tally_) + " ends " + stage_);
    return -1;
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
    auto histories = [](const std::string& text, double* nps) {
        Words words(text.data(), text.data() + text.size());
        // The last word of the line is the count, whatever text stands before it: "... =
        // 1000000.00" gives 1000000.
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
    // Both conditions are needed: a title may end in a number ("run 5"), and only the blank or
    // absent line after it shows that the second line was the histories line. The third line was
    // peeked at, so the three-line header can still take it below.
    if (histories(second, &nps) && (r == 0 || lines::is_blank(third.begin, third.end))) {
        out.probid.clear();
        out.title = first;
        out.nps = static_cast<long long>(nps);
        return 0;
    }
    if (next_line(line, failure, "the number of histories (third line of the run header)") < 0) return -1;
    std::string text = text_of(line.begin, line.end);
    // parse_number also reads "inf" and "nan". These comparisons turn both away, as they do
    // numbers beyond the range of long long (about 9.22e18), for which the cast below would be
    // undefined.
    if (!histories(text, &nps) || !(nps > -9.2e18 && nps < 9.2e18)) {
        failure.format(line.number, "the number of histories at the end of the line", line.begin, line.end);
        return -1;
    }
    out.probid = first;
    out.title = second;
    out.nps = static_cast<long long>(nps);
    return 0;
}

// Gathers the header lines, finds the particle line among them and takes the comment from the
// lines around it. Lines are peeked at before they are taken, so the blank line or bin heading
// that ends the header is still there for read_bins.
int Scanner::read_tally_head(TallyBlock& out, Failure& failure) {  // 0 or -1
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
        if (whole(line, failure) < 0) return -1;
    }
    // head.size() stands for "not found" through both searches. The second search, for source
    // importance meshes, runs only when the first has found nothing.
    std::size_t particle_at = head.size();
    for (std::size_t k = 0; k < head.size(); ++k)
        if (lines::ends_with(head[k].data(), head[k].data() + head[k].size(), "mesh tally.")) {
            particle_at = k;
            break;
        }
    if (head.empty()) {
        // No header line came before the blank line, the bin heading or the file's end. Only the
        // last of these is a cut; the other two are a header without its particle line.
        LineRef ahead;
        int r = cursor_.peek(ahead);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 0) {
            failure.cut(std::max(1LL, cursor_.line_number() - 1), "tally " + std::to_string(out.number) + " ends inside its header");
            return -1;
        }
        failure.format(cursor_.line_number(), "the particle line ('... mesh tally.')");
        return -1;
    }
    for (std::size_t k = 0; k < head.size() && particle_at == head.size(); ++k)
        if (lines::ends_with(head[k].data(), head[k].data() + head[k].size(), "source importance mesh."))
            particle_at = k;
    if (particle_at == head.size()) {
        // No particle line: read as the plain three lines, the particle a
        // word of the first.
        particle_at = 0;
        const std::string& p = head[0];
        Words words(p.data(), p.data() + p.size());
        out.particle = "unknown";
        // The names are tried in this order and the first found wins, wherever it stands in the
        // line: a line with both "photon" and "neutron" gives "neutron".
        for (const char* name : {"neutron", "photon", "electron"})
            for (std::size_t k = 0; k < words.n && out.particle == "unknown"; ++k)
                if (words.is(k, name)) out.particle = name;
    } else {
        out.particle = particle_of(head[particle_at], &out.srcimp);
    }
    out.comment.clear();
    // The comment may stand on either side of the particle line. Lines before it are joined with
    // line breaks; when the particle line comes first, the one line after it is the comment and
    // later header lines are not kept.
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

// Returns 1 when the bins are understood, 2 when the tally is to be passed over (the reason in
// why, its line in out.why_line), and -1 with failure set. next_tally goes on to the value block
// only after 1.
int Scanner::read_bins(TallyBlock& out, std::string& why, Failure& failure) {
    LineRef line;
    for (;;) {
        if (next_nonblank(line, failure, "'Tally bin boundaries:'") < 0 || whole(line, failure) < 0) return -1;
        if (is_bin_heading(line.begin, line.end)) break;
        // A source importance mesh may name its target before the bin block.
        Words words(line.begin, line.end);
        long long target;
        if (out.srcimp && tally_target(words, &target)) {
            out.targets.push_back(target);
            continue;
        }
        failure.format(line.number, "'Tally bin boundaries:'", line.begin, line.end);
        return -1;
    }
    // From here on a file that ends or a line that is cut is reported with this stage; next_line,
    // whole and next_tally put it into their messages.
    stage_ = "before the end of its bin boundaries";
    bool seen[3] = {false, false, false};
    bool cartesian = false, has_energy = false;
    out.cylinder = false;
    out.has_time = false;
    out.has_vec = false;
    std::vector<double> values;
    // The list axes in file order (kind, labels, line).
    struct List {
        const char* kind;
        std::vector<std::string> labels;
        long long line;
    };
    std::vector<List> lists;
    // -1 means no 'Target tally number:' line was seen. The line may come before or after the list
    // it counts, so the two are compared after the loop.
    long long target_count = -1;
    // The last line taken, for complaints about the block as a whole, which have no line of their
    // own.
    long long last_line = line.number;
    for (;;) {
        int r = cursor_.peek(line);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 0 || (lines::is_blank(line.begin, line.end) && lacks_line_end(file_, line))) {
            // The file ends here: inside the bin block unless it was whole.
            if (has_energy || !lists.empty()) break;
            failure.cut(r == 0 ? last_line : line.number, "tally " + std::to_string(out.number) + " ends " + stage_);
            return -1;
        }
        if (lines::is_blank(line.begin, line.end)) break;
        Words words(line.begin, line.end);
        auto bad_numbers = [&]() {
            failure.format(line.number, "bin boundaries (numbers)", line.begin, line.end);
            return -1;
        };
        int axis = -1;
        std::size_t from = 2;
        // Z is axis 2 of a Cartesian mesh but axis 1 of a cylinder, and the origin line, which
        // sets out.cylinder, tells them apart. It therefore has to come before the Z line. For the
        // rest the letter gives the index: 'Y' - 'X' is 1.
        if (words.is(1, "direction:") && (words.is(0, "X") || words.is(0, "Y") || (words.is(0, "Z") && !out.cylinder))) {
            cartesian = true;
            axis = words.w[0].begin[0] - 'X';
        } else if (words.is(0, "R") && words.is(1, "direction:")) {
            axis = 0;
        } else if (words.is(0, "Z") && words.is(1, "direction:")) {
            axis = 1;
        } else if (words.is(0, "Theta") && words.is(1, "direction")) {
            axis = 2;
            // The Theta line has one more word before its numbers, the unit, so they start at the
            // fourth word.
            from = 3;
        }
        bool origin = false;
        for (std::size_t k = 0; k < words.n; ++k)
            if (words.is(k, "origin")) origin = true;
        const char* kind = list_kind(words);
        // Shared by the two "number:" lines. Their first words differ, so at most one of the
        // integer_of calls is reached for a line, and count is used only where that call
        // succeeded.
        long long count;
        bool energy_line = words.is(0, "Energy") && words.is(1, "bin") && words.is(2, "boundaries:");
        bool time_line = words.is(0, "Time") && words.is(1, "bin") && words.is(2, "boundaries:");
        bool norm_line = words.is(0, "Tally") && words.is(1, "norm:");
        bool energy_number = words.n == 4 && words.is(0, "Energy") && words.is(1, "bin") && words.is(2, "number:") &&
                             integer_of(words.w[3], &count);
        bool target_number = words.n == 4 && words.is(0, "Target") && words.is(1, "tally") && words.is(2, "number:") &&
                             integer_of(words.w[3], &count);
        bool known = axis >= 0 || origin || kind || energy_line || time_line || norm_line || energy_number ||
                     target_number;
        // The line has only been peeked at, so leaving the loop here keeps it for
        // read_value_opening. Before any energy line or list, an unknown line goes on to the last
        // branch and makes the tally one to pass over.
        if (!known && (has_energy || !lists.empty())) break;  // the value block follows without a blank line
        cursor_.next(line);
        last_line = line.number;
        if (whole(line, failure) < 0) return -1;
        if (axis >= 0) {
            // A second line for the same axis replaces the first. The printed step of each
            // boundary is kept beside its value, at the same index.
            if (!numbers_of(words, from, SIZE_MAX, values, &out.axis_ulp[axis])) return bad_numbers();
            out.axes[axis] = values;
            seen[axis] = true;
        } else if (origin) {
            // The cylinder's line, read by its keywords: "origin at X Y Z",
            // "axis in A B C", "VEC [direction] [is] D E F" (MCNP 5 puts
            // commas after the origin's numbers and writes no VEC).
            out.cylinder = true;
            bool found_origin = false, found_axis = false;
            // Each keyword counts only after its partner ("at" after "origin", "in" after "axis"),
            // and the bound k + 1 < words.n leaves at least one word behind it.
            for (std::size_t k = 0; k + 1 < words.n; ++k) {
                double* target = nullptr;
                std::size_t at = k + 1;
                if (words.is(k, "at") && k > 0 && words.is(k - 1, "origin")) target = out.origin, found_origin = true;
                if (words.is(k, "in") && k > 0 && words.is(k - 1, "axis")) target = out.axis, found_axis = true;
                // Words between VEC and its first number are stepped over: in "VEC direction 1 0
                // 0" at moves from "direction" to "1". If no number follows, numbers_of returns
                // none and the size test below fails.
                if (words.is(k, "VEC")) {
                    target = out.vec;
                    out.has_vec = true;
                    double v;
                    while (at < words.n && !parse_number(words.w[at].begin, words.w[at].end, &v)) ++at;
                }
                if (!target) continue;
                if (!numbers_of(words, at, 3, values) || values.size() != 3) return bad_numbers();
                for (int j = 0; j < 3; ++j) target[j] = values[static_cast<std::size_t>(j)];
            }
            // VEC may be missing, which has_vec records; origin and axis may not.
            if (!found_origin || !found_axis) {
                failure.format(line.number, "'origin at X Y Z axis in A B C ...'", line.begin, line.end);
                return -1;
            }
        } else if (time_line) {
            if (!numbers_of(words, 3, SIZE_MAX, values, &out.time_ulp)) return bad_numbers();
            out.time = values;
            out.has_time = true;
        } else if (energy_line) {
            if (!numbers_of(words, 3, SIZE_MAX, values, &out.energy_ulp)) return bad_numbers();
            out.energy = values;
            has_energy = true;
        } else if (kind) {
            lists.push_back(List{kind, words_after_colon(line.begin, line.end), line.number});
            // An empty list would leave its axis without groups, and the group counts below are
            // taken from the number of labels.
            if (lists.back().labels.empty()) {
                failure.format(line.number, "the labels of the list", line.begin, line.end);
                return -1;
            }
        } else if (norm_line) {
            if (!numbers_of(words, 2, 1, values) || values.size() != 1) return bad_numbers();
            out.norms.push_back(values[0]);
        } else if (energy_number) {
            out.energy_bin_number = count;
        } else if (target_number) {
            target_count = count;
        } else {
            // An unknown line before the energy line or a list is not an error of the file: the
            // caller passes over this tally and goes on with the next.
            out.why_line = line.number;
            Range text = lines::strip(line.begin, line.end);
            why = "its bin block holds '" + text_of(text.begin, text.end) + "'";
            return 2;
        }
    }
    if (!has_energy && lists.empty()) {
        out.why_line = last_line;
        why = "its bin block has no energy bin boundaries";
        return 2;
    }
    if (cartesian && out.cylinder) {
        failure.format(last_line, "either X/Y/Z or origin/R/Z/Theta bin lines, not both");
        return -1;
    }
    // Two boundaries make one cell, the least an axis can have. This also keeps the size() - 1
    // that fills out.n below from giving 0 or wrapping.
    for (int k = 0; k < 3; ++k)
        if (!seen[k] || out.axes[k].size() < 2) {
            static const char* const names[2][3] = {{"X", "Y", "Z"}, {"R", "Z", "Theta"}};
            failure.format(last_line, std::string("a ") + names[out.cylinder][k] +
                                          " direction line with two or more boundaries before the energy line");
            return -1;
        }
    // The same least count for energy and time, which groups_of relies on.
    if ((has_energy && out.energy.size() < 2) || (out.has_time && out.time.size() < 2)) {
        failure.format(last_line, "two or more bin boundaries");
        return -1;
    }
    // The list axes take the places of the energy and time lines: the last
    // one stands for the energy line when there is none, one before it (or
    // before the energy line) for the time line.
    if (lists.size() > 2 || (lists.size() == 2 && has_energy) ||
        (out.has_time && lists.size() == (has_energy ? 1u : 2u))) {
        out.why_line = lists.back().line;
        why = "its bin block lists more axes than energy and time";
        return 2;
    }
    for (std::size_t k = 0; k < lists.size(); ++k) {
        // Slot 0 is the place of energy, slot 1 that of time. One list without an energy line
        // takes slot 0; with an energy line it takes slot 1; of two lists the first takes slot 1
        // and the last slot 0. read_label_columns may swap them later.
        int a = (!has_energy && k + 1 == lists.size()) ? 0 : 1;
        out.listed[a] = true;
        out.kind[a] = lists[k].kind;
        out.labels[a] = lists[k].labels;
        // A list in the time slot counts as a time axis from here on; slot_of_kind in
        // read_label_columns looks at slot 1 only when has_time is set.
        if (a == 1) out.has_time = true;
        if (std::string(lists[k].kind) == "target tally") {
            std::vector<long long> targets;
            for (const std::string& label : out.labels[a]) {
                long long v;
                Range w{label.data(), label.data() + label.size()};
                if (!integer_of(w, &v)) {
                    failure.format(lists[k].line, "target tally numbers");
                    return -1;
                }
                targets.push_back(v);
            }
            // target_count is tested for its sign first: the -1 of an absent line would otherwise
            // turn into a huge unsigned number.
            if (target_count >= 0 && static_cast<std::size_t>(target_count) != targets.size()) {
                failure.counted(lists[k].line, "tally " + std::to_string(out.number) + ": " +
                                                   std::to_string(targets.size()) + " target tallies listed, " +
                                                   "'Target tally number:' gives " + std::to_string(target_count));
                return -1;
            }
            // The list replaces targets collected from 'Tally target:' lines before the bin
            // heading.
            out.targets = targets;
        }
    }
    for (int k = 0; k < 3; ++k) out.n[k] = out.axes[k].size() - 1;
    if (out.listed[0]) {
        // A list of two or more gets a Total group, as energy bins do.
        out.e_total = out.labels[0].size() >= 2 && !out.srcimp;
        out.ne = out.labels[0].size() + (out.e_total ? 1 : 0);
    } else {
        groups_of(out.energy, &out.ne, &out.e_total);
        // Undoes the Total that groups_of has just counted: with four boundaries ne goes from 4
        // back to 3.
        if (out.srcimp) {
            out.e_total = false;  // importances per group, no Total
            out.ne = out.energy.size() - 1;
        }
    }
    if (out.listed[1]) {
        out.t_total = out.labels[1].size() >= 2;
        out.nt = out.labels[1].size() + (out.t_total ? 1 : 0);
    } else if (out.has_time) {
        groups_of(out.time, &out.nt, &out.t_total);
    } else {
        // Without a time axis there is one time group, so that products such as ne * nt hold for
        // tallies of either kind.
        out.nt = 1;
        out.t_total = false;
    }
    // N bins have N + 1 boundaries: 'Energy bin number: 3' needs four. A negative number means
    // there is nothing to compare, and testing it first keeps the cast from wrapping.
    if (out.energy_bin_number >= 0 && has_energy &&
        static_cast<std::size_t>(out.energy_bin_number) + 1 != out.energy.size()) {
        failure.counted(last_line, "tally " + std::to_string(out.number) + ": 'Energy bin number: " +
                                       std::to_string(out.energy_bin_number) + "', its boundaries give " +
                                       std::to_string(out.energy.size() - 1) + " bins");
        return -1;
    }
    return 1;
}

namespace {

// A column before the result: a known axis (or a list axis's column,
// "Nuclide bin", "Cell bin", ...).
bool known_column(const Range& w, bool cuv) {
    // A word before Result that is not in this list makes read_value_opening pass over the tally,
    // so a new kind of label column has to be added here and given its slot in read_label_columns.
    static const char* const axes[] = {"Energy", "Time", "X", "Y", "Z", "R", "Th", "Theta",
                                       "Nuclide", "Parent", "Cell", "Decay"};
    for (const char* a : axes)
        if (w.equals(a)) return true;
    if (cuv)
        for (const char* a : {"Cell", "Mat", "Density", "Volume"})
            if (w.equals(a)) return true;
    return false;
}

}  // namespace

// Reads the settings and count lists ahead of the rows, then the row header, and leaves the cursor
// on the first row. The counts are needed first because the number of rows per voxel varies.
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
        // The first line that is neither a setting nor a list is the column header; it stays in
        // line and is read after the loop.
        if (which < 0) break;
        std::vector<std::size_t>& list = lists[which];
        have[which] = true;
        // A list runs over as many lines as it needs. Lines are taken whole, so one that holds
        // more counts than are missing overshoots, which the test after the loop refuses.
        while (list.size() < cells) {
            if (next_line(line, failure, "the per-voxel cell counts") < 0) return -1;
            Words words(line.begin, line.end);
            const char* p = line.begin;
            Range w;
            while (lines::next_word(p, line.end, w)) {
                long long v;
                // A negative count would become a huge one in the cast to size_t.
                if (!integer_of(w, &v) || v < 0) {
                    failure.format(line.number, "per-voxel cell counts (integers)", line.begin, line.end);
                    return -1;
                }
                list.push_back(static_cast<std::size_t>(v));
            }
            // A blank line here means the list is short; the complaint is made at that line rather
            // than somewhere in the rows below.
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
    // The list of all cells is used when void cells are recorded, the material list otherwise; if
    // the wanted one is missing, the other stands in. With Void_Record=off and both lists present,
    // use is 1.
    int use = (void_on && have[0]) || !have[1] ? 0 : 1;
    if (!have[use]) {
        failure.format(line.number, "a Number_of_..._cells_per_voxel list before the rows", line.begin, line.end);
        return -1;
    }
    out.cells_per_voxel.swap(lists[use]);
    // Rows of one group: counts 2, 0 and 3 give 5. skip_values and check_sizes multiply this by
    // the number of groups.
    out.cell_rows = 0;
    for (std::size_t c : out.cells_per_voxel) out.cell_rows += c;
    // The column header: [Energy] [Time] Cell Mat Density Volume <3 axes> Result Rel Error
    Words words(line.begin, line.end);
    // base counts the group columns in front. With Energy alone it is 1: the header has 11 words
    // but 10 columns, as "Rel Error" is one column, and the result is column 8, counted from 0.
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

// Called with the "GEOMETRY IMESH" line already taken. Leaves the cursor on the first importance
// row.
int Scanner::read_srcimp_opening(TallyBlock& out, Failure& failure) {
    // "GEOMETRY  IMESH", its two numbers, then the row header.
    LineRef line;
    if (next_nonblank(line, failure, "the GEOMETRY and IMESH numbers") < 0) return -1;
    Words numbers(line.begin, line.end);
    for (std::size_t k = 0; k < numbers.n; ++k) {
        long long v;
        if (!integer_of(numbers.w[k], &v)) {
            failure.format(line.number, "the GEOMETRY and IMESH numbers", line.begin, line.end);
            return -1;
        }
        out.imesh.push_back(v);
    }
    if (next_nonblank(line, failure, "the row header 'INDEX X Y Z DX DY DZ Volume Vox. Cont.'") < 0) return -1;
    Words words(line.begin, line.end);
    if (!(words.n == 10 && words.is(0, "INDEX") && words.is(4, "DX") && words.is(7, "Volume") &&
          words.is(8, "Vox.") && words.is(9, "Cont."))) {
        failure.format(line.number, "the row header 'INDEX X Y Z DX DY DZ Volume Vox. Cont.'", line.begin, line.end);
        return -1;
    }
    if (out.listed[0] || out.listed[1] || out.has_time) {
        failure.format(line.number, "importance rows of energy groups (no list or time axis)");
        return -1;
    }
    out.layout = Layout::kSrcimp;
    // Marks importances written as rows; those written as matrix tables get their table layout
    // here instead, in read_value_opening. check_sizes tells the two forms apart by this field.
    out.tables = Layout::kCol;
    out.values_offset = cursor_.offset();
    out.values_line = cursor_.line_number();
    return 1;
}

// Decides the layout from the first line that is not blank and stores where the values start.
// Returns 1, 2 or -1 as read_bins does. The tests run from the special layouts to plain columns,
// so a line that none of them knows ends as a reason in why.
int Scanner::read_value_opening(TallyBlock& out, std::string& why, Failure& failure) {
    LineRef line;
    stage_ = "before its value rows";
    if (next_nonblank(line, failure, "the value block") < 0) return -1;
    Range s = lines::strip(line.begin, line.end);
    if (s.starts_with("Void_Record=") || s.starts_with("Number_of_")) {
        // The line is given back, because the preamble's loop has to read it itself, as a setting
        // or as the head of a count list.
        cursor_.seek(line.offset, line.number);
        return read_cuv_preamble(out, failure);
    }
    Words words(line.begin, line.end);
    if (out.srcimp && words.n == 2 && words.is(0, "GEOMETRY") && words.is(1, "IMESH")) return read_srcimp_opening(out, failure);
    if (words.n == 6 && words.is(0, "INDEX") && words.is(4, "Volume") && words.is(5, "ncel")) {
        // D1SUNED's cells under voxels: one group only is known.
        if (out.groups() != 1 || out.listed[0] || out.listed[1]) {
            out.why_line = line.number;
            why = "its cell-under-voxel rows have " + std::to_string(out.groups()) +
                  " groups (D1SUNED's rows are known for one)";
            return 2;
        }
        out.layout = Layout::kCuv;
        out.d1s_cuv = true;
        out.values_offset = cursor_.offset();
        out.values_line = cursor_.line_number();
        return 1;
    }
    long long target;
    // The lines that can stand above a matrix table: the group it belongs to, the Total group, or
    // the bin of the third axis.
    bool group = ((words.is(0, "Energy") || words.is(0, "Time")) && words.is(1, "Bin:")) ||
                 (out.srcimp && (tally_target(words, &target) || (words.is(0, "Tally") && words.is(1, "norm:")))) ||
                 (words.is(0, "Total") && (words.is(1, "Energy") || words.is(1, "Time")) && words.is(2, "Bin")) ||
                 (words.n >= 2 && words.is(1, "bin:")) || (words.is(0, "Theta") && words.is(1, "bin"));
    if (group) {
        // A matrix: the first "Tally Results:  A (across) by B (down)" line names it.
        out.values_offset = line.offset;
        out.values_line = line.number;
        for (;;) {
            // Lines are passed over without a limit until the table's title; if there is none, the
            // end of the file ends the loop as a cut.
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
            // In "Tally Results: X (across) by Z (down)" the axes are words 2 and 5 of seven:
            // across is 0, down is 2, and the layout is kIK. On a cylinder Z is axis 1, so "R
            // (across) by Z (down)" is kIJ.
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
        if (out.listed[1] || (out.listed[0] && !out.srcimp)) {
            out.why_line = out.values_line;
            why = "its tables are of a list axis (" + out.kind[out.listed[0] ? 0 : 1] + ")";
            return 2;
        }
        // The table form moves to tables, since layout has to say that this is a source importance
        // mesh.
        if (out.srcimp) {
            out.tables = out.layout;
            out.layout = Layout::kSrcimp;
        }
        // Back to the first group line: the search for the title has gone past lines that belong
        // to the value block.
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
        out.why_line = line.number;
        Range text = lines::strip(line.begin, line.end);
        why = "its value block opens with '" + text_of(text.begin, text.size() > 60 ? text.begin + 60 : text.end) +
              "', no layout this reader knows";
        return 2;
    }
    // Counts columns, not words: "Rel Error", "Rslt * Vol" and "Nuclide bin" are one each. "Energy
    // X Y Z Result Rel Error" gives columns = 6 and result = 4; with "Volume Rslt * Vol" after it,
    // columns = 8.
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
        } else if (!found_result && known_column(words.w[k], false) && !words.w[k].equals("Energy") &&
                   !words.w[k].equals("Time") && words.is(k + 1, "bin")) {
            ++k;  // "Nuclide bin": one column
        } else if (!found_result && !known_column(words.w[k], false)) {
            why = "its value block has a '" + text_of(words.w[k].begin, words.w[k].end) + "' column";
            out.why_line = line.number;
            return 2;
        }
        ++columns;
    }
    // Result has to be followed by exactly the error column, or by error, volume and product: 4 +
    // 2 = 6 is kCol and 4 + 4 = 8 is kCf. Other headers with both names are refused.
    bool col = found_result && result + 2 == columns && !volume && words.is(words.n - 1, "Error");
    bool cf = found_result && result + 4 == columns && volume && words.is(words.n - 1, "Vol");
    if (!col && !cf) {
        failure.format(line.number, "a value block this reader knows: columns ending 'Result Rel Error' "
                                    "[Volume Rslt * Vol], matrix tables or cells under voxels",
                       line.begin, line.end);
        return -1;
    }
    if (out.srcimp) {
        out.why_line = line.number;
        why = "a source importance mesh in columns";
        return 2;
    }
    out.layout = cf ? Layout::kCf : Layout::kCol;
    // Column rows may leave out the Total group. Whether they do is found by looking at the rows,
    // as skip_values does.
    out.e_total_optional = out.e_total;
    out.columns = columns;
    out.result_column = result;
    out.values_offset = cursor_.offset();
    out.values_line = cursor_.line_number();
    // This has to come before settle_inner_total, which finds the inner axis through label_slot
    // and relies on the two group axes being in the order of the rows.
    if (read_label_columns(out, line.begin, line.end, failure) < 0) return -1;
    return settle_inner_total(out, failure);
}

// The row header names the label columns, in the order the rows nest
// their axes: the first group column is the outer group axis ("e"), the
// second the inner one ("T"). D1SUNED's two lists (nuclides and decay
// times, say) stand in the bin block in another order than its rows nest
// them: the header's order is the rows' own.
int Scanner::read_label_columns(TallyBlock& out, const char* b, const char* e, Failure& failure) {
    (void)failure;
    Words words(b, e);
    std::size_t column = 0;
    // Finds which of the two group slots holds an axis of one of these kinds, the outer slot
    // first; -1 when neither does.
    auto slot_of_kind = [&](std::initializer_list<const char*> kinds) {
        for (int s = 0; s < 2; ++s)
            for (const char* k : kinds)
                if (out.kind[s] == k && (s == 0 || out.has_time)) return s;
        return -1;
    };
    for (std::size_t k = 0; k < words.n && column < out.result_column; ++k, ++column) {
        const Range& w = words.w[k];
        // Slots 0 and 1 are the outer and inner group axis, 2 to 4 the three space axes in the
        // order of out.axes; on a cylinder Z is therefore 3 and Theta 4. A column that matches
        // nothing keeps -1.
        int slot = -1;
        if (w.equals("Energy")) slot = slot_of_kind({"energy"});
        else if (w.equals("Time")) slot = slot_of_kind({"time", "decay time"});
        else if (w.equals("Decay")) slot = slot_of_kind({"decay time"});
        else if (w.equals("Nuclide")) slot = slot_of_kind({"nuclide", "parent nuclide"});
        else if (w.equals("Parent")) slot = slot_of_kind({"parent nuclide"});
        else if (w.equals("Cell")) slot = slot_of_kind({"cell"});
        else if (w.equals("X") || w.equals("R")) slot = 2;
        else if (w.equals("Y")) slot = 3;
        else if (w.equals("Z")) slot = out.cylinder ? 3 : 4;
        else if (w.equals("Th") || w.equals("Theta")) slot = 4;
        // Has to join words just as the column count in read_value_opening does, or column would
        // run ahead of result_column and labels would be assigned to the wrong columns.
        if (words.is(k + 1, "bin") && !w.equals("Energy") && !w.equals("Time")) ++k;  // "Nuclide bin": one column
        if (column < TallyBlock::kLabelColumns) out.label_slot[column] = slot;
    }
    out.label_columns = std::min(column, TallyBlock::kLabelColumns);
    // The column in which each group axis stands, -1 if it has none.
    int at[2] = {-1, -1};
    for (std::size_t c = 0; c < out.label_columns; ++c)
        if (out.label_slot[c] == 0 || out.label_slot[c] == 1) at[out.label_slot[c]] = static_cast<int>(c);
    // Example: the bin block lists 3 nuclides, then 2 decay times, so nuclides sit in slot 1 (nt =
    // 4) and times in slot 0 (ne = 3). If the header has the nuclide column first, the slots are
    // exchanged: ne = 4 and nt = 3.
    if (out.listed[0] && out.listed[1] && at[0] >= 0 && at[1] >= 0 && at[1] < at[0]) {
        std::swap(out.kind[0], out.kind[1]);
        std::swap(out.labels[0], out.labels[1]);
        std::swap(out.e_total, out.t_total);
        std::swap(out.ne, out.nt);
        // The slots already noted for the columns follow the exchange: 0 becomes 1 and 1 becomes
        // 0.
        for (std::size_t c = 0; c < out.label_columns; ++c)
            if (out.label_slot[c] == 0 || out.label_slot[c] == 1) out.label_slot[c] ^= 1;
        // Copied from e_total before the exchange, so it has to be taken again.
        out.e_total_optional = out.e_total;
    }
    return 0;
}

// Whether the inner list axis has its Total is told by the rows: the row
// after the inner axis's named bins (of the first outer group) names either
// the Total or the next outer group's first bin.
int Scanner::settle_inner_total(TallyBlock& out, Failure& failure) {
    // Nothing to settle unless the inner axis is a list counted with a Total; returns 1 so that
    // next_tally goes on.
    if (!out.listed[1] || !out.t_total) return 1;
    int column = -1;
    for (std::size_t c = 0; c < out.label_columns; ++c)
        if (out.label_slot[c] == 1) column = static_cast<int>(c);
    if (column < 0) return 1;
    // The named inner bins of the first outer group. With 10 cells and nt = 4 these are 30 rows,
    // and row 31 decides: if its inner label is not "Total", nt becomes 3.
    const long long rows = static_cast<long long>(out.cells() * (out.nt - 1));
    long long got = cursor_.skip(rows);
    if (got < 0) {
        failure.io(static_cast<int>(-got));
        return -1;
    }
    LineRef line;
    // If the file has fewer rows than that, the Total stays counted and the missing rows show up
    // when the block is read or skipped.
    int r = got == rows ? cursor_.peek(line) : 0;
    if (r < 0) {
        failure.io(-r);
        return -1;
    }
    if (r == 1) {
        std::vector<Range> words(out.columns);
        // A row that does not split into the expected columns settles nothing; it is left for the
        // reading of the rows.
        if (row_words(line.begin, line.end, out.columns, words.data()) &&
            !words[static_cast<std::size_t>(column)].equals("Total")) {
            out.t_total = false;
            out.nt -= 1;
        }
    }
    // The rows were only looked at: the cursor has to be back on the first one when next_tally
    // returns.
    cursor_.seek(out.values_offset, out.values_line);
    return 1;
}

// Returns 1 with the cursor at out.values_offset, 0 when no tally is left, 2 for a tally that was
// passed over (why says for what reason), and -1 with failure set. After 2 the cursor is at the
// next tally or the end, so the caller can simply call again.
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
    Range start = lines::strip(line.begin, line.end);
    const char* heading = "Mesh Tally Number";
    // An unfinished last line that matches the heading as far as it goes, such as "Mesh Ta", is a
    // cut header and not a foreign line. A complete heading without its line end counts as cut
    // too, since its number may lack digits.
    if (lacks_line_end(file_, line) &&
        std::strncmp(start.begin, heading, std::min<std::size_t>(start.size(), std::strlen(heading))) == 0) {
        failure.cut(line.number, "the file ends inside a tally header");
        return -1;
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
    // Starts from a fresh block, so that no lists, norms or targets of the tally before remain.
    out = TallyBlock();
    out.number = number;
    out.line = line.number;
    // From here until tally_ is reset below, the end of the file is reported as a cut inside this
    // tally.
    tally_ = number;
    stage_ = "inside its header";
    int r = read_tally_head(out, failure);
    if (r == 0) r = read_bins(out, why, failure);
    if (r == 1) r = read_value_opening(out, why, failure);
    if (r == 1) r = check_sizes(out, failure);
    // An error or a pass-over decided on the file's unfinished last line is turned into a cut,
    // because the judgement rests on part of a line. Failures of other kinds are kept as they are.
    if (r < 0 && failure.kind == Failure::kFormat && failed_at_cut_end(failure.line))
        failure.cut(failure.line, "tally " + std::to_string(number) + " ends " + stage_);
    if (r == 2 && failed_at_cut_end(out.why_line)) {
        failure.cut(out.why_line, "tally " + std::to_string(number) + " ends " + stage_);
        r = -1;
    }
    tally_ = -1;
    // Reached after tally_ has been reset; the skip stops in front of the next heading or at the
    // end of the file.
    if (r == 2 && skip_to_next_tally(failure) < 0) return -1;
    return r;
}

// The values a tally's bins announce, against the bytes left in the file:
// every value takes at least two bytes (a digit and a blank or line end),
// a column row one per column, so that a broken header (bins of millions
// of boundaries each, read from a small file) is an error here rather than
// an allocation that fails.
int Scanner::check_sizes(const TallyBlock& out, Failure& failure) {
    // The arithmetic is in long double because products of broken bin counts could overflow an
    // integer. The min keeps the difference from wrapping when size() is still behind
    // values_offset.
    long double left = static_cast<long double>(file_.size() - std::min<std::uint64_t>(file_.size(), out.values_offset));
    const long double cells = static_cast<long double>(out.n[0]) * out.n[1] * out.n[2];
    long double groups = static_cast<long double>(out.ne) * out.nt;
    // The fewest groups the rows may have, so that a tally without its Total rows is not judged
    // too short.
    if (out.e_total_optional) groups = static_cast<long double>(out.ne - 1) * out.nt;
    long double need = 0;
    switch (out.layout) {
    case Layout::kCol:
    // With 1000 cells, one group and 6 columns, need is 7000 bytes.
    case Layout::kCf: need = cells * groups * (out.columns + 1); break;
    case Layout::kIJ:
    case Layout::kIK:
    case Layout::kJK: need = cells * groups * 4; break;
    case Layout::kCuv: need = out.d1s_cuv ? cells * 12 : static_cast<long double>(out.cell_rows) * groups * (out.columns + 1); break;
    case Layout::kSrcimp: need = out.tables == Layout::kCol ? cells * (20 + groups * 4) : cells * groups * 4; break;
    }
    // A file cut inside a tally also holds less than its bins give: that is
    // left to the end of the file, unless the arrays would be large.
    const long double array_bytes = cells * out.ne * out.nt * 16;
    if (file_.streamed() && array_bytes > static_cast<long double>(kLargeArrays)) {
        // A streamed input shows what has come so far: wait for what the
        // bins need of it (or its end) before judging.
        const std::uint64_t window = need > 1e18L ? std::uint64_t(1) << 60 : static_cast<std::uint64_t>(need) + 1;
        // window is need rounded up, or 2^60 when need is too large to convert to an integer
        // reliably. size() may have grown during the wait, so left is worked out again afterwards.
        if (long long r = file_.settle(out.values_offset, window)) {
            failure.io(static_cast<int>(-r));
            return -1;
        }
        left = static_cast<long double>(file_.size() - std::min<std::uint64_t>(file_.size(), out.values_offset));
    }
    // Both conditions have to hold. At 16 bytes a value the limit of 256 MiB is 16777216 values:
    // up to that size a tally is let through, however few bytes are left.
    if (need > left + 1 && array_bytes > static_cast<long double>(kLargeArrays)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "tally %lld: its bins give %.4Lg values (%zu x %zu x %zu cells, %zu x %zu groups), more than "
                      "the %.0Lf bytes left in the file can hold",
                      out.number, cells * out.ne * out.nt, out.n[0], out.n[1], out.n[2], out.ne, out.nt, left);
        failure.counted(out.values_line, text);
        return -1;
    }
    return 1;
}

// Returns 0 in front of the next heading and also at the end of the file; a caller that has to
// know which peeks again. -1 is a failure, -2 a stop asked for by keep_going.
int Scanner::skip_to_next_tally(Failure& failure, const std::function<bool()>& keep_going) {
    LineRef line;
    for (long long k = 1;; ++k) {
        int r = cursor_.peek(line);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        // The heading is only peeked at, so that next_tally can take it.
        if (r == 0 || is_tally_number_line(line.begin, line.end)) return 0;
        cursor_.next(line);
        if (k % kSkipSlice == 0 && keep_going && !keep_going()) return -2;
    }
}

// Passes over a block without reading its values. Returns 1, with the cursor back on the first
// value, when the block has to be read after all, -1 on failure and -2 when keep_going stops it.
// total_rows, if given, receives whether the block holds rows of the Total group.
int Scanner::skip_values(const TallyBlock& block, Failure& failure, const std::function<bool()>& keep_going,
                         bool* total_rows) {
    if (total_rows) *total_rows = block.e_total;
    const bool by_rows = block.layout == Layout::kCol || block.layout == Layout::kCf ||
                         (block.layout == Layout::kCuv && !block.d1s_cuv);
    if (!by_rows) {
        // Tables and D1SUNED's rows: up to the next tally. One that runs
        // to the end of the file is left to be read (1), for a cut there.
        int r = skip_to_next_tally(failure, keep_going);
        if (r < 0) return r;
        LineRef ahead;
        r = cursor_.peek(ahead);
        if (r < 0) {
            failure.io(-r);
            return -1;
        }
        if (r == 0) {
            cursor_.seek(block.values_offset, block.values_line);
            return 1;
        }
        return 0;
    }
    // Rows of one group: one per cell, or for cells under voxels the sum of the per-voxel counts.
    const long long per_group = static_cast<long long>(block.layout == Layout::kCuv ? block.cell_rows : block.cells());
    const long long rows = static_cast<long long>(block.groups()) * per_group;
    // Without the Total rows the block ends after the named groups, with a
    // blank line or the next tally.
    const long long fewest = block.e_total_optional ? rows - static_cast<long long>(block.nt) * per_group : rows;
    // Example for the steps below: 100 cells, ne = 4 with an optional Total and nt = 1 give rows =
    // 400 and fewest = 300.
    long long done = 0;
    // Moves on until done reaches upto, in slices so that keep_going is asked in between. At the
    // end of the file it returns 0 with done short of upto, and the callers judge by done.
    auto skip = [&](long long upto) {
        while (done < upto) {
            long long step = std::min<long long>(upto - done, kSkipSlice * 16);
            long long got = cursor_.skip(step);
            if (got < 0) {
                failure.io(static_cast<int>(-got));
                return -1;
            }
            done += got;
            if (got < step) break;
            if (done < upto && keep_going && !keep_going()) return -2;
        }
        return 0;
    };
    // Where the rows may leave out the Total, the group column of the last
    // row of the named groups and of the row after them say whether the
    // block holds its Total rows (and that no group went missing).
    int group_column = -1;
    // The group column is looked for only when the Total is optional; otherwise it stays -1 and
    // the label checks below are skipped.
    if (fewest < rows)
        for (std::size_t c = 0; c < block.label_columns; ++c)
            if (block.label_slot[c] == 0) group_column = static_cast<int>(c);
    RowLabels labels;
    if (group_column >= 0) make_row_labels(block, labels);
    auto group_named = [&](const LineRef& line, std::size_t group) {
        // Says false only for a row that clearly names another group. Without a usable label
        // column, or with a row that does not split into its columns, the answer is true.
        if (group_column < 0 || static_cast<std::size_t>(group_column) >= labels.count) return true;
        std::vector<Range> words(block.columns);
        if (!row_words(line.begin, line.end, block.columns, words.data())) return true;  // left to the count
        const Range& w = words[static_cast<std::size_t>(group_column)];
        if (label_names(labels.column[group_column], group, w.begin, w.end)) return true;
        failure.counted(line.number, "tally " + std::to_string(block.number) + ": the row is for " +
                                         labels.column[group_column].name + " " + std::string(w.begin, w.end) +
                                         "; its place in the block is " + labels.column[group_column].name + " " +
                                         expected_label(labels.column[group_column], group));
        return false;
    };
    // Stops one row early so that the last named row can be looked at: in the example 299 rows are
    // skipped and row 300 is read.
    int r = skip(group_column >= 0 && fewest > 0 ? fewest - 1 : fewest);
    if (r < 0) return r;
    if (group_column >= 0 && fewest > 0 && done == fewest - 1) {
        LineRef line;
        int p = cursor_.next(line);
        if (p < 0) {
            failure.io(-p);
            return -1;
        }
        if (p == 1) {
            ++done;
            // ne counts the Total as the last group, so the last named one has index ne - 2, here
            // 2. A row without its line end is left to the cut tests further down.
            if (!lacks_line_end(file_, line) && !group_named(line, block.ne - 2)) return -1;
        }
    }
    long long total = rows;
    // After the named groups a blank line or the next heading means there is no Total, and 300
    // rows are enough. Otherwise the next row has to name group ne - 1, the Total, and the rest up
    // to 400 is skipped. At the end of the file total stays 400, so the block counts as cut.
    if (done == fewest && fewest < rows) {
        LineRef ahead;
        int p = cursor_.peek(ahead);
        if (p < 0) {
            failure.io(-p);
            return -1;
        }
        if (p == 1 && (lines::is_blank(ahead.begin, ahead.end) || is_tally_number_line(ahead.begin, ahead.end)))
            total = fewest;
        else if (p == 1 && !lacks_line_end(file_, ahead) && !group_named(ahead, block.ne - 1))
            return -1;
        else if ((r = skip(rows)) < 0)
            return r;
    }
    if (total_rows && total < rows) *total_rows = false;
    if (done < total) {
        failure.cut(std::max(1LL, cursor_.line_number() - 1), "tally " + std::to_string(block.number) + " ends after " +
                                                                  std::to_string(done) + " of " + std::to_string(total) + " rows");
        return -1;
    }
    // The number of rows is right, but the last one may have lost the end of its last word.
    if (done >= 1 && last_word_cut(file_, cursor_.offset())) {
        failure.cut(std::max(1LL, cursor_.line_number() - 1), "tally " + std::to_string(block.number) + " ends inside row " +
                                                                  std::to_string(done) + " of " + std::to_string(total));
        return -1;
    }
    if (block.layout == Layout::kCuv) return 0;
    return rows_after_block(file_, cursor_, block, static_cast<std::size_t>(done), failure);
}

// Tells by width whether the file's last word was cut. Numbers of a column are printed equally
// wide, so "1.2345" below "1.23456E-05" (6 characters against 11) is a cut, although it would read
// as a valid number.
bool last_word_cut(const FileReader& file, std::uint64_t end) {
    // Only the file's last line can lack its line end. A streamed input's
    // size() lags behind what was read: ask for the byte at `end`.
    if (end == 0) return false;
    char after;
    // A byte behind `end` means that the row is not the file's last, and then it cannot be cut.
    if (file.streamed() ? file.read_at(end, &after, 1) > 0 : end != file.size()) return false;
    char tail[2048];
    // The last 2048 bytes are enough for the last row and usually the one before it.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end, sizeof tail));
    if (file.read_at(end - n, tail, n) != static_cast<long long>(n)) return false;
    if (tail[n - 1] == '\n') return false;
    const char* e = tail + n;
    const char* nl = static_cast<const char*>(memrchr(tail, '\n', n));
    if (!nl && end > n) return false;  // a line longer than the tail: no row of a value block
    const char* last_begin = nl ? nl + 1 : tail;
    Range words[64];
    const std::size_t count = lines::split_words(last_begin, e, words, 64);
    if (count == 0 || count > 64) return false;
    // The sign is not counted, so "1.5" below "-1.5" does not look shorter.
    auto width = [](const Range& w) {
        std::size_t size = w.size();
        if (size && (*w.begin == '-' || *w.begin == '+')) --size;
        return size;
    };
    const std::size_t last = width(words[count - 1]);
    // The row before, when it has as many words: its last word is of the
    // same column.
    if (nl) {
        const char* p = nl;
        while (p > tail && p[-1] != '\n') --p;
        // The row before is used only when its beginning is in the buffer: either a line break was
        // found in front of it, or the buffer starts at the beginning of the file. Otherwise its
        // word count could be wrong, and the last row is compared within itself.
        if (p > tail || end == n) {
            Range before[64];
            if (lines::split_words(p, nl, before, 64) == count) return last < width(before[count - 1]);
        }
    }
    // Else the word before it in the same row (a Result and its Rel Error,
    // two values of a table row are written in one format).
    return count >= 2 && last < width(words[count - 2]);
}

}  // namespace mesh
}  // namespace meshtal
