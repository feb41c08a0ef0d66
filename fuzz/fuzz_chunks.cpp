// Fuzz target: the ChunkReader of core/chunk_reader.cpp (the buffered line
// source of the stream's own file) against splitting the same bytes into
// lines by hand.
//
// The reader fills a buffer of 1 MiB (and doubles it for a longer line), so
// the interesting places are the chunk edges. The input is a small header and
// a payload; the file is built as
//     filler lines | payload | (payload repeated, when a long line is asked)
// with the filler cut so that the payload starts at a chosen distance in
// front of a chunk edge, and put in a memfd that the reader preads from a
// chosen start offset. In byte mode (Python 2.7) lines end with "\n"; in
// text mode (Python 3) with "\n", "\r\n" or a lone "\r", as universal
// newlines read them. Takes, peeks at the k-th line ahead and advances are
// interleaved as the header asks, and runs of lines taken from the plain span
// (the bytes served with no look at each line); every line taken must be the next piece of
// the split (the last one may lack its end), with the right kind of line
// end and ASCII flag, every peek the line that a later take returns, and
// position() the offset just after the last line taken. In text mode,
// invalid UTF-8 must be noticed once the reader has read past it. A read
// error (a descriptor that cannot be read) must surface as -1 with the
// errno kept. The embedded interpreter is the oracle of UTF-8.
#include <Python.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../kuvo_splitters/meshtal/core/chunk_reader.h"

