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

void tally_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    for (PyObject*& f : t->fields) Py_CLEAR(f);
    Py_TYPE(self)->tp_free(self);
}

int tally_traverse(PyObject* self, visitproc visit, void* arg) {
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    for (PyObject* f : t->fields) Py_VISIT(f);
    return 0;
}

int tally_clear(PyObject* self) {
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    for (PyObject*& f : t->fields) Py_CLEAR(f);
    return 0;
}

#define FIELD(name, f, doc) \
    {const_cast<char*>(name), T_OBJECT, static_cast<Py_ssize_t>(offsetof(TallyObject, fields) + (f) * sizeof(PyObject*)), READONLY, const_cast<char*>(doc)}

PyMemberDef tally_members[] = {
    FIELD("number", kNumber, "tally number (int)"),
    FIELD("particle", kParticle, "'neutron', 'photon' or 'unknown'"),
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
    FIELD("volume", kVolume, "float64 (n1, n2, n3) where the file gives volumes, else None"),
    FIELD("layout", kLayout, "'col', 'cf', 'ij', 'ik', 'jk' or 'cuv'"),
    FIELD("cells", kCells, "cuv: dict of 1-D arrays, one entry per cell row; else None"),
    FIELD("totals", kTotals, "axes with a Total group: '', 'e', 'T' or 'eT'"),
    FIELD("kinds", kKinds, "dict: 'e' and 'T' -> what the axis holds ('energy', 'time', 'nuclide', 'cell', ...)"),
    FIELD("labels", kLabels, "dict: axis letter -> tuple of str, for the leading axes that are lists, not boundaries"),
    FIELD("extra", kExtra, "dict: what else the layout gives (srcimp: targets, norm, contribution); else {}"),
    {nullptr, 0, 0, 0, nullptr},
};

#undef FIELD

PyObject* tally_to_vtk(PyObject* self, PyObject* args, PyObject* kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    Ref full(PyTuple_New(n + 1));
    if (!full) return nullptr;
    PyTuple_SET_ITEM(full.get(), 0, Ref::borrow(self).release());
    for (Py_ssize_t k = 0; k < n; ++k) PyTuple_SET_ITEM(full.get(), k + 1, Ref::borrow(PyTuple_GET_ITEM(args, k)).release());
    return call_export("write_vtk", full.get(), kwargs);
}

PyObject* tally_plot(PyObject* self, PyObject* args, PyObject* kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    Ref full(PyTuple_New(n + 1));
    if (!full) return nullptr;
    PyTuple_SET_ITEM(full.get(), 0, Ref::borrow(self).release());
    for (Py_ssize_t k = 0; k < n; ++k) PyTuple_SET_ITEM(full.get(), k + 1, Ref::borrow(PyTuple_GET_ITEM(args, k)).release());
    return call_export("plot", full.get(), kwargs);
}

PyMethodDef tally_methods[] = {
    {"to_vtk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&tally_to_vtk)), METH_VARARGS | METH_KEYWORDS,
#if PY_MAJOR_VERSION >= 3
     "to_vtk($self, /, path, segment_degrees=10.0, energy=None, time=None, total_only=False, error=True, "
     "scale=1.0, format='xml', byte_order=None, compressor=None, level=None, transform=None, by_value=False)\n--\n\n"
#else
     "to_vtk(path, segment_degrees=10.0, energy=None, time=None, total_only=False, error=True, "
     "scale=1.0, format='xml', byte_order=None, compressor=None, level=None, transform=None, by_value=False)\n\n"
#endif
     "Write the tally as a VTK file for ParaView: kuvo_splitters.meshtal.export.write_vtk(self, path, ...),\n"
     "imported at the call; help(kuvo_splitters.meshtal.export.write_vtk) tells the arguments.\n"
     "Returns the list of paths written."},
    {"plot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&tally_plot)), METH_VARARGS | METH_KEYWORDS,
#if PY_MAJOR_VERSION >= 3
     "plot($self, /, axis=None, at=None, index=None, energy='total', time='total', error=False, log=True, "
     "path=None, size=(800, 600), dpi=100, cmap='viridis', segment_degrees=5.0)\n--\n\n"
#else
     "plot(axis=None, at=None, index=None, energy='total', time='total', error=False, log=True, "
     "path=None, size=(800, 600), dpi=100, cmap='viridis', segment_degrees=5.0)\n\n"
#endif
     "Draw a slice of the tally (a profile or a spectrum where a map makes no sense) as a matplotlib\n"
     "Figure: kuvo_splitters.meshtal.export.plot(self, ...), imported at the call;\n"
     "help(kuvo_splitters.meshtal.export.plot) tells the arguments."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* tally_repr(PyObject* self) {
    TallyObject* t = reinterpret_cast<TallyObject*>(self);
    PyObject* shaped = t->fields[kResult] != Py_None ? t->fields[kResult] : nullptr;
    Ref shape;
    if (shaped) {
        shape.reset(PyObject_GetAttrString(shaped, "shape"));
        if (!shape) return nullptr;
    } else {
        Ref cells(t->fields[kCells] != Py_None ? PyObject_GetItem(t->fields[kCells], Ref(compat::str_from("cell")).get())
                                               : nullptr);
        if (!cells) PyErr_Clear();
        Ref rows(cells ? compat::int_from_ssize(PyObject_Length(cells.get())) : Ref::borrow(Py_None).release());
        if (!rows) return nullptr;
        shape = rows;
    }
    Ref parts(PyTuple_Pack(5, t->fields[kNumber], t->fields[kParticle], t->fields[kGeometry], t->fields[kLayout],
                           shape.get()));
    if (!parts) return nullptr;
    Ref format(compat::str_from(shaped ? "<mesh.Tally %s %s %s %s shape=%s>" : "<mesh.Tally %s %s %s %s cell rows=%s>"));
    if (!format) return nullptr;
    return PyNumber_Remainder(format.get(), parts.get());
}

}  // namespace

// The slots are filled in when the type is readied; the header alone here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject TallyType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

int tally_type_ready() {
    TallyType.tp_name = "kuvo_splitters.meshtal.mesh.Tally";
    TallyType.tp_basicsize = sizeof(TallyObject);
    TallyType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    TallyType.tp_doc = "One mesh tally read by mesh.read(): numpy arrays and the tally's attributes.";
    TallyType.tp_dealloc = tally_dealloc;
    TallyType.tp_traverse = tally_traverse;
    TallyType.tp_clear = tally_clear;
    TallyType.tp_members = tally_members;
    TallyType.tp_methods = tally_methods;
    TallyType.tp_repr = tally_repr;
    return PyType_Ready(&TallyType);
}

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

void tally_set(PyObject* tally, TallyField f, PyObject* value) {
    TallyObject* t = reinterpret_cast<TallyObject*>(tally);
    PyObject* old = t->fields[f];
    t->fields[f] = value;
    Py_XDECREF(old);
}

PyObject* call_export(const char* name, PyObject* args, PyObject* kwargs) {
    Ref module(PyImport_ImportModule("kuvo_splitters.meshtal.export"));
    if (!module) return nullptr;
    Ref fn(PyObject_GetAttrString(module.get(), name));
    if (!fn) return nullptr;
    return PyObject_Call(fn.get(), args, kwargs);
}

}  // namespace mesh
}  // namespace meshtal
