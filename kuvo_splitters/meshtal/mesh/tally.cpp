// The Tally type. Its attributes are read-only; the arrays are the caller's
// to change. to_vtk and plot hand the tally to the export package, imported
// at the moment of the call.
#include "tally.h"

#include <structmember.h>

#include <cstddef>

#include "../frame/compat.h"
#include "../frame/handle.h"

namespace meshtal {
namespace mesh {

namespace {

// Untracking comes first: dropping a field can run other Python code and start a collection, which
// must not traverse a tally that is half taken apart. Once untracked, the fields are released and
// the memory goes back through the type's own tp_free.
void tally_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    // Py_CLEAR sets the slot to null before it drops the reference, so code that runs during the
    // drop never meets a dangling pointer. Null slots are skipped, which matters after tally_clear
    // has already emptied them.
    for (PyObject*& f : t->fields) Py_CLEAR(f);
    Py_TYPE(self)->tp_free(self);
}

// Reports each object the tally holds to the cycle collector. Py_VISIT passes over null slots, and
// returns from this function at once when the visitor gives a nonzero result. A reference held
// outside `fields` would have to be visited here too.
int tally_traverse(PyObject* self, visitproc visit, void* arg) {
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    for (PyObject* f : t->fields) Py_VISIT(f);
    return 0;
}

// Breaks reference cycles for the collector, for example a tally stored in its own `extra` dict.
// The slots are left null, not None, and tally_dealloc still runs afterwards.
int tally_clear(PyObject* self) {
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    for (PyObject*& f : t->fields) Py_CLEAR(f);
    return 0;
}

// Builds one read-only member row whose offset points straight at a slot of `fields`. With 8-byte
// pointers, kComment (2) lies 16 bytes after the start of the array. T_OBJECT reads a null slot as
// None, and READONLY stops only rebinding the attribute, not changes inside the object it holds.
#define FIELD(name, f, doc) \
    {const_cast<char*>(name), T_OBJECT, static_cast<Py_ssize_t>(offsetof(TallyObject, fields) + (f) * sizeof(PyObject*)), READONLY, const_cast<char*>(doc)}

// Row k must describe slot k: state_of and tally_tp_new pair `tally_members[k].name` with
// `fields[k]`, while attribute access uses the offset in the row. A new field needs its enum entry
// and its row at the same position, or pickling and the constructor would swap values.
PyMemberDef tally_members[] = {
    FIELD("number", kNumber, "tally number (int)"),
    FIELD("particle", kParticle, "the file's words: 'neutron', 'photon', 'decay photon', ... ('unknown' when none)"),
    FIELD("comment", kComment, "the tally comment (str)"),
    FIELD("probid", kProbid, "the run header's problem identification line"),
    FIELD("title", kTitle, "the run header's title line"),
    FIELD("nps", kNps, "histories used for normalizing (int)"),
    FIELD("geometry", kGeometry, "'xyz' or 'rzt'"),
    FIELD("origin", kOrigin, "rzt: the cylinder origin, float64 (3,); else None"),
    FIELD("axis", kAxis, "rzt: the cylinder axis, float64 (3,); else None"),
    FIELD("vec", kVec, "rzt: the VEC direction, float64 (3,), or None"),
    FIELD("edges", kEdges, "dict: axis letter -> float64 boundaries"),
    FIELD("result", kResult, "float64 (ne, nt, n1, n2, n3), or None for cells under voxels"),
    FIELD("error", kError, "relative errors, as result"),
    FIELD("volume", kVolume, "float64 (n1, n2, n3) where the file gives volumes (cf, srcimp rows, D1SUNED's cuv), else None"),
    FIELD("layout", kLayout, "'col', 'cf', 'ij', 'ik', 'jk', 'cuv' or 'srcimp'"),
    FIELD("cells", kCells, "cuv: dict of 1-D arrays, one entry per cell row; else None"),
    FIELD("totals", kTotals, "axes with a Total group: '', 'e', 'T' or 'eT'"),
    FIELD("kinds", kKinds, "dict: 'e' and 'T' -> what the axis holds ('energy', 'time', 'nuclide', 'cell', ...)"),
    FIELD("labels", kLabels, "dict: axis letter -> tuple of str, for the leading axes that are lists, not boundaries"),
    FIELD("extra", kExtra, "dict: what else the layout gives (srcimp: targets, norm, [contribution, imesh]); else {}"),
    FIELD("transform", kTransform, "the analysis.Transform of the mesh's TR card (read with input=DECK), else None"),
    {nullptr, 0, 0, 0, nullptr},
};

#undef FIELD

// name(self, *args, **kwargs) of a Python module of the package, imported at
// the call (the export package for to_vtk and plot, analysis for the rest).
PyObject* call_with_self(const char* module_name, const char* name, PyObject* self, PyObject* args,
                         PyObject* kwargs) {
    // Puts the tally in front of the positional arguments: `t.at(points)` arrives as `(points,)`
    // and leaves as `(t, points)`. Keywords are handed on untouched, so the Python function is the
    // one to check names and defaults.
    Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
    Ref full(PyTuple_New(n + 1));
    if (!full) return nullptr;
    // PyTuple_SET_ITEM steals a reference, while `self` and the items of `args` are only borrowed
    // here, so each one is given a reference of its own first.
    PyTuple_SET_ITEM(full.get(), 0, Ref::borrow(self).release());
    for (Py_ssize_t k = 0; k < n; ++k) PyTuple_SET_ITEM(full.get(), k + 1, Ref::borrow(PyTuple_GET_ITEM(args, k)).release());
    return call_module(module_name, name, full.get(), kwargs);
}

const char kExport[] = "kuvo_splitters.meshtal.export";
const char kAnalysis[] = "kuvo_splitters.meshtal.analysis";
const char kFields[] = "kuvo_splitters.meshtal.analysis.fields";

// The one method here whose Python function has another name: to_vtk calls write_vtk. The
// signatures in tally_methods are text for help() only and have to be kept in step with the Python
// functions by hand.
PyObject* tally_to_vtk(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_self(kExport, "write_vtk", self, args, kwargs);
}
PyObject* tally_plot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_self(kExport, "plot", self, args, kwargs);
}
PyObject* tally_centers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_self(kAnalysis, "centers", self, args, kwargs);
}
PyObject* tally_widths(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_self(kAnalysis, "widths", self, args, kwargs);
}
PyObject* tally_volumes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_self(kAnalysis, "volumes", self, args, kwargs);
}
PyObject* tally_group(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_self(kAnalysis, "group", self, args, kwargs);
}
PyObject* tally_total(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_self(kAnalysis, "total", self, args, kwargs);
}
PyObject* tally_at(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_self(kAnalysis, "at", self, args, kwargs);
}

