// The module frame: loading steps, the function table, and the namespace
// lookups that the functions make at the moment of use.
#include <Python.h>

#include <exception>
#include <new>

#include "compat.h"
#include "handle.h"
#include "module.h"
#include "signature.h"

namespace meshtal {

// Sets up a Python extension module by hand, in the order in which an interpreted module would run
// its statements, and routes calls to C++ bodies. load captures the namespaces, interns the
// strings, runs the imports, publishes the functions and, for a main module, runs the listing.
// Afterwards a call enters through entry<Id>, which binds the arguments by the signature in table
// and runs the body under guarded. The tables, the names and the captured dicts are process-wide
// state that load fills once; nothing here works before it has run.
Names names;
// Captured once by load with strong references, so rebinding one of these names in the builtins
// module later does not change them. Names that should follow such changes go through
// lookup_global instead.
PyObject* builtin_open = nullptr;
PyObject* builtin_map = nullptr;
PyObject* builtin_ValueError = nullptr;

namespace {

// Passed to PyCFunction_NewEx as the module name, so it is what the functions report as
// __module__.
const char kFullName[] = "kuvo_splitters.meshtal.meshtal";
const char kModuleDoc[] = "\nPure Python2 implementation of reading meshtal files.\n";

PyObject* module_dict = nullptr;    // strong; the module lives for the process
PyObject* set_aside = nullptr;      // what release_later keeps (a list), or null
PyObject* builtins_dict = nullptr;  // strong
// Filled by load, one strong reference per function, so an address compared by is_own_function
// cannot be reused by another object even after the name is deleted from the module.
PyObject* own_functions[kFunctionCount];

const char kReadDoc[] =
    "\n    Reads meshtallies from meshtal file `fname`.\n\n"
    "    An iterator returning a tuple with data for each tally stored in `fname`.\n\n"
    "    Arguments\n    ------------\n\n"
    "    readvalue: boolean\n"
    "        if True (default) then values are actually read and returned.\n"
    "        Otherwise, lines with values are skipped and an empty tuple of values is\n"
    "        returned. `False` is usefull when only mesh geometry is needed.\n\n"
    "    tally: integer or a set of integers\n"
    "        yield data only for specified tally names.\n    ";

// Joins what one function needs: how to bind its arguments, the body to run and the docstring. The
// signature is not constant, since load prepares it and writes its defaults.
struct Entry {
    Signature sig;
    Body body;
    const char* doc;
};

// Rows must stand in FunctionId order and match method_defs, because entry<Id> and load index both
// by the same number. The count after the parameter names is that of trailing parameters with
// defaults, which load supplies: read has 4 parameters and 3 defaults, in slots 1 to 3. The flag
// after it allows arbitrary keywords, which indexing alone does. _get_version has no body here
// because get_version_entry calls its own directly.
Entry table[kFunctionCount] = {
    {{"pprint", 3, {"bins", "a", "h"}, 0, false, {}, {}}, pprint_body, "\n    Print mesh including its bins.\n    "},
    {{"integrate", 5, {"bins", "a", "h", "d", "average"}, 1, false, {}, {}},
     integrate_body,
     "\n    Integrate mesh (bins, a, h) in direction d.\n\n    Argument `d` is one of 'xyz'.\n    "},
    {{"tonumpy", 3, {"bins", "val", "h"}, 0, false, {}, {}},
     tonumpy_body,
     "\n    Convert tally values to numpy array.\n\n    Arguments bins, val and h are those returned by read()\n    "},
    {{"indexing", 2, {"a", "h"}, 0, true, {}, {}},
     indexing_body,
     "\n    kwargs: argument names are charecters used in h. Their values -- instances\n    of slice().\n    "},
    {{"crop", 4, {"bins", "val", "h", "bounds"}, 1, false, {}, {}},
     crop_body,
     "\n    Return array of values val, cropped by boundaries specified in bounds.\n    "},
    {{"read", 4, {"fname", "timing", "readvalues", "tally"}, 3, false, {}, {}}, read_body, kReadDoc},
    {{"_read_head", 2, {"fi", "l1"}, 1, false, {}, {}},
     read_head_body,
     "\n    Read header information from file iterator fi\n    "},
    {{"_get_version", 1, {"probid"}, 0, false, {}, {}}, nullptr, nullptr},
    {{"_skip_empty_lines", 2, {"fi", "l1"}, 1, false, {}, {}},
     skip_empty_lines_body,
     "\n    Skip empty lines, return 1-st non-emtpy, splitted.\n    "},
    {{"_read_tally_head", 2, {"fi", "l1"}, 0, false, {}, {}},
     read_tally_head_body,
     "\n    Read tally number and comment, if any.\n    "},
    {{"_read_tally_bins", 3, {"fi", "l1", "mcnp_ver"}, 0, false, {}, {}},
     read_tally_bins_body,
     "\n    Read block of tally bins.\n    "},
    {{"_read_tally_vals", 3, {"fi", "l1", "storevalues"}, 1, false, {}, {}},
     read_tally_vals_body,
     "\n    Read block with tally values. When unsupported format -- return None instead\n    of the order as a flag.\n\n    "},
};

// No C++ exception may cross into the interpreter.
template <typename F>
PyObject* guarded(F&& f) {
    // A failed allocation becomes MemoryError and other standard exceptions become RuntimeError
    // with their what() text. A body that fails in the Python way returns null with its exception
    // set, and that passes through untouched.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// One instance per function: they are created without a self object, so the template argument is
// what tells the shared code which row of table applies.
template <int Id>
PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) {
    // Objects that earlier calls set aside are dropped here, before the arguments are bound and
    // before the new body has any state of its own.
    release_pending();
    return guarded([&]() -> PyObject* {
        Entry& e = table[Id];
        PyObject* params[kMaxParams];
        PyObject* extra = nullptr;
        // Leaves borrowed pointers in params, or returns -1 with an exception set. Functions
        // without arbitrary keywords pass null for the dict, so extra then stays null and the body
        // receives null.
        if (bind_arguments(e.sig, args, kwargs, params, e.sig.var_keywords ? &extra : nullptr) < 0) return nullptr;
        Ref extra_owner(extra);
        // The parameters are borrowed from args and kwargs; Python 2.7 hands
        // a caller's own dict as kwargs for f(**d), which Python code run by
        // the body (a token's __eq__, say) can empty: hold each one.
        Ref held[kMaxParams];
        // The handles live until the body has returned, so each parameter outlasts anything the
        // body does to args or kwargs.
        for (int j = 0; j < e.sig.nparams; ++j) held[j] = Ref::borrow(params[j]);
        return e.body(params, extra);
    });
}

// _get_version takes exactly one positional argument, as METH_O functions do.
PyObject* get_version_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Tested before the count, so _get_version(probid=x) is told about keywords and not that 0
        // arguments were given. An empty dict passes, as in _get_version(*a, **{}).
        if (kwargs && PyDict_Size(kwargs) != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", "_get_version");
            return nullptr;
        }
        if (PyTuple_GET_SIZE(args) != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", "_get_version",
                         PyTuple_GET_SIZE(args));
            return nullptr;
        }
        // The argument is borrowed; the args tuple keeps it alive for the length of the call.
        return get_version_body(PyTuple_GET_ITEM(args, 0));
    });
}

