// The tally header: the number line, the particle line, the comment line.
//
//    Mesh Tally Number         4          <- last token is the number
//    This is a neutron mesh tally.        <- "neutron" / "photon" as a whole token
//                                         <- comment line, or the empty line
//
// MCNP also writes the FC comment before the particle line, and modifier
// lines after it:
//    Mesh Tally Number       214
//        FMESH Neutron Heating [MeV/cc/n_s]
//    neutron  mesh tally.
//    This mesh tally is modified by a dose response function.
//
//    Tally bin boundaries:
// On the stream's own file the header is therefore read up to the blank line
// or the "Tally bin boundaries:" line that ends it (not taken): the particle
// line is the first that ends in "mesh tally.", the comment is the lines
// before it, and the lines after it belong to the header too. A header
// without a particle line, and every header read from a caller's `fi`, is
// read as the three lines above.
#include "../frame/compat.h"
#include "../frame/bodies.h"
#include "../frame/services.h"
#include "readers.h"

namespace meshtal {

namespace {

// int(toks[-1]) of what _skip_empty_lines gave.
PyObject* tally_number(const FirstTokens& first) {
    if (!first.native) {
        Ref last(PyObject_GetItem(first.object.get(), names.int_minus1));
        if (!last) return nullptr;
        return PyObject_CallFunctionObjArgs(compat::int_type(), last.get(), nullptr);
    }
    if (!first.found) return PyObject_GetItem(Py_None, names.int_minus1);  // the interpreter's TypeError
    return first.tokens[first.tokens.size() - 1].to_int();
}

int particle_of(const Line& line, PyObject** particle);

constexpr std::size_t kHeaderLookahead = 64;

enum class HeaderLine { kText, kParticle, kEnd };

// What a line ahead is to the tally header.
int classify(const Line& line, Tokens& scratch, HeaderLine* kind) {
    const char* b = line.begin;
    const char* e = line.end;
    if (!line.bytes && !compat::str_utf8_bytes(line.obj, &b, &e)) {
        *kind = HeaderLine::kText;
        return 0;
    }
    if (scratch.split(line) < 0) return -1;
    if (scratch.empty() ||
        (scratch.size() == 3 && scratch[0].equals(nullptr, "Tally", 5) == 1 &&
         scratch[1].equals(nullptr, "bin", 3) == 1 && scratch[2].equals(nullptr, "boundaries:", 11) == 1)) {
        *kind = HeaderLine::kEnd;
        return 0;
    }
    *kind = text::ends_with_after_strip(b, e, "mesh tally.", 11) ? HeaderLine::kParticle : HeaderLine::kText;
    return 0;
}

// The header ahead on the stream's own source: its length (lines after the
// number line, before the line that ends it) and where its particle line is.
// Returns 1 when a particle line was found, 0 when not (read it as three
// lines), -1 on error.
int scan_header(LineSource& src, std::size_t* length, std::size_t* particle_at) {
    Tokens scratch;
    Line line;
    bool found = false;
    for (std::size_t k = 0; k < kHeaderLookahead; ++k) {
        int r = src.peek(k, line);
        if (r < 0) return -1;
        HeaderLine kind = HeaderLine::kEnd;
        if (r == 1 && classify(line, scratch, &kind) < 0) return -1;
        if (kind == HeaderLine::kEnd) {
            *length = k;
            return found ? 1 : 0;
        }
        if (kind == HeaderLine::kParticle && !found) {
            found = true;
            *particle_at = k;
        }
    }
    return 0;  // no end in sight: not a header this reader knows
}

int take_lines(LineSource& src, std::size_t count) {
    Line line;
    for (std::size_t k = 0; k < count; ++k)
        if (src.next_builtin(line) < 0) return -1;
    return 0;
}

// The comment lines before the particle line, each without its line
// terminator, joined by "\n".
PyObject* joined_comment(LineSource& src, std::size_t count) {
    Ref joined(compat::str_from("", 0));
    Line line;
    for (std::size_t k = 0; k < count && joined; ++k) {
        if (src.next_builtin(line) < 0) return nullptr;
        Ref text(line.object());
        if (!text) return nullptr;
        Ref stripped(PyObject_CallMethod(text.get(), const_cast<char*>("rstrip"), const_cast<char*>("s"), "\r\n"));
        if (!stripped) return nullptr;
        if (k > 0) {
            PyObject* with_newline = PyNumber_Add(joined.get(), names.newline);
            joined.reset(with_newline);
            if (!joined) return nullptr;
        }
        joined.reset(PyNumber_Add(joined.get(), stripped.get()));
    }
    return joined.release();
}

PyObject* read_full_header(LineSource& src, PyObject* n, std::size_t length, std::size_t particle_at) {
    Ref comment;
    PyObject* particle = nullptr;
    Line line;
    if (particle_at == 0) {
        if (src.next_builtin(line) < 0 || particle_of(line, &particle) < 0) return nullptr;
        if (length >= 2) {
            if (src.next_builtin(line) < 0) return nullptr;
            comment.reset(line.without_last_char());
            if (!comment || take_lines(src, length - 2) < 0) return nullptr;
        } else {
            // The line after the particle line ends the header: a blank line is
            // the empty comment, as always; the bin heading is left in place.
            Tokens scratch;
            int r = src.peek(0, line);
            if (r < 0) return nullptr;
            if (r == 1 && scratch.split(line) < 0) return nullptr;
            if (r == 1 && scratch.empty()) {
                if (src.next_builtin(line) < 0) return nullptr;
                comment.reset(line.without_last_char());
            } else {
                comment = Ref::borrow(names.empty_str);
            }
            if (!comment) return nullptr;
        }
    } else {
        comment.reset(joined_comment(src, particle_at));
        if (!comment) return nullptr;
        if (src.next_builtin(line) < 0 || particle_of(line, &particle) < 0) return nullptr;
        if (take_lines(src, length - particle_at - 1) < 0) return nullptr;
    }
    return PyTuple_Pack(3, n, particle, comment.get());
}

// The particle by the whole tokens of its line: neutron first, then photon.
int particle_of(const Line& line, PyObject** particle) {
    Tokens tokens;
    if (tokens.split(line) < 0) return -1;
    *particle = names.unknown;
    int has = tokens.contains(names.neutron, "neutron", 7);
    if (has < 0) return -1;
    if (has) {
        *particle = names.neutron;
        return 0;
    }
    has = tokens.contains(names.photon, "photon", 6);
    if (has < 0) return -1;
    if (has) *particle = names.photon;
    return 0;
}

}  // namespace

PyObject* read_tally_head_core(LineSource& src, const Line* l1, TallyHeadEnding* ending) {
    FirstTokens first;
    if (find_first_tokens(src, l1, first) < 0) return nullptr;
    if (ending && (first.native ? !first.found : first.object.get() == Py_None)) {
        ending->no_tally = true;
        Py_RETURN_NONE;
    }
    Ref n(tally_number(first));
    if (!n) return nullptr;
    if (ending) ending->number = n;

    if (src.can_look_ahead()) {
        std::size_t length = 0, particle_at = 0;
        int found = scan_header(src, &length, &particle_at);
        if (found < 0) return nullptr;
        if (found) return read_full_header(src, n.get(), length, particle_at);
    }

    Line line;
    if (src.next_method(line) < 0) return nullptr;
    PyObject* particle = nullptr;
    if (particle_of(line, &particle) < 0) return nullptr;

    if (src.next_method(line) < 0) return nullptr;
    Ref comment(line.without_last_char());
    if (!comment) return nullptr;
    return PyTuple_Pack(3, n.get(), particle, comment.get());
}

PyObject* read_tally_head_body(PyObject** p, PyObject*) {
    return with_caller_lines(p[0], p[1],
                             [](LineSource& src, const Line* l1) { return read_tally_head_core(src, l1); });
}

}  // namespace meshtal