// Every field by its attribute name.
PyObject* state_of(PyObject* self) {
    // The dict is new but its values are the tally's own objects, not copies: changing an array
    // taken from it changes the tally.
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    Ref state(PyDict_New());
    if (!state) return nullptr;
    // Relies on the rows of tally_members standing in TallyField order, and stops before the
    // closing null row because kFieldCount counts the fields alone.
    for (int k = 0; k < kFieldCount; ++k)
        if (PyDict_SetItemString(state.get(), tally_members[k].name, t->fields[k]) < 0) return nullptr;
    return state.release();
}

// Pickled as analysis.fields.rebuild(state): unpickling goes through the
// constructor and its checks, and needs nothing but the package.
PyObject* tally_reduce(PyObject* self, PyObject*) {
    // The function is looked up by name at each call, and a failed import or a missing attribute
    // reaches the caller as the Python error it raised.
    Ref module(PyImport_ImportModule(kFields));
    if (!module) return nullptr;
    Ref rebuild(PyObject_GetAttrString(module.get(), "rebuild"));
    if (!rebuild) return nullptr;
    Ref state(state_of(self));
    if (!state) return nullptr;
    // The format gives `(rebuild, (state,))`, the pair of callable and argument tuple that pickle
    // expects from __reduce__. "O" takes new references, so the Refs may drop theirs on return.
    return Py_BuildValue("(O(O))", rebuild.get(), state.get());
}