namespace {

constexpr std::size_t kChunk = 1 << 20;

[[noreturn]] void fail(const char* what, std::size_t line_no) {
    std::fprintf(stderr, "fuzz_chunks: %s (line %zu)\n", what, line_no);
    std::abort();
}

struct Expected {
    std::size_t begin, end;  // file offsets, line end included
    int crlf;                // 0 "\n" or none, 1 "\r", 2 "\r\n"
    bool ascii;
};

std::vector<Expected> split_lines(const std::string& file, std::size_t start, bool text) {
    std::vector<Expected> out;
    const char* ends = text ? "\r\n" : "\n";
    std::size_t p = start;
    while (p < file.size()) {
        std::size_t q = file.find_first_of(ends, p);
        int crlf = 0;
        if (q == std::string::npos) {
            q = file.size();
        } else if (file[q] == '\r') {
            crlf = (q + 1 < file.size() && file[q + 1] == '\n') ? 2 : 1;
            q += static_cast<std::size_t>(crlf);
        } else {
            ++q;
        }
        bool ascii = true;
        if (text)
            for (std::size_t k = p; k < q && ascii; ++k) ascii = static_cast<unsigned char>(file[k]) < 0x80;
        out.push_back(Expected{p, q, crlf, ascii});
        p = q;
    }
    return out;
}

// Offset in s of the first byte that is no valid UTF-8, or npos.
std::size_t first_invalid_utf8(const std::string& s) {
    PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (u) {
        Py_DECREF(u);
        return std::string::npos;
    }
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Py_ssize_t at = 0;
    if (!v || PyUnicodeDecodeError_GetStart(v, &at) < 0) std::abort();
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return static_cast<std::size_t>(at);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    unsigned lead = data[0] | (data[1] << 8);
    std::size_t lead_bytes = (data[2] & 1) ? (lead % (64 * 1024)) + 1 : 0;
    std::size_t repeat = (data[2] & 2) ? (data[3] % 8) * 4096 : 0;
    bool text = data[2] & 4;
    bool unreadable = (data[6] & 0x81) == 0x81;
    unsigned ops = data[4] | (data[5] << 8);
    const std::string payload(reinterpret_cast<const char*>(data) + 8, size - 8);

    std::string file;
    if (lead_bytes) {
        std::size_t want = kChunk * (1 + (data[2] >> 6 & 1)) - lead_bytes;
        std::size_t k = 0;
        while (file.size() < want) {
            std::size_t len = std::min<std::size_t>(want - file.size(), 20 + (k++ * 37) % 200);
            file.append(len - 1, static_cast<char>('a' + k % 26));
            file.push_back('\n');
        }
        file.resize(want);
        if (!file.empty()) file.back() = '\n';
    }
    file += payload;
    for (std::size_t r = 0; r < repeat && !payload.empty(); r += payload.size()) file += payload;
    // The reader starts after a line (as the stream's file does after the
    // lines Python took), so the split from there is well defined.
    std::size_t start = 0;
    if (data[7] & 1) {
        std::size_t cut = (static_cast<std::size_t>(data[7]) * 4099) % (file.size() + 1);
        std::vector<Expected> all = split_lines(file, 0, text);
        for (const Expected& e : all)
            if (e.end <= cut) start = e.end;
    }
    std::vector<Expected> lines = split_lines(file, start, text);
    // Text mode stops looking at characters where the UTF-8 goes wrong (the
    // line source raises there): lines from that one on have no ASCII flag.
    // How lines split after that point is left open too: only the lines
    // before it are compared.
    std::size_t bad = text && !unreadable ? first_invalid_utf8(file.substr(start)) : std::string::npos;
    if (bad != std::string::npos) {
        bad += start;
        while (!lines.empty() && lines.back().end > bad) lines.pop_back();
    }
    const bool cut_short = bad != std::string::npos;

    int fd;
    if (unreadable) {
        fd = open("/", O_RDONLY | O_DIRECTORY);  // pread fails with EISDIR
    } else {
        fd = memfd_create("fuzz_chunks", 0);
        if (fd >= 0 && write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
    }
    if (fd < 0) std::abort();
    {
        meshtal::core::ChunkReader reader(fd, static_cast<long long>(start), text);
        std::size_t k = 0;
        bool failed = false;
        int peeks_in_a_row = 0;
        for (int step = 0; step < 1 << 22; ++step) {
            meshtal::core::ChunkReader::Found f;
            unsigned op = ops & 3;
            ops = (ops >> 2) | ((ops & 3) << 14);
            if (op == 1 && ++peeks_in_a_row > 3) op = 0;  // a take at least every fourth step
            if (op != 1) peeks_in_a_row = 0;
            std::size_t ahead = op == 1 ? (ops & 3) : 0;  // peek at the line `ahead` after the next
            const char *span_b, *span_e;
            if (op == 3 && reader.plain_span(&span_b, &span_e)) {
                // The complete lines of the span: plain ones, as the split has them.
                const char* p = span_b;
                for (;;) {
                    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(span_e - p)));
                    if (!nl) break;
                    if (k >= lines.size()) fail("a plain line past the end", k);
                    const Expected& x = lines[k];
                    std::size_t len = static_cast<std::size_t>(nl + 1 - p);
                    if (len != x.end - x.begin || std::memcmp(p, file.data() + x.begin, len) != 0)
                        fail("plain line differs from the split", k);
                    if (x.crlf || !x.ascii) fail("a line in the plain span needs a look of its own", k);
                    ++k;
                    p = nl + 1;
                    if (ops & 4) break;  // sometimes only part of the span
                }
                reader.take_to(p);
                if (reader.position() != static_cast<long long>(k ? lines[k - 1].end : start)) fail("position()", k);
                if (p != span_b) continue;  // else no whole line in the span: a take reads on
            }
            int r = op == 1 ? reader.peek(ahead, &f) : reader.take(&f);
            if (r < 0) {
                if (reader.error() == 0) fail("error without an errno", k);
                if (!unreadable) fail("read error on a readable file", k);
                failed = true;
                break;
            }
            if (unreadable) fail("a line from an unreadable file", k);
            std::size_t want = k + ahead;
            if (cut_short && want >= lines.size()) {
                if (op == 1) continue;
                break;  // past the invalid text
            }
            if (r == 0) {
                if (want < lines.size()) fail("no line where one is", want);
                if (op == 1) continue;
                if (reader.position() != static_cast<long long>(file.size())) fail("position at the end", k);
                break;
            }
            if (want >= lines.size()) fail("a line after the end", want);
            const Expected& x = lines[want];
            std::size_t len = f.end - f.begin;
            if (len != x.end - x.begin || std::memcmp(reader.data() + f.begin, file.data() + x.begin, len) != 0)
                fail(op == 1 ? "peek differs from the split" : "line differs from the split", want);
            if (f.crlf != x.crlf) fail("kind of line end", want);
            if (text && f.ascii != x.ascii) fail("ASCII flag", want);  // byte mode does not look
            if (op == 1) {
                if (reader.position() != static_cast<long long>(x.begin - (ahead ? lines[want].begin - lines[k].begin : 0)))
                    fail("peek moved position()", k);
                if (ahead == 0 && (data[3] & 0x80)) {
                    reader.advance();  // take the line just peeked at
                    ++k;
                }
            } else {
                ++k;
            }
            if (reader.position() != static_cast<long long>(k ? lines[k - 1].end : start)) fail("position()", k);
        }
        if (!failed && !unreadable && k != lines.size()) fail("stopped before the end", k);
        if (cut_short) {  // read on to the end, so that all of the file has been seen
            meshtal::core::ChunkReader::Found f;
            int r;
            while ((r = reader.take(&f)) > 0) {
            }
            if (r < 0) fail("an error after invalid text", k);
        }
        if (text && !unreadable && reader.invalid_text_ahead() != (bad != std::string::npos))
            fail("invalid UTF-8 noticed wrongly", k);
    }
    close(fd);
    return 0;
}
