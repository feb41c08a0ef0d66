// Micro-benchmark of the text core alone (no interpreter): the value-row
// scanner with each kernel set, the pass over rows up to a blank line, and
// the number parsers, on rows laid out as MCNP writes them.
//
//   make bench-core            (builds build/core_bench and runs it)
//   build/core_bench [ROWS]    (default 1000000)
//
// Prints nanoseconds per row (the best of several rounds) and bytes per
// nanosecond. The per-line baseline is the reader's former way: the tokens
// of reader/text.h (row_tokens with its glued-number check) and
// parse_plain_double, one call chain per line.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fast_float/fast_float.h>

#include "../kuvo_splitters/meshtal/core/classify.h"
#include "../kuvo_splitters/meshtal/core/decimal.h"
#include "../kuvo_splitters/meshtal/core/rows.h"
#include "../kuvo_splitters/meshtal/reader/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using meshtal::core::RowScan;
using meshtal::core::RowStop;

// Shared by both blocks, which draw from one sequence, so a run with the same ROWS times the same
// bytes. The seed must not be zero: xorshift maps zero to zero and would return it forever.
std::uint64_t state = 88172645463325252ull;
double uniform() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Dropping 11 of the 64 bits leaves 53, which a double holds exactly; divided by 2^53 they
    // give a value from 0 up to, but not including, 1.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
}

// One value block of `rows` rows (X Y Z Result Rel Error, or with an Energy
// column in front), ended by a blank line. About one row in ten is zero.
std::string block(std::size_t rows, bool energy) {
    std::string out;
    // A row takes 56 bytes with its newline, or 67 with the Energy column, so 72 a row avoids any
    // regrowth; the 1 is the blank line.
    out.reserve(rows * 72 + 1);
    char line[160];
    for (std::size_t k = 0; k < rows; ++k) {
        double res = 0.0, err = 0.0;
        if (uniform() >= 0.1) {
            // The power spans 1e-12 to 1e2 and the factor 1 to 9.99, so exponents of both signs
            // and varied digits reach the parsers.
            res = std::pow(10.0, -12 + 14 * uniform()) * (1 + 8.99 * uniform());
            err = 0.001 + 0.999 * uniform();
        }
        int n = 0;
        if (energy) n += std::snprintf(line + n, sizeof line - n, "  %9.3E", 1.0e-1);
        // The coordinates stay narrower than their fields (-47.500 is 7 characters in 10), so
        // blanks part the columns and no numbers are glued together.
        n += std::snprintf(line + n, sizeof line - n, "%11.3f%10.3f%10.3f %11.5E %11.5E\n", -91.667 + (k % 12),
                           -47.5 + (k % 20), 1.0 + (k % 21) * 2, res, err);
        out.append(line, static_cast<std::size_t>(n));
    }
    out.push_back('\n');
    return out;
}

// Keeps the fastest round, since other load on the machine can only add time. The callable is a
// template parameter, so no std::function call is timed with it.
template <typename F>
double best_seconds(int rounds, F f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

// Each timed parse ends in a write here; being volatile, the write can't be dropped, nor the work
// that feeds it.
volatile double sink;

// The whole block through scan_value_rows, 4096 rows a call as the reader does.
std::size_t scan_all(const std::string& text, int first, std::vector<double>& out) {
    const char* p = text.data();
    const char* e = p + text.size();
    std::size_t rows = 0;
    for (;;) {
        // Each call overwrites `out` from its start, so it must hold 2 * 4096 doubles. With
        // 1000000 rows, 244 calls come back full and the 245th reads the last 576 rows and meets
        // the blank line.
        RowScan scan = meshtal::core::scan_value_rows(p, e, first, out.data(), 4096);
        rows += scan.rows;
        p = scan.stop;
        if (scan.why != RowStop::kFull) {
            // Any stop other than the blank line means the rows weren't all read on the fast path,
            // and a time for part of the block would mislead.
            if (scan.why != RowStop::kBlank) {
                std::fprintf(stderr, "core_bench: the scanner stopped early (%d)\n", static_cast<int>(scan.why));
                std::exit(1);
            }
            break;
        }
    }
    sink = out[0];
    return rows;
}

// The former reader's per-line way over the same bytes.
std::size_t per_line(const std::string& text, int first) {
    const char* p = text.data();
    const char* e = p + text.size();
    std::size_t rows = 0;
    double acc = 0;
    while (p < e) {
        // The result isn't checked for null: block() ends every line, the blank one included, with
        // a newline.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        const char* q = p;
        while (q < nl && meshtal::core::is_space(*q)) ++q;
        if (q == nl) break;
        meshtal::text::TokenRange t[2];
        bool inner;
        std::size_t count = meshtal::text::row_tokens(q, nl, first, t, 2, &inner);
        double v[2];
        for (std::size_t k = 0; k < count; ++k) meshtal::parse_plain_double(t[k].begin, t[k].end, &v[k]);
        acc += v[0] + v[1];
        ++rows;
        p = nl + 1;
    }
    sink = acc;
    return rows;
}

std::size_t skip_all(const std::string& text) {
    // The largest size_t as the limit leaves the blank line as the only stop. That line is counted
    // in `lines`, hence the minus one.
    RowScan scan = meshtal::core::skip_to_blank_line(text.data(), text.data() + text.size(), static_cast<std::size_t>(-1));
    return scan.lines - 1;
}

// The pairs point into the text passed to numbers_of, which must outlive them unchanged.
struct Tokens {
    std::vector<std::pair<const char*, const char*>> items;
};

Tokens numbers_of(const std::string& text, int first) {
    Tokens out;
    const char* p = text.data();
    const char* e = p + text.size();
    while (p < e) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        const char* q = p;
        meshtal::text::TokenRange t;
        for (int k = 0; meshtal::text::next_token(q, nl, t); ++k)
            if (k == first || k == first + 1) out.items.emplace_back(t.begin, t.end);
        p = nl + 1;
    }
    return out;
}