PyObject* tally_state(PyObject* self, PyObject*) { return state_of(self); }

// The detour through `void (*)(void)` keeps the compiler from warning about a cast between unlike
// function types. Nothing then checks the signature, so the flags in each row must fit it: three
// parameters with METH_KEYWORDS, two with METH_NOARGS.
#define TALLY_FN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&f))

// The table is not const because tally_type_ready replaces each ml_doc in place. Its loop ends at
// the null name, so the closing row has to stay last.
PyMethodDef tally_methods[] = {
    {"to_vtk", TALLY_FN(tally_to_vtk), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("to_vtk", ", path, segment_degrees=10.0, energy=None, time=None, total_only=False, error=True, "
                              "scale=1.0, format='xml', byte_order=None, compressor=None, level=None, transform=None, by_value=False")
     "Write the tally as a VTK file for ParaView: kuvo_splitters.meshtal.export.write_vtk(self, path, ...),\n"
     "imported at the call; help(kuvo_splitters.meshtal.export.write_vtk) tells the arguments.\n"
     "Returns the list of paths written."},
    {"plot", TALLY_FN(tally_plot), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("plot", ", axis=None, at=None, index=None, energy='total', time='total', error=False, log=True, "
                              "path=None, size=(800, 600), dpi=100, cmap='viridis', segment_degrees=5.0")
     "Draw a slice of the tally (a profile or a spectrum where a map makes no sense) as a matplotlib\n"
     "Figure: kuvo_splitters.meshtal.export.plot(self, ...), imported at the call;\n"
     "help(kuvo_splitters.meshtal.export.plot) tells the arguments."},
    {"centers", TALLY_FN(tally_centers), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("centers", ", axis")
     "The bin centres of one axis ('x', 'y', 'z', 'r', 't', 'e', 'T'): float64, one per bin\n"
     "(a Total group not included). kuvo_splitters.meshtal.analysis.centers(self, axis)."},
    {"widths", TALLY_FN(tally_widths), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("widths", ", axis")
     "The bin widths of one axis: float64, one per bin. kuvo_splitters.meshtal.analysis.widths(self, axis)."},
    {"volumes", TALLY_FN(tally_volumes), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("volumes", "")
     "The voxel volumes in cm^3, float64 (n1, n2, n3): dx dy dz, or pi (r2^2 - r1^2) dz dtheta\n"
     "(theta in revolutions). kuvo_splitters.meshtal.analysis.volumes(self)."},
    {"group", TALLY_FN(tally_group), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("group", ", energy='total', time='total'")
     "(result, error) of one energy and time group, each float64 (n1, n2, n3): a group by the\n"
     "value it holds (an energy in MeV, a time in shakes), or 'total'. kuvo_splitters.meshtal.analysis.group."},
    {"total", TALLY_FN(tally_total), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("total", "")
     "(result, error) of the Total group over energy and time (or the only group), float64 (n1, n2, n3)."},
    {"at", TALLY_FN(tally_at), METH_VARARGS | METH_KEYWORDS,
     MESHTAL_METHOD_SIGNATURE("at", ", points, energy='total', time='total', transform=None")
     "(result, error) at points (n, 3) in cm; NaN outside the mesh. kuvo_splitters.meshtal.analysis.at."},
    {"__reduce__", TALLY_FN(tally_reduce), METH_NOARGS, "Pickles the tally as its attributes."},
    {"_state", TALLY_FN(tally_state), METH_NOARGS, "Every attribute by name (a new dict)."},
    {nullptr, nullptr, 0, nullptr},
};

#undef TALLY_FN