// The step through void (*)(void) avoids a warning about the cast from three parameters to two.
// METH_KEYWORDS in the rows makes the interpreter pass the third argument.
#define MESHTAL_ENTRY(id) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<id>))

// Function objects keep a pointer to their row, so the array needs static storage. The docs are
// null here and are copied from table by load just before each function is created.
PyMethodDef method_defs[kFunctionCount + 1] = {
    {"pprint", MESHTAL_ENTRY(kPprint), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"integrate", MESHTAL_ENTRY(kIntegrate), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"tonumpy", MESHTAL_ENTRY(kTonumpy), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"indexing", MESHTAL_ENTRY(kIndexing), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"crop", MESHTAL_ENTRY(kCrop), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"read", MESHTAL_ENTRY(kRead), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_read_head", MESHTAL_ENTRY(kReadHead), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_get_version", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&get_version_entry)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_skip_empty_lines", MESHTAL_ENTRY(kSkipEmptyLines), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_read_tally_head", MESHTAL_ENTRY(kReadTallyHead), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_read_tally_bins", MESHTAL_ENTRY(kReadTallyBins), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_read_tally_vals", MESHTAL_ENTRY(kReadTallyVals), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Must run before anything that reads names, such as the imports in load. The references are never
// released, so the bodies can use these objects for the life of the process. Returns -1 with the
// exception set at the first string that fails.
int intern_all() {
    struct {
        PyObject** slot;
        const char* text;
    } interned[] = {
        {&names.Timer, "Timer"},
        {&names.numpy, "numpy"},
        {&names.tonumpy, "tonumpy"},
        {&names.skip_empty_lines, "_skip_empty_lines"},
        {&names.read_head, "_read_head"},
        {&names.get_version, "_get_version"},
        {&names.read_tally_head, "_read_tally_head"},
        {&names.read_tally_bins, "_read_tally_bins"},
        {&names.read_tally_vals, "_read_tally_vals"},
        {&names.storevalues, "storevalues"},
        {&names.active, "active"},
        {&names.lap, "lap"},
        {&names.split, "split"},
        {&names.lower, "lower"},
        {&names.format, "format"},
        {&names.next, "next"},
        {&names.enter, "__enter__"},
        {&names.exit, "__exit__"},
        {&names.name, "__name__"},
        {&names.main, "__main__"},
        {&names.keys, "keys"},
        {&names.copy, "copy"},
        {&names.index, "index"},
        {&names.shape, "shape"},
        {&names.array, "array"},
        {&names.reshape, "reshape"},
        {&names.ones, "ones"},
        {&names.int_, "int"},
        {&names.sum, "sum"},
        {&names.keepdims, "keepdims"},
        {&names.update, "update"},
        {&names.stdout_, "stdout"},
        {&names.softspace, "softspace"},
        {&names.write, "write"},
        {&names.neutron, "neutron"},
        {&names.photon, "photon"},
        {&names.unknown, "unknown"},
        {&names.t_marker, "t"},
        {&names.dash, "-"},
        {&names.energy_word, "Energy"},
        {&names.origin_word, "origin"},
        {&names.x_word, "X"},
        {&names.version5, "version 5"},
        {&names.version6, "version 6"},
        {&names.comma, ","},
        {&names.blank, " "},
        {&names.empty_str, ""},
        {&names.e_letter, "e"},
        {&names.timing_format, "Read tally {} from {}"},
        {&names.newline, "\n"},
    };
    // Interned strings are unique per text, so a dict lookup by one of them usually succeeds on
    // the pointer comparison alone.
    for (auto& item : interned) {
        *item.slot = compat::str_intern(item.text);
        if (!*item.slot) return -1;
    }
    names.int0 = compat::int_from(0);
    names.int5 = compat::int_from(5);
    names.int6 = compat::int_from(6);
    names.int_minus1 = compat::int_from(-1);
    names.none_pair = PyTuple_Pack(2, Py_None, Py_None);
    Ref one(compat::int_from(1));
    // PySlice_New reads a null argument as None, so a failed creation of 1 would pass as
    // slice(None, None, None); the test turns it into a failure. The slice made here is
    // slice(None, None, 1).
    names.full_slice = one ? PySlice_New(Py_None, Py_None, one.get()) : nullptr;
    // The objects above are created without a test each and checked together here; full_slice must
    // be known good before it is packed into the tuple.
    if (!names.int0 || !names.int5 || !names.int6 || !names.int_minus1 || !names.none_pair || !names.full_slice)
        return -1;
    names.full_slice_tuple = PyTuple_Pack(1, names.full_slice);
    names.crop_default = nullptr;  // made when crop is bound
    return names.full_slice_tuple ? 0 : -1;
}

// `import <module>` (name null) or `from <module> import <name>`, as compiled
// module code runs them: the interpreter's __import__ with the module
// namespace as globals, an empty dict as locals, the list of names as
// fromlist, and the classic level under Python 2.
PyObject* import_statement(const char* module, PyObject* name) {
    // __import__ is itself looked up through the namespaces, so a replacement installed in the
    // builtins or in this module is honoured.
    Ref import_name(compat::str_intern("__import__"));
    if (!import_name) return nullptr;
    Ref importer(lookup_global(import_name.get()));
    if (!importer) return nullptr;
    Ref module_name(compat::str_from(module));
    Ref level(compat::int_from(compat::import_level()));
    Ref locals(PyDict_New());
    Ref fromlist(PyList_New(0));
    if (!module_name || !level || !locals || !fromlist) return nullptr;
    // An empty fromlist makes __import__ return the top-level package of a dotted name; a filled
    // one makes it return the named module itself, from which the attribute is then taken.
    if (name && PyList_Append(fromlist.get(), name) < 0) return nullptr;
    Ref mod(PyObject_CallFunctionObjArgs(importer.get(), module_name.get(), module_dict, locals.get(), fromlist.get(),
                                         level.get(), nullptr));
    // Covers two cases: a failed import returns null with its exception set, and a plain import
    // returns the module.
    if (!mod || !name) return mod.release();
    PyObject* value = PyObject_GetAttr(mod.get(), name);
    // Just a missing attribute is turned into ImportError, which is what a from-import raises; any
    // other exception raised by the lookup goes to the caller as it is.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    Ref text(PyObject_Str(name));
    if (!text) return nullptr;
    const char* chars = compat::str_utf8(text.get());
    if (!chars) return nullptr;
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", chars);
    return nullptr;
}

}  // namespace