// For example, 0.002 s over 1000000 rows of 56 bytes prints 2.0 ns/row and 28.00 B/ns. A `bytes`
// of 0 prints 0.00 in the last column.
void report(const char* what, double seconds, std::size_t rows, std::size_t bytes) {
    std::printf("| %-52s | %8.1f | %6.2f |\n", what, seconds * 1e9 / static_cast<double>(rows),
                static_cast<double>(bytes) / (seconds * 1e9));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = 7;
    std::printf("Text core micro-benchmark: %zu rows a block, best of %d rounds\n\n", rows, rounds);
    std::printf("| %-52s | %8s | %6s |\n", "measurement", "ns/row", "B/ns");
    std::printf("|%s|---------:|-------:|\n", std::string(54, '-').c_str());
    std::vector<double> out(2 * 4096);
    for (bool energy : {false, true}) {
        const std::string text = block(rows, energy);
        // Column index of Result, counted from 0; Rel Error is the one after it.
        const int first = energy ? 4 : 3;
        const char* layout = energy ? "Energy X Y Z" : "X Y Z";
        char label[128];
        for (auto backend : {meshtal::core::Backend::kAvx2, meshtal::core::Backend::kSse2,
                             meshtal::core::Backend::kPortable}) {
            // A kernel set that can't be selected gets no lines in the table.
            if (!meshtal::core::select_backend(backend)) continue;
            std::size_t n = 0;
            double s = best_seconds(rounds, [&] { n = scan_all(text, first, out); });
            // `n` is the count of the last round; a scan that lost or invented rows ends the run
            // before its time is printed.
            if (n != rows) return 1;
            std::snprintf(label, sizeof label, "%s: scan_value_rows, %s", layout, meshtal::core::backend_name(backend));
            report(label, s, rows, text.size());
            s = best_seconds(rounds, [&] { skip_all(text); });
            std::snprintf(label, sizeof label, "%s: skip_to_blank_line, %s", layout,
                          meshtal::core::backend_name(backend));
            report(label, s, rows, text.size());
        }
        double s = best_seconds(rounds, [&] { per_line(text, first); });
        std::snprintf(label, sizeof label, "%s: per line (row_tokens + parse_plain_double)", layout);
        report(label, s, rows, text.size());

        // Tokens are found before the clock starts, so the two measurements below time number
        // parsing alone.
        const Tokens numbers = numbers_of(text, first);
        const std::size_t count = numbers.items.size();
        s = best_seconds(rounds, [&] {
            double acc = 0, v = 0;
            for (auto& t : numbers.items) acc += meshtal::parse_exponent_shape(t.first, t.second, &v) ? v : 0;
            sink = acc;
        });
        std::snprintf(label, sizeof label, "%s: parse_exponent_shape, 2 numbers", layout);
        // `count` is two per row, so doubling the seconds gives the time for a row's pair: 0.01 s
        // over 2000000 numbers prints 10.0.
        report(label, s * 2, count, 0);
        s = best_seconds(rounds, [&] {
            double acc = 0, v = 0;
            for (auto& t : numbers.items) {
                fast_float::from_chars(t.first, t.second, v);
                acc += v;
            }
            sink = acc;
        });
        std::snprintf(label, sizeof label, "%s: fast_float::from_chars, 2 numbers", layout);
        report(label, s * 2, count, 0);
    }
    return 0;
}