// The constructor: every attribute by keyword, checked and converted by
// analysis.fields.checked (which knows the shapes and needs numpy).
PyObject* tally_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Counts the positional arguments before anything is imported, so `Tally(14)` fails with the
    // TypeError below.
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_Format(PyExc_TypeError, "Tally() takes keyword arguments only (%zd positional given)",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    // `checked` is handed a dict of its own, empty when no keywords were given, so `Tally()` also
    // goes through the check and whatever that does to the dict leaves the caller's keywords
    // alone.
    Ref given(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!given) return nullptr;
    Ref module(PyImport_ImportModule(kFields));
    if (!module) return nullptr;
    Ref check(PyObject_GetAttrString(module.get(), "checked"));
    if (!check) return nullptr;
    Ref fields(PyObject_CallFunctionObjArgs(check.get(), given.get(), nullptr));
    if (!fields) return nullptr;
    // The lookups below need a real dict; with anything else they would find no names and every
    // field would quietly become None.
    if (!PyDict_Check(fields.get())) {
        PyErr_SetString(PyExc_TypeError, "analysis.fields.checked() must return a dict");
        return nullptr;
    }
    // Allocated only after the checks have passed, so bad keywords leave no partly built tally.
    // tp_alloc zeroes the memory and already tracks the object, so a collection during the loop
    // below sees null slots and skips them.
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    TallyObject* t = reinterpret_cast<TallyObject*>(self.get());
    for (int k = 0; k < kFieldCount; ++k) {
        // A name that `checked` leaves out becomes None instead of an error, and extra names in
        // its dict are ignored. The reference is borrowed from `fields`, so the slot takes its
        // own.
        PyObject* v = PyDict_GetItemString(fields.get(), tally_members[k].name);  // borrowed
        t->fields[k] = Ref::borrow(v ? v : Py_None).release();
    }
    return self.release();
}

// Ordering operators and operands of other types get NotImplemented: Python then tries the other
// operand, and in the end falls back to identity for == and != or raises TypeError for <.
PyObject* tally_richcompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(a, &TallyType) || !PyObject_TypeCheck(b, &TallyType)) {
        Py_INCREF(Py_NotImplemented);
        return Py_NotImplemented;
    }
    int same = 1;
    // A tally compared with itself is equal without importing anything.
    if (a != b) {
        Ref pair(PyTuple_Pack(2, a, b));
        if (!pair) return nullptr;
        Ref outcome(call_module(kFields, "equal", pair.get(), nullptr));
        if (!outcome) return nullptr;
        // The outcome is tested for truth, so it need not be a bool; a negative value means that
        // the test itself raised.
        same = PyObject_IsTrue(outcome.get());
        if (same < 0) return nullptr;
    }
    // One test serves both operators. With unequal tallies `same` is 0: for == this gives false ==
    // true, so False; for != it gives false == false, so True.
    return Ref::borrow((same != 0) == (op == Py_EQ) ? Py_True : Py_False).release();
}

// The operators: analysis.fields.operate(op, a, b) (NotImplemented for pairs
// it does not take).
PyObject* operate(const char* op, PyObject* a, PyObject* b) {
    // A null `b` is passed as None, so negation calls `operate("negative", t, None)`. A
    // NotImplemented result is returned as it is, which lets Python try the other operand's
    // method.
    Ref name(compat::str_from(op));
    if (!name) return nullptr;
    Ref call(PyTuple_Pack(3, name.get(), a, b ? b : Py_None));
    if (!call) return nullptr;
    return call_module(kFields, "operate", call.get(), nullptr);
}

// Python calls these slots with the operands in written order, whichever of them is the tally: for
// `2 * t`, `a` is 2 and `b` is the tally. Neither may be cast to TallyObject here without a type
// check.
PyObject* tally_add(PyObject* a, PyObject* b) { return operate("add", a, b); }
PyObject* tally_subtract(PyObject* a, PyObject* b) { return operate("subtract", a, b); }
PyObject* tally_multiply(PyObject* a, PyObject* b) { return operate("multiply", a, b); }
PyObject* tally_divide(PyObject* a, PyObject* b) { return operate("divide", a, b); }
PyObject* tally_negative(PyObject* a) { return operate("negative", a, nullptr); }

