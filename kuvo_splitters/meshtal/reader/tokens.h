// Lines and their tokens as the block readers see them.
//
// A line is a byte range in a buffer that someone else owns, the line object
// the interpreter gave, or both. Its tokens are those of str.split(): ranges
// over the line's own bytes when the line is plain ASCII (or Python 2 bytes),
// else the interpreter's own split() result.
#ifndef KUVO_MESHTAL_READER_TOKENS_H
#define KUVO_MESHTAL_READER_TOKENS_H

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "../frame/handle.h"
#include "text.h"

// The reader splits lines as this interpreter's str.split() does: the text
// core's white space must be its own (setup.py defines the macro for Python 3).
#if (PY_MAJOR_VERSION >= 3) != defined(MESHTAL_UNICODE_SPACES)
#error "MESHTAL_UNICODE_SPACES must be defined exactly for a Python 3 build"
#endif

namespace meshtal {

// One line as a reader sees it. Valid until the next line is taken from its
// source, or the source looks ahead.
struct Line {
    const char* begin = nullptr;
    const char* end = nullptr;
    PyObject* obj = nullptr;  // borrowed: the line object, when there is one
    bool bytes = false;       // [begin, end) holds the line, split bytewise
    int crlf = 0;             // raw terminator bytes that read as one "\n" (1: "\r", 2: "\r\n")

    // A new reference to the line as an interpreter object.
    PyObject* object() const;
    // line[:-1]: a new reference.
    PyObject* without_last_char() const;
    // For a line that came from Python (a caller's l1).
    static Line of_object(PyObject* obj);
};

// A token: a byte range, and the token object when the line was split by the
// interpreter (a line that is no plain ASCII str).
struct Token {
    const char* begin;
    const char* end;
    PyObject* obj;  // borrowed from Tokens' own tuple, or null
    bool bytes;     // [begin, end) valid

    PyObject* to_float() const;
    PyObject* to_int() const;
    PyObject* to_str() const;
    // token == literal (the literal's text given too; a null literal means
    // bytes only, 0 for a token without bytes); -1 on error
    int equals(PyObject* literal, const char* text, std::size_t n) const;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool starts_with(const char* prefix) const {
        std::size_t n = std::strlen(prefix);
        return bytes && size() >= n && std::memcmp(begin, prefix, n) == 0;
    }
};

// repr(obj), fit to quote in a message as Tokens::quoted() is.
std::string quoted_object(PyObject* obj, std::size_t most = 80);

class Tokens {
public:
    // Splits the line as str.split() does. 0, or -1 with an exception.
    int split(const Line& line);
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Token& operator[](std::size_t k) const { return items_[k]; }
    // `literal in tokens`; -1 on error.
    int contains(PyObject* literal, const char* text, std::size_t n) const;
    // A new list of str, as split() returns it.
    PyObject* to_list() const;
    // The tokens joined by single spaces, fit to quote in a message (control
    // characters escaped, cut after `most` bytes).
    std::string quoted(std::size_t most = 80) const;

private:
    std::vector<Token> items_;
    Ref list_;  // a tuple of the interpreter's split() result for a line that is no plain str
};

}  // namespace meshtal

#endif
