// Fuzz target: the line tokenizer of reader/text.h against the interpreter's
// own str.split().
//
// Built twice: fuzz_text_py3 (text_tokens.cpp with MESHTAL_UNICODE_SPACES)
// compares with Python 3's str.split() of the line, the input masked to
// ASCII (the reader tokenizes in place only ASCII lines; any other line is
// split by the interpreter); fuzz_text_py2 compares with bytes.split(), whose
// white space is Python 2's str.split() table, on the raw bytes.
//
// Besides the split itself: is_blank() is true exactly for a line without
// tokens, skip_tokens(k) stops right after token k-1, and equals() agrees
// with a plain comparison.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "text_tokens.h"

#ifndef FUZZ_PY3_SPACES
#error "define FUZZ_PY3_SPACES to 0 or 1"
#endif

namespace {

PyObject* g_split_name = nullptr;

[[noreturn]] void fail(const char* what, const std::string& line) {
    std::fprintf(stderr, "fuzz_text: %s; line of %zu bytes:", what, line.size());
    for (unsigned char c : line) std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

// The interpreter's tokens of `line`, as byte strings.
std::vector<std::string> oracle_split(const std::string& line) {
#if FUZZ_PY3_SPACES
    PyObject* obj = PyUnicode_DecodeASCII(line.data(), static_cast<Py_ssize_t>(line.size()), nullptr);
#else
    PyObject* obj = PyBytes_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
#endif
    if (!obj) {
        PyErr_Print();
        std::abort();
    }
    PyObject* parts = PyObject_CallMethodObjArgs(obj, g_split_name, nullptr);
    Py_DECREF(obj);
    if (!parts) {
        PyErr_Print();
        std::abort();
    }
    std::vector<std::string> out;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(parts); ++k) {
        PyObject* item = PyList_GET_ITEM(parts, k);
#if FUZZ_PY3_SPACES
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(item, &n);
        if (!s) std::abort();
        out.emplace_back(s, static_cast<std::size_t>(n));
#else
        out.emplace_back(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
#endif
    }
    Py_DECREF(parts);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    g_split_name = PyUnicode_InternFromString("split");
    return g_split_name ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
#if FUZZ_PY3_SPACES
    for (char& c : line) c = static_cast<char>(c & 0x7f);
#endif
    // A heap copy of exactly the line's length, so that any read past its end
    // is an AddressSanitizer report.
    std::unique_ptr<char[]> buf(new char[line.size() ? line.size() : 1]);
    std::memcpy(buf.get(), line.data(), line.size());
    const char* b = buf.get();
    const char* e = b + line.size();

    std::vector<Piece> tokens;
    tokenize(b, e, &tokens);
    std::vector<std::string> expected = oracle_split(line);
    if (tokens.size() != expected.size()) fail("token count differs from split()", line);
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].size == 0) fail("empty token", line);
        if (std::string(tokens[k].data, tokens[k].size) != expected[k]) fail("token differs from split()", line);
        if (!token_equals(tokens[k], expected[k].data(), expected[k].size())) fail("equals() rejects the token", line);
        if (k > 0 && token_equals(tokens[k], expected[k - 1].data(), expected[k - 1].size()) !=
                         (expected[k] == expected[k - 1]))
            fail("equals() disagrees with a plain comparison", line);
    }
    if (line_is_blank(b, e) != tokens.empty()) fail("is_blank() disagrees with the token list", line);

    // skip_tokens(k) leaves p right after token k-1 (or fails past the end).
    for (int k = 0; k <= static_cast<int>(tokens.size()) + 1 && k < 64; ++k) {
        const char* p = b;
        bool ok = skip_tokens(p, e, k);
        if (ok != (k <= static_cast<int>(tokens.size()))) fail("skip_tokens() result", line);
        if (ok && k > 0 && p != tokens[k - 1].data + tokens[k - 1].size) fail("skip_tokens() position", line);
        if (ok && k == 0 && p != b) fail("skip_tokens(0) moved", line);
    }
    return 0;
}