// Static storage starts out zeroed, so the operators that tally_type_ready does not fill in stay
// unsupported.
PyNumberMethods tally_number_methods;

// Gives for example `<mesh.Tally 14 neutron xyz col shape=(1, 1, 10, 10, 10)>`. A tally without a
// result array, such as cells under voxels, shows its number of cell rows instead.
PyObject* tally_repr(PyObject* self) {
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    PyObject* shaped = t->fields[kResult] != Py_None ? t->fields[kResult] : nullptr;
    Ref shape;
    if (shaped) {
        shape.reset(PyObject_GetAttrString(shaped, "shape"));
        if (!shape) return nullptr;
    } else {
        // The number of rows is the length of the "cell" array. The temporary Ref around the key
        // lives to the end of the full expression, so the key outlasts the lookup.
        Ref cells(t->fields[kCells] != Py_None ? PyObject_GetItem(t->fields[kCells], Ref(compat::str_from("cell")).get())
                                               : nullptr);
        // A `cells` without "cell" is shown as `cell rows=None`. The lookup error has to be
        // cleared, since returning a string with an exception still set would itself be an error.
        if (!cells) PyErr_Clear();
        Ref rows(cells ? compat::int_from_ssize(PyObject_Length(cells.get())) : Ref::borrow(Py_None).release());
        if (!rows) return nullptr;
        shape = rows;
    }
    // The shape goes in as one item of the tuple, so its own tuple is printed whole by a single %s
    // instead of being spread over several.
    Ref parts(PyTuple_Pack(5, t->fields[kNumber], t->fields[kParticle], t->fields[kGeometry], t->fields[kLayout],
                           shape.get()));
    if (!parts) return nullptr;
    Ref format(compat::str_from(shaped ? "<mesh.Tally %s %s %s %s shape=%s>" : "<mesh.Tally %s %s %s %s cell rows=%s>"));
    if (!format) return nullptr;
    return PyNumber_Remainder(format.get(), parts.get());
}

// The part up to the `--` line is the signature in CPython's docstring convention, the rest is the
// help text. The defaults written here are only text; the values used come from analysis.fields.
const char kTallyDoc[] =
    "Tally(*, number, geometry, edges, particle='unknown', comment='', probid='', title='', nps=0, "
    "origin=None, axis=None, vec=None, result=None, error=None, volume=None, layout='col', cells=None, "
    "totals='', kinds=None, labels=None, extra=None, transform=None)\n--\n\n"
    "One mesh tally: numpy arrays and the tally's attributes (docs/TALLY.md), as mesh.read()\n"
    "yields them or as made from keywords. number, geometry ('xyz' or 'rzt') and edges (a dict\n"
    "of axis letter -> boundaries: 'x', 'y', 'z' or 'r', 'z', 't' (theta in revolutions), 'e',\n"
    "'T') are required; result and error are float64 (ne, nt, n1, n2, n3), volume (n1, n2, n3).\n"
    "Shapes are checked against the bins (ValueError naming the attribute). kinds defaults to\n"
    "{'e': 'energy', 'T': 'time'}, labels and extra to {}.\n\n"
    "A value: it pickles, copies, and == compares every attribute (arrays by shape and value,\n"
    "NaN equal to NaN; so it is unhashable). t + u, t - u, t * k, k * t, t / u, t / k and -t are\n"
    "analysis.add, subtract, scale and ratio.";

}  // namespace

