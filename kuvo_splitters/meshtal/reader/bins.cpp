// The bin block: a heading, the spatial lines, the energy line.
//
//  Tally bin boundaries:                                       <- heading
//     X direction:     -3.00      0.00      3.00               <- "x" from token 2
//     Y direction:     -3.00      3.00                         <- "y"
//     Z direction:     -3.00      0.00      3.00               <- "z"
//     Energy bin boundaries: 0.00E+00 1.00E-01 2.00E-01        <- "e" from token 3
//
// A cylindrical mesh has an origin line instead of the "X" line, laid out
// differently by MCNP 5 and 6, then the R, Z and Theta lines:
//   v5:  origin at 0.0 0.0 -5.0, axis in 0.0 0.0 1.0 direction     (o: 3..5 without commas; a: 8..10)
//   v6:  origin at  -5.00E+01 ... axis in 1.0 0.0 0.0 direction, VEC direction 0.0 0.0 1.0
//                                                                  (o: 2..4; a: 7..9; d: 13..)
//   Theta direction (revolutions):  0.000 ... 1.000                 ("t" from token 3)
// Three or more energy boundaries get the total-group marker "t" appended.
//
// With time bins MCNP writes one more line before the energy line:
//     Time bin boundaries:  -1.00E+36 0.00E+00 1.00E+01 2.00E+01
// On the stream's own file it is stored under "T" (from token 3, with the
// same marker rule as energy), and the energy line follows it.
#include "../frame/compat.h"
#include "../frame/bodies.h"
#include "../frame/services.h"
#include "readers.h"

#include <cstring>
#include <string>

namespace meshtal {

namespace {

constexpr std::size_t kToEnd = static_cast<std::size_t>(-1);

// A bin line can hold millions of boundaries: their conversion checks for
// signals as the value rows do.
constexpr std::size_t kSignalInterval = 4096;

// Interrupted while converting: a tuple of many floats is cut to its filled
// part and freed at the next call into the module (freeing it now would
// delay the KeyboardInterrupt); a small one goes with `tuple`.
void set_aside(Ref& tuple, std::size_t filled) {
    if (filled < kSignalInterval) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* raw = tuple.release();
    if (_PyTuple_Resize(&raw, static_cast<Py_ssize_t>(filled)) == 0) {
        release_later(raw);
        Py_DECREF(raw);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// float(tok.replace(",", " "))
PyObject* float_without_commas(const Token& tok) {
    if (tok.bytes) {
        std::string text(tok.begin, tok.end);
        for (char& c : text)
            if (c == ',') c = ' ';
        Token replaced{text.data(), text.data() + text.size(), nullptr, true};
        return replaced.to_float();
    }
    Ref replaced(PyObject_CallMethod(tok.obj, const_cast<char*>("replace"), const_cast<char*>("OO"), names.comma,
                                     names.blank));
    if (!replaced) return nullptr;
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyFloat_Type), replaced.get(), nullptr);
}

// A new list of float(tokens[from:to]), in token order.
PyObject* float_list(const Tokens& tokens, std::size_t from, std::size_t to, bool without_commas = false) {
    if (to > tokens.size()) to = tokens.size();
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t k = from; k < to; ++k) {
        Ref value(without_commas ? float_without_commas(tokens[k]) : tokens[k].to_float());
        if (!value || PyList_Append(list.get(), value.get()) < 0) return nullptr;
        if ((k - from + 1) % kSignalInterval == 0 && PyErr_CheckSignals() < 0) return nullptr;
    }
    return list.release();
}

// A new tuple of float(tokens[from:]), in token order, built in place;
// with `marker`, followed by the total-group marker "t" when there are
// three or more.
PyObject* float_tuple(const Tokens& tokens, std::size_t from, bool marker = false) {
    std::size_t n = tokens.size() > from ? tokens.size() - from : 0;
    bool with_marker = marker && n > 2;
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(n + (with_marker ? 1 : 0))));
    if (!tuple) return nullptr;
    for (std::size_t k = 0; k < n; ++k) {
        PyObject* value = tokens[from + k].to_float();
        if (!value) return nullptr;  // the slots not filled are empty: the tuple frees as it is
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), value);
        if ((k + 1) % kSignalInterval == 0 && PyErr_CheckSignals() < 0) {
            set_aside(tuple, k + 1);
            return nullptr;
        }
    }
    if (with_marker) {
        Py_INCREF(names.t_marker);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(n), names.t_marker);
    }
    return tuple.release();
}

