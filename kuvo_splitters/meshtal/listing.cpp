// The tally listing run when the module is loaded as the main module: for
// every file named on the command line a separator and the file name, then
// six lines per tally record. It does what these module-level statements do:
//
//   from sys import argv
//   for f in argv[1:]:
//       print '*******************************************'
//       print f
//       for m in read(f):
//           print ('bins', m[0])
//           print ('order', m[2])
//           print ('probid', m[3])
//           print ('title', m[4])
//           print ('nps', m[5])
//           print ('tally info', m[6])
//
// `argv`, `f` and `m` are bound in the module namespace, and every use of
// `argv`, `f`, `m` and `read` looks the name up there (then in the builtins)
// at that moment. Any error ends the listing; what was printed stays printed.
#include <Python.h>

#include "compat.h"
#include "handle.h"
#include "module.h"
#include "printing.h"

namespace meshtal {

namespace {

const char kSeparator[] = "*******************************************";

// The six lines of a record: label and element of the record.
struct RecordLine {
    const char* label;
    long index;
};
const RecordLine kRecordLines[] = {
    {"bins", 0}, {"order", 2}, {"probid", 3}, {"title", 4}, {"nps", 5}, {"tally info", 6},
};
const int kRecordLineCount = sizeof(kRecordLines) / sizeof(kRecordLines[0]);

// ImportError of `from <module> import <name>` when the module lacks the name,
// with the message the interpreter's statement gives.
void set_cannot_import(PyObject* module, PyObject* name) {
#if MESHTAL_PY3
    Ref pkgname(PyObject_GetAttr(module, names.name));
    if (!pkgname || !PyUnicode_Check(pkgname.get())) {
        PyErr_Clear();
        pkgname.reset();
    }
    Ref path(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path.reset();
    }
    Ref shown(pkgname ? pkgname.newref() : compat::str_from("<unknown module name>"));
    if (!shown) return;
    Ref msg(path ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown.get(), path.get())
                 : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, shown.get()));
    if (msg) PyErr_SetImportError(msg.get(), pkgname.get(), path.get());
#else
    (void)module;
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", PyString_AS_STRING(name));
#endif
}

// `from sys import argv`: __import__ with the module namespace as globals and
// the classic level, then the attribute of the module it returns.
PyObject* import_argv(PyObject* namespace_dict, PyObject* argv_name) {
    Ref import_name(compat::str_intern("__import__"));
    Ref sys_name(compat::str_from("sys"));
    Ref level(compat::int_from(compat::import_level()));
    Ref fromlist(argv_name ? PyTuple_Pack(1, argv_name) : nullptr);
    if (!import_name || !sys_name || !level || !fromlist) return nullptr;
    Ref importer(lookup_global(import_name.get()));
    if (!importer) return nullptr;
    Ref sys(PyObject_CallFunctionObjArgs(importer.get(), sys_name.get(), namespace_dict, namespace_dict,
                                         fromlist.get(), level.get(), nullptr));
    if (!sys) return nullptr;
    PyObject* value = PyObject_GetAttr(sys.get(), argv_name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
#if MESHTAL_PY3
    // Python 3's statement also accepts a submodule of that name already
    // imported ("sys.argv" in sys.modules).
    Ref pkgname(PyObject_GetAttr(sys.get(), names.name));
    if (pkgname && PyUnicode_Check(pkgname.get())) {
        Ref full(PyUnicode_FromFormat("%U.%U", pkgname.get(), argv_name));
        if (!full) return nullptr;
        value = PyImport_GetModule(full.get());
        if (value || PyErr_Occurred()) return value;
    } else {
        PyErr_Clear();
    }
#endif
    set_cannot_import(sys.get(), argv_name);
    return nullptr;
}

// print (label, m[index]), with `m` looked up at this moment.
int print_record_line(PyObject* m_name, PyObject* label, PyObject* index) {
    Ref m(lookup_global(m_name));
    if (!m) return -1;
    Ref element(PyObject_GetItem(m.get(), index));
    if (!element) return -1;
    Ref line(PyTuple_Pack(2, label, element.get()));
    if (!line) return -1;
    return print_line(line.get());
}

struct ListingNames {
    Ref argv, f, m, read, separator;
    Ref labels[kRecordLineCount];
    Ref indices[kRecordLineCount];

    int make() {
        argv.reset(compat::str_intern("argv"));
        f.reset(compat::str_intern("f"));
        m.reset(compat::str_intern("m"));
        read.reset(compat::str_intern("read"));
        separator.reset(compat::str_from(kSeparator));
        if (!argv || !f || !m || !read || !separator) return -1;
        for (int k = 0; k < kRecordLineCount; ++k) {
            labels[k].reset(compat::str_from(kRecordLines[k].label));
            indices[k].reset(compat::int_from(kRecordLines[k].index));
            if (!labels[k] || !indices[k]) return -1;
        }
        return 0;
    }
};

// for m in read(f): the six lines of each record, as the stream yields them.
int list_file(PyObject* ns, const ListingNames& n) {
    if (print_line(n.separator.get()) < 0) return -1;
    Ref f(lookup_global(n.f.get()));
    if (!f || print_line(f.get()) < 0) return -1;
    Ref read(lookup_global(n.read.get()));
    if (!read) return -1;
    f.reset(lookup_global(n.f.get()));
    if (!f) return -1;
    Ref stream(PyObject_CallFunctionObjArgs(read.get(), f.get(), nullptr));
    if (!stream) return -1;
    Ref records(PyObject_GetIter(stream.get()));
    if (!records) return -1;
    while (Ref record{PyIter_Next(records.get())}) {
        if (PyDict_SetItem(ns, n.m.get(), record.get()) < 0) return -1;
        for (int k = 0; k < kRecordLineCount; ++k) {
            if (print_record_line(n.m.get(), n.labels[k].get(), n.indices[k].get()) < 0) return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int run_listing(PyObject* module) {
    PyObject* ns = PyModule_GetDict(module);  // borrowed
    if (!ns) return -1;
    ListingNames n;
    if (n.make() < 0) return -1;

    Ref argv(import_argv(ns, n.argv.get()));
    if (!argv || PyDict_SetItem(ns, n.argv.get(), argv.get()) < 0) return -1;

    // argv[1:], taken once: the loop walks that copy.
    argv.reset(lookup_global(n.argv.get()));
    if (!argv) return -1;
    Ref one(compat::int_from(1));
    Ref rest_slice(one ? PySlice_New(one.get(), nullptr, nullptr) : nullptr);
    if (!rest_slice) return -1;
    Ref rest(PyObject_GetItem(argv.get(), rest_slice.get()));
    if (!rest) return -1;
    Ref files(PyObject_GetIter(rest.get()));
    if (!files) return -1;
    while (Ref f{PyIter_Next(files.get())}) {
        if (PyDict_SetItem(ns, n.f.get(), f.get()) < 0) return -1;
        if (list_file(ns, n) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace meshtal