// The slots are filled in when the type is readied; the header alone here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject TallyType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Fills the slots, then readies the type, then adds to its dict. PyType_Ready builds the method
// and member descriptors and the operator wrappers from the slots, so they all have to be set
// before it. Must succeed before the first tally is made.
int tally_type_ready() {
    tally_number_methods.nb_add = tally_add;
    tally_number_methods.nb_subtract = tally_subtract;
    tally_number_methods.nb_multiply = tally_multiply;
    tally_number_methods.nb_negative = tally_negative;
    compat::set_division(&tally_number_methods, tally_divide);
    // Done before PyType_Ready, whose method descriptors read these rows. The texts are replaced
    // in place, so a second call would send already converted ones through signature_doc again.
    for (PyMethodDef* m = tally_methods; m->ml_name; ++m) m->ml_doc = compat::signature_doc(m->ml_doc);
    TallyType.tp_name = "kuvo_splitters.meshtal.mesh.Tally";
    TallyType.tp_basicsize = sizeof(TallyObject);
    // Py_TPFLAGS_HAVE_GC belongs with tp_traverse, tp_clear, the untracking in tally_dealloc and
    // the PyObject_GC_New in tally_new; these change together or not at all.
    TallyType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | compat::kNumberTypeFlags;
    TallyType.tp_doc = compat::signature_doc(kTallyDoc);
    TallyType.tp_dealloc = tally_dealloc;
    TallyType.tp_traverse = tally_traverse;
    TallyType.tp_clear = tally_clear;
    TallyType.tp_members = tally_members;
    TallyType.tp_methods = tally_methods;
    TallyType.tp_repr = tally_repr;
    TallyType.tp_new = tally_tp_new;
    TallyType.tp_richcompare = tally_richcompare;
    // Tallies compare by value and their arrays can be changed, so no hash could stay valid:
    // `hash(t)` and use as a dict key raise TypeError.
    TallyType.tp_hash = PyObject_HashNotImplemented;
    TallyType.tp_as_number = &tally_number_methods;
    // Also fills in the slots left empty above, among them the tp_alloc used by the constructor
    // and the tp_free used by tally_dealloc.
    if (PyType_Ready(&TallyType) < 0) return -1;
    // numpy leaves `array * tally` and `numpy.float64(2) * tally` to the tally.
    if (PyDict_SetItemString(TallyType.tp_dict, "__array_ufunc__", Py_None) < 0) return -1;
    // The type's dict was written directly, past the usual attribute setting, so cached lookups
    // have to be dropped by hand.
    PyType_Modified(&TallyType);
    return 0;
}

PyObject* call_export(const char* name, PyObject* args, PyObject* kwargs) {
    return call_module("kuvo_splitters.meshtal.export", name, args, kwargs);
}

// Skips the checks of the constructor. PyObject_GC_New does not clear the fields, so each one is
// set to None before the object is tracked; tracked earlier, a collection could follow garbage
// pointers. The caller owns the reference returned.
PyObject* tally_new() {
    TallyObject* t = PyObject_GC_New(TallyObject, &TallyType);
    if (!t) return nullptr;
    for (PyObject*& f : t->fields) {
        Py_INCREF(Py_None);
        f = Py_None;
    }
    PyObject_GC_Track(reinterpret_cast<PyObject*>(t));
    return reinterpret_cast<PyObject*>(t);
}

// The caller gives up its reference to `value`, so a borrowed object needs an extra one first. `f`
// must be below kFieldCount, as nothing checks it here.
void tally_set(PyObject* tally, TallyField f, PyObject* value) {
    TallyObject* t = reinterpret_cast<TallyObject*>(tally);
    // The new value is in place before the old one is released, because the release can run code
    // that looks at this tally.
    PyObject* old = t->fields[f];
    t->fields[f] = value;
    Py_XDECREF(old);
}

// `args` must be a tuple, empty if need be, while `kwargs` may be null. After the first call the
// import is little more than a lookup in sys.modules, and since the function is fetched anew each
// time, one replaced in the module takes effect at the next call.
PyObject* call_module(const char* module_name, const char* name, PyObject* args, PyObject* kwargs) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref fn(PyObject_GetAttrString(module.get(), name));
    if (!fn) return nullptr;
    return PyObject_Call(fn.get(), args, kwargs);
}

}  // namespace mesh
}  // namespace meshtal