int store(PyObject* bins, const char* key, PyObject* value) {
    Ref owned(value);
    if (!owned) return -1;
    return PyDict_SetItemString(bins, key, owned.get());
}

int next_tokens(LineSource& src, Tokens& tokens) {
    Line line;
    if (src.next_method(line) < 0) return -1;
    return tokens.split(line);
}

// Boundaries from token 3 on, followed by the total-group marker "t" when
// there are three or more of them.
PyObject* boundaries_with_marker(const Tokens& tokens) { return float_tuple(tokens, 3, true); }

bool is_time_line(const Tokens& tokens) {
    return tokens.size() >= 3 && tokens[0].equals(nullptr, "Time", 4) == 1 && tokens[1].equals(nullptr, "bin", 3) == 1 &&
           tokens[2].equals(nullptr, "boundaries:", 11) == 1;
}

// A file without a version line (version 0) still tells by the origin line
// which layout wrote it:
//   MCNP 6:  origin at X Y Z axis in A B C direction, VEC direction D E F
//   MCNP 5:  Cylinder origin at X, Y, Z, axis in A B C direction
// 5 or 6 for a line laid out as one of them (at the positions that
// version's rule reads), 0 for neither.
int layout_of_origin(const Tokens& t) {
    auto word = [&](std::size_t k, const char* text) {
        return k < t.size() && t[k].equals(nullptr, text, std::strlen(text)) == 1;
    };
    if (word(0, "origin") && word(1, "at") && word(5, "axis") && word(6, "in") && word(10, "direction,") &&
        word(11, "VEC") && word(12, "direction"))
        return 6;
    if (word(1, "origin") && word(2, "at") && word(6, "axis") && word(7, "in") && word(11, "direction") &&
        t.contains(nullptr, "VEC", 3) == 0)
        return 5;
    return 0;
}

int read_cylinder(LineSource& src, PyObject* bins, const Tokens& origin, PyObject* mcnp_ver) {
    int is5 = py_equal(mcnp_ver, names.int5);
    if (is5 < 0) return -1;
    int is6 = 0;
    if (!is5) {
        is6 = py_equal(mcnp_ver, names.int6);
        if (is6 < 0) return -1;
    }
    // On the stream's own file, a version that is neither reads the origin
    // line by its own layout.
    int layout = is5 ? 5 : is6 ? 6 : src.can_look_ahead() ? layout_of_origin(origin) : 0;
    if (layout == 5) {
        if (store(bins, "o", float_list(origin, 3, 6, true)) < 0) return -1;
        if (store(bins, "a", float_list(origin, 8, 11)) < 0) return -1;
    } else {
        if (layout != 6) {
            PyErr_SetString(builtin_ValueError, "Unknown mcnp version");
            return -1;
        }
        if (store(bins, "o", float_list(origin, 2, 5)) < 0) return -1;
        if (store(bins, "a", float_list(origin, 7, 10)) < 0) return -1;
        if (store(bins, "d", float_list(origin, 13, kToEnd)) < 0) return -1;
    }
    Tokens tokens;
    if (next_tokens(src, tokens) < 0 || store(bins, "r", float_tuple(tokens, 2)) < 0) return -1;
    if (next_tokens(src, tokens) < 0 || store(bins, "z", float_tuple(tokens, 2)) < 0) return -1;
    if (next_tokens(src, tokens) < 0 || store(bins, "t", float_tuple(tokens, 3)) < 0) return -1;
    return 0;
}

}  // namespace

// A line where the energy line should be that lists a kind of bins this
// reader does not know, as MCNP-derived codes write them ("Daughter Nuclides
// list: ...", "Cells list: ...", "Decay times: ..."): a label ending in a
// colon, other than the energy and time lines.
bool is_unknown_bin_list(const Tokens& tokens) {
    if (tokens.empty() || !tokens[0].bytes) return false;
    if (tokens[0].equals(nullptr, "Energy", 6) == 1 || tokens[0].equals(nullptr, "Time", 4) == 1) return false;
    for (std::size_t k = 0; k < tokens.size() && k < 4; ++k) {
        const Token& tok = tokens[k];
        if (!tok.bytes || tok.size() == 0) return false;
        if (tok.end[-1] == ':') return k + 1 < tokens.size();  // a label with something after it
        if ((*tok.begin >= '0' && *tok.begin <= '9') || *tok.begin == '-' || *tok.begin == '+' || *tok.begin == '.')
            return false;  // numbers before any label
    }
    return false;
}

