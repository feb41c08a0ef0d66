// _skip_empty_lines: finds the first line with tokens, looking at the current
// line first and then iterating the source.
#include "../frame/compat.h"
#include "../frame/bodies.h"
#include "../frame/services.h"
#include "readers.h"

namespace meshtal {

// When l1 already has tokens, the source is not touched, not even by iter().
int skip_empty_lines_core(LineSource& src, const Line* l1, Tokens& out) {
    if (l1) {
        if (out.split(*l1) < 0) return -1;
        if (!out.empty()) return 1;
    }
    Ref loop;
    if (src.loop_begin(loop) < 0) return -1;
    Line line;
    for (long count = 1;; ++count) {
        int r = src.loop_next(loop, line);
        if (r <= 0) return r;
        if (out.split(line) < 0) return -1;
        if (!out.empty()) return 1;
        // Only lines without tokens get here, so a long run of them still answers Ctrl-C, at the
        // 4096th, the 8192nd and so on.
        if (count % 4096 == 0 && PyErr_CheckSignals() < 0) return -1;
    }
}

int find_first_tokens(LineSource& src, const Line* l1, FirstTokens& out) {
    Ref fn(lookup_global(names.skip_empty_lines));
    if (!fn) return -1;
    if (is_own_function(fn.get(), kSkipEmptyLines)) {
        out.native = true;
        int r = skip_empty_lines_core(src, l1, out.tokens);
        if (r < 0) return -1;
        out.found = r == 1;
        return 0;
    }
    out.native = false;
    // Made before handoff(), which drops the buffer that a line in buffered mode points into. None
    // is borrowed and released so that both branches give Ref a reference it owns.
    Ref line(l1 ? l1->object() : Ref::borrow(Py_None).release());
    if (!line) return -1;
    // Borrowed from src, so it is not released here.
    PyObject* fi = src.handoff();
    if (!fi) return -1;
    out.object.reset(PyObject_CallFunctionObjArgs(fn.get(), fi, line.get(), nullptr));
    return out.object ? 0 : -1;
}

PyObject* skip_empty_lines_body(PyObject** p, PyObject*) {
    return with_caller_lines(p[0], p[1], [](LineSource& src, const Line* l1) -> PyObject* {
        Tokens tokens;
        int r = skip_empty_lines_core(src, l1, tokens);
        if (r < 0) return nullptr;
        // The source ended without a token, which is no error.
        if (r == 0) Py_RETURN_NONE;
        return tokens.to_list();
    });
}

}  // namespace meshtal
