// Fuzz target: the text core's value-row scanner (core/rows.cpp) and byte
// kernels (core/classify.cpp), every kernel set the processor can run,
// against a reference that looks at one byte at a time.
//
// The input is a buffer that starts at the start of a line. The first byte
// chooses the column of the result (0..5) and how many rows may be read
// at once; the rest is the block. For each kernel set:
//   - scan_value_rows must stop where the reference stops, for the same
//     reason, with the same rows consumed and the same doubles, bit for bit;
//   - skip_to_blank_line likewise;
//   - classify (64 bytes at every offset) and find_special must agree with
//     the byte tables.
// Built twice, with the white space of Python 2 (fuzz_rows_py2) and of
// Python 3 (fuzz_rows_py3, MESHTAL_UNICODE_SPACES). The buffer is a heap copy
// of exactly the input's length: a read past it is an AddressSanitizer report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../kuvo_splitters/meshtal/core/classify.h"
#include "../kuvo_splitters/meshtal/core/decimal.h"
#include "../kuvo_splitters/meshtal/core/rows.h"
#include "../kuvo_splitters/meshtal/core/spaces.h"

namespace {

using meshtal::core::Backend;
using meshtal::core::RowScan;
using meshtal::core::RowStop;

[[noreturn]] void fail(const char* what, const char* backend, const char* b, const char* e) {
    std::fprintf(stderr, "fuzz_rows (%s): %s; buffer of %zu bytes:", backend, what, static_cast<std::size_t>(e - b));
    for (const char* p = b; p < e; ++p) std::fprintf(stderr, " %02x", static_cast<unsigned char>(*p));
    std::fprintf(stderr, "\n");
    std::abort();
}

bool ref_space(char c) { return meshtal::core::kSpaces.is_space[static_cast<unsigned char>(c)]; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scanner's contract, one line and one byte at a time.
RowScan reference_scan(const char* b, const char* e, int first, double* out, std::size_t max_rows) {
    RowScan scan{0, 0, b, RowStop::kFull};
    const char* row = b;
    while (scan.rows < max_rows) {
        scan.stop = row;
        const char* nl = row < e ? static_cast<const char*>(std::memchr(row, '\n', e - row)) : nullptr;
        if (!nl) {
            scan.why = RowStop::kMore;
            return scan;
        }
        std::vector<std::pair<const char*, const char*>> tokens;
        for (const char* p = row; p < nl;) {
            while (p < nl && ref_space(*p)) ++p;
            if (p == nl) break;
            const char* s = p;
            while (p < nl && !ref_space(*p)) ++p;
            tokens.emplace_back(s, p);
        }
        if (tokens.empty()) {
            scan.lines += 1;
            scan.stop = nl + 1;
            scan.why = RowStop::kBlank;
            return scan;
        }
        const std::size_t wanted = static_cast<std::size_t>(first) + 2;
        bool slow = tokens.size() < wanted;
        if (!slow) {
            for (const char* p = tokens[0].first + 1; p < tokens[wanted - 1].second; ++p)
                if ((*p == '-' || *p == '+') && is_digit(p[-1])) slow = true;
        }
        double* v = out + 2 * scan.rows;
        if (!slow)
            slow = !meshtal::parse_plain_double(tokens[first].first, tokens[first].second, &v[0]) ||
                   !meshtal::parse_plain_double(tokens[first + 1].first, tokens[first + 1].second, &v[1]);
        if (slow) {
            scan.why = RowStop::kSlow;
            return scan;
        }
        scan.rows += 1;
        scan.lines += 1;
        row = nl + 1;
    }
    scan.stop = row;
    return scan;
}

RowScan reference_skip(const char* b, const char* e, std::size_t max_lines) {
    RowScan scan{0, 0, b, RowStop::kFull};
    const char* p = b;
    while (scan.lines < max_lines) {
        const char* nl = p < e ? static_cast<const char*>(std::memchr(p, '\n', e - p)) : nullptr;
        if (!nl) {
            scan.why = RowStop::kMore;
            break;
        }
        bool blank = true;
        for (const char* q = p; q < nl; ++q) blank = blank && ref_space(*q);
        scan.lines += 1;
        p = nl + 1;
        if (blank) {
            scan.why = RowStop::kBlank;
            break;
        }
    }
    scan.stop = p;
    return scan;
}

void same_scan(const RowScan& a, const RowScan& r, const double* va, const double* vr, const char* what,
               const char* name, const char* b, const char* e) {
    if (a.why != r.why) fail(what, name, b, e);
    if (a.rows != r.rows || a.lines != r.lines || a.stop != r.stop) fail(what, name, b, e);
    if (std::memcmp(va, vr, sizeof(double) * 2 * a.rows) != 0) fail(what, name, b, e);
}

void check_kernels(const meshtal::core::Kernels& k, const char* b, const char* e) {
    const char* name = meshtal::core::backend_name(k.backend);
    const std::size_t n = static_cast<std::size_t>(e - b);
    for (std::size_t at = n % 64; at < n; at += (at < 64 ? 64 - at % 64 + n % 7 : 64)) {
        meshtal::core::ByteMasks m;
        const std::size_t len = n - at < 64 ? n - at : 64;
        if (len == 64)
            k.classify(b + at, &m);
        else
            meshtal::core::classify_partial(k, b + at, len, &m);
        for (std::size_t j = 0; j < 64; ++j) {
            const char c = j < len ? b[at + j] : '\0';
            const std::uint64_t bit = std::uint64_t(1) << j;
            if (((m.space & bit) != 0) != ref_space(c)) fail("classify: space", name, b, e);
            if (((m.newline & bit) != 0) != (c == '\n')) fail("classify: newline", name, b, e);
            if (((m.sign & bit) != 0) != (c == '+' || c == '-')) fail("classify: sign", name, b, e);
            if (((m.digit & bit) != 0) != is_digit(c)) fail("classify: digit", name, b, e);
        }
    }
    for (std::size_t at = 0; at <= n; at += 61) {
        const char* want = b + at;
        while (want < e && *want != '\r' && static_cast<unsigned char>(*want) < 0x80) ++want;
        if (k.find_special(b + at, e) != want) fail("find_special", name, b, e);
    }
}

// Every kernel set against the references on the buffer [b, e).
void check_buffer(const char* b, const char* e, int first, std::size_t max_rows, bool with_kernels) {
    std::vector<double> want(2 * max_rows, -1.0), got(2 * max_rows, -1.0);
    const RowScan ref = reference_scan(b, e, first, want.data(), max_rows);
    const RowScan ref_skip = reference_skip(b, e, max_rows);
    for (Backend backend : {Backend::kPortable, Backend::kSse2, Backend::kAvx2}) {
        const meshtal::core::Kernels* k = meshtal::core::kernels_of(backend);
        if (!k) continue;
        if (with_kernels) check_kernels(*k, b, e);
        meshtal::core::select_backend(backend);
        const char* name = meshtal::core::backend_name(backend);
        const RowScan scan = meshtal::core::scan_value_rows(b, e, first, got.data(), max_rows);
        same_scan(scan, ref, got.data(), want.data(), "scan_value_rows differs from the reference", name, b, e);
        const RowScan skip = meshtal::core::skip_to_blank_line(b, e, max_rows);
        same_scan(skip, ref_skip, got.data(), got.data(), "skip_to_blank_line differs from the reference", name, b,
                  e);
    }
}

// Rows of one shape with a few bytes changed: the first line of the input
// written again and again, copy k with byte pos[k] set to val[k] (pairs of
// bytes from the rest of the input), so that the scanner's reading of rows
// by their shape meets rows that keep it and rows that lose it.
std::string repeated_rows(const char* b, const char* e) {
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', static_cast<std::size_t>(e - b)));
    if (!nl) return std::string();
    const std::string line(b, nl + 1);
    std::string out;
    for (int k = 0; k < 3; ++k) out += line;
    for (const char* p = nl + 1; p + 1 < e && out.size() < 8192; p += 2) {
        std::string copy = line;
        copy[static_cast<unsigned char>(p[0]) % copy.size()] = p[1];
        out += copy;
        out += line;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int first = data[0] % 6;
    const std::size_t max_rows = 1 + (data[0] >> 3);
    const std::size_t n = size - 1;
    {
        std::unique_ptr<char[]> buf(new char[n ? n : 1]);
        std::memcpy(buf.get(), data + 1, n);
        check_buffer(buf.get(), buf.get() + n, first, max_rows, true);
    }
    const std::string rows = repeated_rows(reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(data + size));
    if (!rows.empty()) {
        std::unique_ptr<char[]> buf(new char[rows.size()]);
        std::memcpy(buf.get(), rows.data(), rows.size());
        check_buffer(buf.get(), buf.get() + rows.size(), first, 4 * max_rows, false);
    }
    return 0;
}
