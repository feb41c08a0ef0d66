// The owning reference handle, and the names the module interns once.
//
// Ref owns exactly one reference. Constructing from a raw pointer steals it
// (the C-API "new reference" convention); Ref::borrow() takes a new reference
// to a borrowed pointer; release() hands ownership to a call that steals.
// Every early return is safe because no reference is held by a bare pointer.
#ifndef KUVO_MESHTAL_HANDLE_H
#define KUVO_MESHTAL_HANDLE_H

#include <Python.h>
#include <utility>

namespace meshtal {

class Ref {
public:
    Ref() noexcept : p_(nullptr) {}
    explicit Ref(PyObject* stolen) noexcept : p_(stolen) {}
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    static Ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Gives up ownership: the caller (or the call it passes it to) owns it now.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

    // A new reference for returning to the interpreter, keeping ours.
    PyObject* newref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }

    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = p_;
        p_ = stolen;
        Py_XDECREF(old);
    }

private:
    PyObject* p_;
};

// Interned strings and shared constants, made once at load and kept for the
// life of the process (the module is never unloaded).
struct Names {
    PyObject* Timer;
    PyObject* numpy;
    PyObject* tonumpy;
    PyObject* skip_empty_lines;
    PyObject* read_head;
    PyObject* get_version;
    PyObject* read_tally_head;
    PyObject* read_tally_bins;
    PyObject* read_tally_vals;
    PyObject* storevalues;
    PyObject* active;
    PyObject* lap;
    PyObject* split;
    PyObject* lower;
    PyObject* format;
    PyObject* next;
    PyObject* enter;
    PyObject* exit;
    PyObject* name;     // "__name__"
    PyObject* main;     // "__main__"
    PyObject* keys;
    PyObject* copy;
    PyObject* index;
    PyObject* shape;
    PyObject* array;
    PyObject* reshape;
    PyObject* ones;
    PyObject* int_;     // "int"
    PyObject* sum;
    PyObject* keepdims;
    PyObject* update;
    PyObject* stdout_;  // "stdout"
    PyObject* softspace;
    PyObject* write;
    // text constants
    PyObject* neutron;
    PyObject* photon;
    PyObject* unknown;
    PyObject* t_marker;          // "t", the total-group marker
    PyObject* dash;              // "-"
    PyObject* energy_word;       // "Energy"
    PyObject* origin_word;       // "origin"
    PyObject* x_word;            // "X"
    PyObject* version5;          // "version 5"
    PyObject* version6;          // "version 6"
    PyObject* comma;             // ","
    PyObject* blank;             // " "
    PyObject* empty_str;         // ""
    PyObject* e_letter;          // "e"
    PyObject* timing_format;     // "Read tally {} from {}"
    PyObject* newline;           // "\n"
    // numbers and shared tuples
    PyObject* int0;
    PyObject* int5;
    PyObject* int6;
    PyObject* int_minus1;
    PyObject* none_pair;         // (None, None)
    PyObject* full_slice;        // slice(None, None, 1)
    PyObject* full_slice_tuple;  // (slice(None, None, 1),)
    PyObject* crop_default;      // crop's shared empty dict
};

extern Names names;

}  // namespace meshtal

#endif
