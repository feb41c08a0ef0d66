/*
 * Cuts a line into tokens and turns lines and tokens into interpreter objects, numbers or text fit
 * for a message. Two paths run side by side: a line held as bytes is cut in place into ranges over
 * its own buffer, while any other line goes through its object's split method. Each token records
 * which forms it has, and the conversions and comparisons choose by that. Tokens own nothing, so
 * they last only until the next split(), and ranges only as long as the buffer under them.
 */
#include "tokens.h"

#include <string>

#include "../frame/compat.h"
#include "../frame/services.h"
#include "number.h"
#include "../core/printable.h"

namespace meshtal {

// ---------------------------------------------------------------- Line

PyObject* Line::object() const {
    if (obj) {
        Py_INCREF(obj);
        return obj;
    }
    // The raw terminator is replaced by a single newline: "ab\r\n" with crlf 2 gives "ab\n".
    if (!crlf) return compat::str_from(begin, end - begin);
    std::string text(begin, end - crlf);
    text.push_back('\n');
    return compat::str_from(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* Line::without_last_char() const {
    if (!obj) {
        // A terminator counts as one character, so "ab\r\n" loses both its bytes. With crlf 0 the
        // last byte goes whatever it is, and an empty line gives -1, clamped to an empty string.
        Py_ssize_t n = (end - begin) - (crlf ? crlf : 1);
        return compat::str_from(begin, n > 0 ? n : 0);
    }
    Ref slice(PySlice_New(Py_None, names.int_minus1, Py_None));
    if (!slice) return nullptr;
    return PyObject_GetItem(obj, slice.get());
}

// Takes no reference, so the caller must keep obj alive while the Line is used. If bytes comes
// back false, split() takes the interpreter's path.
Line Line::of_object(PyObject* obj) {
    Line line;
    line.obj = obj;
    line.bytes = compat::str_ascii_bytes(obj, &line.begin, &line.end);
    return line;
}

// ---------------------------------------------------------------- Token

PyObject* Token::to_float() const {
    if (bytes) return float_of_token(begin, end);
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyFloat_Type), obj, nullptr);
}

// A token with both forms is converted from its object here, whereas to_float() prefers the bytes.
PyObject* Token::to_int() const {
    if (bytes && !obj) return int_of_token(begin, end);
    return PyObject_CallFunctionObjArgs(compat::int_type(), obj, nullptr);
}

PyObject* Token::to_str() const {
    if (obj) {
        Py_INCREF(obj);
        return obj;
    }
    return compat::str_from(begin, end - begin);
}

int Token::equals(PyObject* literal, const char* text, std::size_t n) const {
    // With bytes the literal object is never touched, so this path cannot fail and a null literal
    // is fine.
    if (bytes) return static_cast<std::size_t>(end - begin) == n && std::memcmp(begin, text, n) == 0;
    if (!literal) return 0;
    return PyObject_RichCompareBool(obj, literal, Py_EQ);
}

// ---------------------------------------------------------------- Tokens

int Tokens::split(const Line& line) {
    items_.clear();
    list_.reset();
    if (line.bytes) {
        const char* p = line.begin;
        text::TokenRange t;
        while (text::next_token(p, line.end, t)) {
            // The mask below lets the signal check run once per 65536 tokens.
            items_.push_back(Token{t.begin, t.end, nullptr, true});
            // a bin line can hold millions of tokens
            if ((items_.size() & 0xFFFF) == 0 && PyErr_CheckSignals() < 0) return -1;
        }
        return 0;
    }
    Ref result(PyObject_CallMethodObjArgs(line.obj, names.split, nullptr));
    if (!result) return -1;
    Ref fast(PySequence_Fast(result.get(), "split() did not return a sequence"));
    if (!fast) return -1;
    // A private tuple: the tokens are borrowed from it, and a list that
    // split() returned may be kept and emptied by Python code (a token's
    // __eq__ or __float__) while they are in use.
    list_.reset(PySequence_Tuple(fast.get()));
    if (!list_) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(list_.get());
    PyObject** items = PySequence_Fast_ITEMS(list_.get());
    for (Py_ssize_t k = 0; k < n; ++k) {
        // Only an ASCII token is read bytewise: another one could match no
        // word the readers look for nor parse as a plain number, and its UTF-8
        // form would be a copy of it (a long line's token is long).
        Token tok{nullptr, nullptr, items[k], false};
        tok.bytes = compat::str_ascii_bytes(items[k], &tok.begin, &tok.end);
        items_.push_back(tok);
    }
    return 0;
}

int Tokens::contains(PyObject* literal, const char* text, std::size_t n) const {
    for (const Token& t : items_) {
        // Stops at a match (1) or an error (-1) alike, so an error hides any later match.
        int eq = t.equals(literal, text, n);
        if (eq != 0) return eq;
    }
    return 0;
}

PyObject* Tokens::to_list() const {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items_.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < items_.size(); ++k) {
        PyObject* s = items_[k].to_str();
        if (!s) return nullptr;
        // The list takes over the reference to s; if a later token fails, releasing the list frees
        // those already stored.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), s);
    }
    return list.release();
}

}  // namespace meshtal

namespace meshtal {

std::string quoted_object(PyObject* obj, std::size_t most) {
    Ref text(PyObject_Repr(obj));
    const char* chars = text ? compat::str_utf8(text.get()) : nullptr;
    if (!chars) {
        // A failed repr must not leave its own exception behind while a message is being built.
        PyErr_Clear();
        return "?";
    }
    return core::printable(chars, chars + std::strlen(chars), most);
}

std::string Tokens::quoted(std::size_t most) const {
    std::string joined;
    // Stops joining once the text exceeds the limit, so a huge line is not copied whole;
    // printable() gets the limit for the final cut.
    for (std::size_t k = 0; k < items_.size() && joined.size() <= most; ++k) {
        if (k) joined.push_back(' ');
        const Token& t = items_[k];
        const char* b = t.begin;
        const char* e = t.end;
        if (!t.bytes && !(t.obj && compat::str_utf8_bytes(t.obj, &b, &e))) {
            PyErr_Clear();
            joined += "?";
            continue;
        }
        joined.append(b, e);
    }
    return core::printable(joined, most);
}

}  // namespace meshtal
