// The Tally type: one mesh tally as numpy arrays and plain attributes.
#ifndef KUVO_MESHTAL_MESH_TALLY_H
#define KUVO_MESHTAL_MESH_TALLY_H

#include <Python.h>

namespace meshtal {
namespace mesh {

enum TallyField {
    kNumber, kParticle, kComment, kProbid, kTitle, kNps, kGeometry, kOrigin, kAxis, kVec,
    kEdges, kResult, kError, kVolume, kLayout, kCells, kTotals, kKinds, kLabels, kExtra, kTransform, kFieldCount
};

struct TallyObject {
    PyObject_HEAD
    PyObject* fields[kFieldCount];
};

extern PyTypeObject TallyType;

int tally_type_ready();
// A new Tally with every field None (for the reader, which fills every field;
// users make theirs through the constructor, whose keywords are checked).
PyObject* tally_new();
// Sets field f of a new Tally, stealing value (which must not be null).
void tally_set(PyObject* tally, TallyField f, PyObject* value);

// <module_name>.<name>(*args, **kwargs), the module imported at the call.
PyObject* call_module(const char* module_name, const char* name, PyObject* args, PyObject* kwargs);
// kuvo_splitters.meshtal.export.<name>(*args, **kwargs), imported at the call.
PyObject* call_export(const char* name, PyObject* args, PyObject* kwargs);

}  // namespace mesh
}  // namespace meshtal

#endif