// The bin lists MCNP-derived codes write where the energy line stands, which
// the reader passes over as documented: D1SUNED's "Daughter Nuclides list:",
// "Parent Nuclides list:", "Cells list:" and "Decay times:". Any other label
// is a line this reader does not know (a damaged energy line, a bin line
// twice): passed over too, but with a warning.
bool is_derived_bin_list(const Tokens& tokens) {
    auto word = [&](std::size_t k, const char* text) {
        return k < tokens.size() && tokens[k].bytes && tokens[k].equals(nullptr, text, std::strlen(text)) == 1;
    };
    if ((word(0, "Daughter") || word(0, "Parent")) && word(1, "Nuclides") && word(2, "list:")) return true;
    if (word(0, "Nuclides") && word(1, "list:")) return true;
    if (word(0, "Cells") && word(1, "list:")) return true;
    return word(0, "Decay") && word(1, "times:");
}

// D1SUNED's cell-under-voxel tallies give the number of energy bins on a
// line of its own before the boundaries: "Energy bin number:    1".
bool is_energy_count_line(const Tokens& tokens) {
    return tokens.size() == 4 && tokens[0].bytes && tokens[0].equals(nullptr, "Energy", 6) == 1 &&
           tokens[1].equals(nullptr, "bin", 3) == 1 && tokens[2].equals(nullptr, "number:", 7) == 1;
}

PyObject* read_tally_bins_core(LineSource& src, const Line* l1, PyObject* mcnp_ver, PassOver* passed_over) {
    {
        FirstTokens heading;  // consumed; on the stream's own file looked at once (below)
        if (find_first_tokens(src, l1, heading) < 0) return nullptr;
        // D1SUNED's source importance meshes put a "Tally target:  -514"
        // line where the heading stands: a labelled line of numbers, which no
        // heading (damaged or not) is
        if (passed_over && src.can_look_ahead() && heading.native && heading.found &&
            is_unknown_bin_list(heading.tokens)) {
            const long long at = src.lines_taken();
            std::string why = "its bin block opens with '" + heading.tokens.quoted() +
                              "', not 'Tally bin boundaries:'";
            if (pass_over_rest_of_tally(src) < 0) return nullptr;
            passed_over->note(false, at, why);
            Py_RETURN_NONE;
        }
    }
    Ref bins(PyDict_New());
    if (!bins) return nullptr;
    Tokens tokens;
    if (next_tokens(src, tokens) < 0) return nullptr;

    int cylinder = tokens.contains(names.origin_word, "origin", 6);
    if (cylinder < 0) return nullptr;
    if (cylinder) {
        if (read_cylinder(src, bins.get(), tokens, mcnp_ver) < 0) return nullptr;
        if (next_tokens(src, tokens) < 0) return nullptr;
    } else {
        int cartesian = tokens.contains(names.x_word, "X", 1);
        if (cartesian < 0) return nullptr;
        if (cartesian) {
            for (const char* axis : {"x", "y", "z"}) {
                if (store(bins.get(), axis, float_tuple(tokens, 2)) < 0) return nullptr;
                if (next_tokens(src, tokens) < 0) return nullptr;
            }
        }
    }

    if (src.can_look_ahead() && is_time_line(tokens)) {
        if (store(bins.get(), "T", boundaries_with_marker(tokens)) < 0) return nullptr;
        if (next_tokens(src, tokens) < 0) return nullptr;
    }
    if (src.can_look_ahead() && is_energy_count_line(tokens)) {
        if (next_tokens(src, tokens) < 0) return nullptr;
    }
    if (passed_over && src.can_look_ahead() && is_unknown_bin_list(tokens)) {
        const long long at = src.lines_taken();
        const bool documented = is_derived_bin_list(tokens);
        std::string why = "its bin block holds '" + tokens.quoted() + "' where the energy bin boundaries stand";
        if (pass_over_rest_of_tally(src) < 0) return nullptr;
        passed_over->note(documented, at, why, documented);
        Py_RETURN_NONE;
    }
    if (store(bins.get(), "e", boundaries_with_marker(tokens)) < 0) return nullptr;
    return bins.release();
}

PyObject* read_tally_bins_body(PyObject** p, PyObject*) {
    PyObject* mcnp_ver = p[2];
    return with_caller_lines(p[0], p[1], [mcnp_ver](LineSource& src, const Line* l1) {
        return read_tally_bins_core(src, l1, mcnp_ver);
    });
}

}  // namespace meshtal