// Gives other source files access to import_statement, which is local to this one. It returns a
// new reference, and needs load to have set the module dict.
PyObject* import_from(const char* module, PyObject* name) { return import_statement(module, name); }

namespace {

// Step 1: a launcher marks the module as the main module by setting the
// attribute below on the sys module before importing it; loading takes the
// mark away again so that later imports load normally.
const char kMainMark[] = "_kuvo_meshtal_as_main";

// No mark means false and success. A mark with a false value is removed too, but does not make
// this the main module. Returns -1 with an exception set when the truth test or the removal fails.
int consume_main_mark(bool* as_main) {
    *as_main = false;
    PyObject* mark = PySys_GetObject(const_cast<char*>(kMainMark));  // borrowed
    if (!mark) return 0;
    // Evaluated before the attribute is deleted, because the pointer is borrowed from sys and may
    // be dead afterwards.
    int truth = PyObject_IsTrue(mark);
    if (truth < 0) return -1;
    *as_main = truth != 0;
    Ref sys(PyImport_ImportModule("sys"));
    if (!sys) return -1;
    return PyObject_DelAttrString(sys.get(), kMainMark);
}

// The order matters: lookup_global needs both dicts, import_statement needs lookup_global and the
// interned names, and the listing comes last because the functions must be in the namespace by
// then. A step that fails returns -1 with the exception set and leaves the later ones undone.
int load(PyObject* module) {
    // PyModule_GetDict gives a borrowed reference, while later calls read the dict through this
    // global, so a reference is taken for good.
    module_dict = PyModule_GetDict(module);
    Py_INCREF(module_dict);
    Ref builtins(PyImport_ImportModule(compat::builtins_module()));
    if (!builtins) return -1;
    builtins_dict = PyModule_GetDict(builtins.get());
    Py_INCREF(builtins_dict);
    if (intern_all() < 0) return -1;
    struct {
        PyObject** slot;
        const char* name;
    } captured[] = {{&builtin_open, "open"}, {&builtin_map, "map"}, {&builtin_ValueError, "ValueError"}};
    for (auto& c : captured) {
        *c.slot = PyDict_GetItemString(builtins_dict, c.name);
        // PyDict_GetItemString reports a missing key by null alone, without an exception, so the
        // NameError is raised here.
        if (!*c.slot) {
            PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", c.name);
            return -1;
        }
        Py_INCREF(*c.slot);
    }
    if (stream_type_ready() < 0) return -1;

    bool as_main = false;
    if (consume_main_mark(&as_main) < 0) return -1;
    // Done before the imports and the functions, so __name__ already reads "__main__" in the
    // globals that the imports receive and when step 5 looks at it.
    if (as_main && PyDict_SetItem(module_dict, names.name, names.main) < 0) return -1;

    // Step 2: from kuvo_utils import Timer
    Ref timer(import_statement("kuvo_utils", names.Timer));
    if (!timer || PyDict_SetItem(module_dict, names.Timer, timer.get()) < 0) return -1;
    // Step 3: import numpy
    Ref numpy(import_statement("numpy", nullptr));
    if (!numpy || PyDict_SetItem(module_dict, names.numpy, numpy.get()) < 0) return -1;

    // Step 4: the functions, in table order, with defaults made once.
    Ref module_name(compat::str_from(kFullName));
    if (!module_name) return -1;
    for (int id = 0; id < kFunctionCount; ++id) {
        Entry& e = table[id];
        // Runs for each row, _get_version included, and before the defaults are written into the
        // signature.
        if (prepare_signature(e.sig) < 0) return -1;
        switch (id) {
        case kIntegrate:
            // The index is the parameter's position: average is the fifth parameter of integrate,
            // so slot 4. No reference is taken for these defaults: True, False and None outlast
            // the module, and names keeps the 0 and the dict.
            e.sig.defaults[4] = Py_False;
            break;
        case kCrop:
            // One dict serves each call of crop that omits bounds, as a mutable default does in
            // Python, so anything written into it would show in later calls.
            names.crop_default = PyDict_New();
            if (!names.crop_default) return -1;
            e.sig.defaults[3] = names.crop_default;
            break;
        case kRead:
            e.sig.defaults[1] = Py_False;
            e.sig.defaults[2] = Py_True;
            e.sig.defaults[3] = names.int0;
            break;
        case kReadHead:
        case kSkipEmptyLines:
            e.sig.defaults[1] = Py_None;
            break;
        case kReadTallyVals:
            e.sig.defaults[2] = Py_True;
            break;
        default:
            break;
        }
        PyMethodDef* def = &method_defs[id];
        def->ml_doc = e.doc;
        // The null second argument means there is no self object; the entry functions ignore that
        // parameter.
        PyObject* fn = PyCFunction_NewEx(def, nullptr, module_name.get());
        if (!fn) return -1;
        own_functions[id] = fn;  // kept for identity tests, never released
        // The dict takes its own reference, so rebinding the name in the module changes what
        // lookup_global finds but not what own_functions holds.
        if (PyDict_SetItemString(module_dict, def->ml_name, fn) < 0) return -1;
    }

    // Step 5: the listing, when loaded as the main module.
    PyObject* name = PyDict_GetItem(module_dict, names.name);  // borrowed
    if (!name) {
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", "__name__");
        return -1;
    }
    int is_main = PyObject_RichCompareBool(name, names.main, Py_EQ);
    if (is_main < 0) return -1;
    if (is_main && run_listing(module) < 0) return -1;
    return 0;
}

}  // namespace

