// The tally header: the number line, the particle line, the comment line.
//
//    Mesh Tally Number         4          <- last token is the number
//    This is a neutron mesh tally.        <- "neutron" / "photon" as a whole token
//                                         <- comment line, or the empty line
#include "../compat.h"
#include "../module.h"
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

}  // namespace

PyObject* read_tally_head_core(LineSource& src, const Line* l1) {
    FirstTokens first;
    if (find_first_tokens(src, l1, first) < 0) return nullptr;
    Ref n(tally_number(first));
    if (!n) return nullptr;

    Line line;
    if (src.next_method(line) < 0) return nullptr;
    Tokens tokens;
    if (tokens.split(line) < 0) return nullptr;
    PyObject* particle = names.unknown;
    int has = tokens.contains(names.neutron, "neutron", 7);
    if (has < 0) return nullptr;
    if (has) {
        particle = names.neutron;
    } else {
        has = tokens.contains(names.photon, "photon", 6);
        if (has < 0) return nullptr;
        if (has) particle = names.photon;
    }

    if (src.next_method(line) < 0) return nullptr;
    Ref comment(line.without_last_char());
    if (!comment) return nullptr;
    return PyTuple_Pack(3, n.get(), particle, comment.get());
}

PyObject* read_tally_head_body(PyObject** p, PyObject*) {
    LineSource src(p[0]);
    Line l1;
    if (p[1] != Py_None) l1 = Line::of_object(p[1]);
    return read_tally_head_core(src, p[1] != Py_None ? &l1 : nullptr);
}

}  // namespace meshtal