// Follows the order of a Python global lookup, module first and then builtins, at each call: after
// module.tonumpy = f, a lookup of names.tonumpy yields f. The result is a new reference; null
// comes with NameError set.
PyObject* lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItem(module_dict, name);  // borrowed
    if (!value) value = PyDict_GetItem(builtins_dict, name);
    if (!value) {
        Ref text(PyObject_Str(name));
        if (!text) return nullptr;
        const char* chars = compat::str_utf8(text.get());
        if (!chars) return nullptr;
        PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", chars);
        return nullptr;
    }
    // Both dicts lend their values, and code run later may rebind the name, so the caller gets a
    // reference of its own.
    Py_INCREF(value);
    return value;
}

// Compares addresses, not values, so a wrapper or a replacement put under the same name is told
// apart from the function that load created.
bool is_own_function(PyObject* obj, FunctionId id) { return obj == own_functions[id]; }

// Keeps obj alive until the next call through entry, or an explicit release_pending. The list
// takes its own reference, so the caller still owns the one it had. If the append fails, the
// object is simply not kept and the error is dropped.
void release_later(PyObject* obj) {
    if (!set_aside) set_aside = PyList_New(0);
    if (set_aside && PyList_Append(set_aside, obj) < 0) PyErr_Clear();
}

void release_pending() {
    if (!set_aside) return;
    // The list is detached before it is released: destructors can run Python code that calls back
    // into this module, and what that code sets aside then starts a new list instead of going into
    // the one being destroyed.
    PyObject* kept = set_aside;
    set_aside = nullptr;
    PyObject *type, *value, *tb;
    // An exception may be pending when this is called, and destructors could overwrite or clear
    // it, so it is put away and restored afterwards.
    PyErr_Fetch(&type, &value, &tb);
    Py_DECREF(kept);
    PyErr_Restore(type, value, tb);
}

// Gives 1, 0, or -1 with an exception set. PyObject_RichCompareBool would take identical objects
// as equal without asking; here __eq__ always decides, so a NaN compared with itself gives 0.
int py_equal(PyObject* a, PyObject* b) {
    Ref result(PyObject_RichCompare(a, b, Py_EQ));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

}  // namespace meshtal

MESHTAL_MODULE_INIT(meshtal, meshtal::kModuleDoc, meshtal::load)
