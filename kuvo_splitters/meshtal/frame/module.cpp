// The module frame: the one table of the module's functions (name,
// parameters and defaults, body, doc string), the loading steps, and the
// entry points through which the interpreter calls the functions.
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

#include "bodies.h"
#include "compat.h"
#include "guarded.h"
#include "handle.h"
#include "services.h"
#include "signature.h"

namespace meshtal {

Names names;

namespace {

const char kFullName[] = "kuvo_splitters.meshtal.meshtal";
const char kModuleDoc[] = "\nPure Python2 implementation of reading meshtal files.\n";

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

// A parameter's default, made once at load and shared by every call.
enum class Default { kRequired, kNone, kFalse, kTrue, kZero, kSharedEmptyDict };

struct Param {
    const char* name = nullptr;
    Default default_value = Default::kRequired;
};

enum class Calling {
    kKeywords,        // by position or keyword
    kGatherKeywords,  // and further keywords gathered into a dict (indexing's **kwargs)
    kOneArgument,     // exactly one argument, by position only (as METH_O functions)
};

struct FunctionRow {
    FunctionId id;
    const char* name;
    Calling calling;
    int nparams;
    Param params[kMaxParams];
    Body body;
    const char* doc;
};

PyObject* get_version_of_params(PyObject** p, PyObject*) { return get_version_body(p[0]); }

// The functions in the order loading binds them.
constexpr FunctionRow kFunctions[] = {
    {kPprint, "pprint", Calling::kKeywords, 3, {{"bins"}, {"a"}, {"h"}}, pprint_body,
     "\n    Print mesh including its bins.\n    "},
    {kIntegrate, "integrate", Calling::kKeywords, 5, {{"bins"}, {"a"}, {"h"}, {"d"}, {"average", Default::kFalse}},
     integrate_body, "\n    Integrate mesh (bins, a, h) in direction d.\n\n    Argument `d` is one of 'xyz'.\n    "},
    {kTonumpy, "tonumpy", Calling::kKeywords, 3, {{"bins"}, {"val"}, {"h"}}, tonumpy_body,
     "\n    Convert tally values to numpy array.\n\n    Arguments bins, val and h are those returned by read()\n    "},
    {kIndexing, "indexing", Calling::kGatherKeywords, 2, {{"a"}, {"h"}}, indexing_body,
     "\n    kwargs: argument names are charecters used in h. Their values -- instances\n    of slice().\n    "},
    {kCrop, "crop", Calling::kKeywords, 4, {{"bins"}, {"val"}, {"h"}, {"bounds", Default::kSharedEmptyDict}}, crop_body,
     "\n    Return array of values val, cropped by boundaries specified in bounds.\n    "},
    {kRead, "read", Calling::kKeywords, 4,
     {{"fname"}, {"timing", Default::kFalse}, {"readvalues", Default::kTrue}, {"tally", Default::kZero}}, read_body,
     kReadDoc},
    {kReadHead, "_read_head", Calling::kKeywords, 2, {{"fi"}, {"l1", Default::kNone}}, read_head_body,
     "\n    Read header information from file iterator fi\n    "},
    {kGetVersion, "_get_version", Calling::kOneArgument, 1, {{"probid"}}, get_version_of_params, nullptr},
    {kSkipEmptyLines, "_skip_empty_lines", Calling::kKeywords, 2, {{"fi"}, {"l1", Default::kNone}},
     skip_empty_lines_body, "\n    Skip empty lines, return 1-st non-emtpy, splitted.\n    "},
    {kReadTallyHead, "_read_tally_head", Calling::kKeywords, 2, {{"fi"}, {"l1"}}, read_tally_head_body,
     "\n    Read tally number and comment, if any.\n    "},
    {kReadTallyBins, "_read_tally_bins", Calling::kKeywords, 3, {{"fi"}, {"l1"}, {"mcnp_ver"}}, read_tally_bins_body,
     "\n    Read block of tally bins.\n    "},
    {kReadTallyVals, "_read_tally_vals", Calling::kKeywords, 3, {{"fi"}, {"l1"}, {"storevalues", Default::kTrue}},
     read_tally_vals_body,
     "\n    Read block with tally values. When unsupported format -- return None instead\n    of the order as a "
     "flag.\n\n    "},
};

constexpr bool rows_are_sound() {
    if (sizeof(kFunctions) / sizeof(kFunctions[0]) != kFunctionCount) return false;
    for (int id = 0; id < kFunctionCount; ++id) {
        const FunctionRow& row = kFunctions[id];
        if (row.id != id || row.nparams > kMaxParams) return false;
        bool defaults_begun = false;  // defaults only after the required parameters
        for (int j = 0; j < row.nparams; ++j) {
            bool required = row.params[j].default_value == Default::kRequired;
            if (defaults_begun && required) return false;
            defaults_begun = !required;
        }
    }
    return true;
}
static_assert(rows_are_sound(), "one row per function, in the order of the ids, defaults after the required");

// Bound at load from the rows: parameter names interned, defaults made.
Signature signatures[kFunctionCount];
PyMethodDef method_defs[kFunctionCount + 1];

PyObject* call_function(int id, PyObject* args, PyObject* kwargs) {
    release_pending();
    return guarded([&]() -> PyObject* {
        const FunctionRow& row = kFunctions[id];
        Signature& sig = signatures[id];
        PyObject* params[kMaxParams];
        if (row.calling == Calling::kOneArgument) {
            if (kwargs && PyDict_Size(kwargs) != 0) {
                PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", row.name);
                return nullptr;
            }
            if (PyTuple_GET_SIZE(args) != 1) {
                PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", row.name,
                             PyTuple_GET_SIZE(args));
                return nullptr;
            }
            params[0] = PyTuple_GET_ITEM(args, 0);
            return row.body(params, nullptr);
        }
        PyObject* extra = nullptr;
        if (bind_arguments(sig, args, kwargs, params, sig.var_keywords ? &extra : nullptr) < 0) return nullptr;
        Ref extra_owner(extra);
        // The parameters are borrowed from args and kwargs; Python 2.7 hands
        // a caller's own dict as kwargs for f(**d), which Python code run by
        // the body (a token's __eq__, say) can empty: hold each one.
        Ref held[kMaxParams];
        for (int j = 0; j < sig.nparams; ++j) held[j] = Ref::borrow(params[j]);
        return row.body(params, extra);
    });
}

template <int Id>
PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return call_function(Id, args, kwargs);
}

using EntryPoint = PyObject* (*)(PyObject*, PyObject*, PyObject*);

template <std::size_t... Ids>
void fill_entry_points(EntryPoint* out, std::index_sequence<Ids...>) {
    ((out[Ids] = &entry<static_cast<int>(Ids)>), ...);
}

// The shared default object of one kind (a new dict for crop's bounds, kept
// in names.crop_default).
PyObject* default_object(Default kind) {
    switch (kind) {
    case Default::kNone:
        return Py_None;
    case Default::kFalse:
        return Py_False;
    case Default::kTrue:
        return Py_True;
    case Default::kZero:
        return names.int0;
    case Default::kSharedEmptyDict:
        names.crop_default = PyDict_New();
        return names.crop_default;
    case Default::kRequired:
        break;
    }
    return nullptr;
}

// Binds the function of one row in the module namespace.
int bind_function(const FunctionRow& row, EntryPoint entry_point, PyObject* module_name, PyObject* module_dict) {
    Signature& sig = signatures[row.id];
    sig.name = row.name;
    sig.nparams = row.nparams;
    sig.ndefaults = 0;
    sig.var_keywords = row.calling == Calling::kGatherKeywords;
    for (int j = 0; j < row.nparams; ++j) sig.params[j] = row.params[j].name;
    if (prepare_signature(sig) < 0) return -1;
    for (int j = 0; j < row.nparams; ++j) {
        if (row.params[j].default_value == Default::kRequired) continue;
        sig.defaults[j] = default_object(row.params[j].default_value);
        if (!sig.defaults[j]) return -1;
        ++sig.ndefaults;
    }
    PyMethodDef* def = &method_defs[row.id];
    def->ml_name = row.name;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry_point));
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
    def->ml_doc = row.doc;
    PyObject* fn = PyCFunction_NewEx(def, nullptr, module_name);
    if (!fn) return -1;
    register_own_function(row.id, fn);  // kept for identity tests, never released
    return PyDict_SetItemString(module_dict, row.name, fn);
}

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
    names.full_slice = one ? PySlice_New(Py_None, Py_None, one.get()) : nullptr;
    if (!names.int0 || !names.int5 || !names.int6 || !names.int_minus1 || !names.none_pair || !names.full_slice)
        return -1;
    names.full_slice_tuple = PyTuple_Pack(1, names.full_slice);
    names.crop_default = nullptr;  // made when crop is bound
    return names.full_slice_tuple ? 0 : -1;
}

// Step 1: a launcher marks the module as the main module by setting the
// attribute below on the sys module before importing it; loading takes the
// mark away again so that later imports load normally.
const char kMainMark[] = "_kuvo_meshtal_as_main";

int consume_main_mark(bool* as_main) {
    *as_main = false;
    PyObject* mark = PySys_GetObject(const_cast<char*>(kMainMark));  // borrowed
    if (!mark) return 0;
    int truth = PyObject_IsTrue(mark);
    if (truth < 0) return -1;
    *as_main = truth != 0;
    Ref sys(PyImport_ImportModule("sys"));
    if (!sys) return -1;
    return PyObject_DelAttrString(sys.get(), kMainMark);
}

int load_format_warning(PyObject* module_dict) {
    Ref fromlist(Py_BuildValue("[s]", "FormatWarning"));
    if (!fromlist) return -1;
    Ref errors(PyImport_ImportModuleLevel(const_cast<char*>("kuvo_splitters.meshtal.errors"), nullptr, nullptr,
                                          fromlist.get(), 0));
    Ref cls(errors ? PyObject_GetAttrString(errors.get(), "FormatWarning") : nullptr);
    if (!cls) {
        // Loaded apart from its package: a class of its own, of the same kind
        if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        cls.reset(PyErr_NewException(const_cast<char*>("kuvo_splitters.meshtal.errors.FormatWarning"), PyExc_UserWarning,
                                     nullptr));
        if (!cls) return -1;
    }
    format_warning = Ref::borrow(cls.get()).release();  // kept for the process
    return PyDict_SetItemString(module_dict, "FormatWarning", cls.get());
}

int load(PyObject* module) {
    PyObject* module_dict = PyModule_GetDict(module);  // borrowed
    if (attach_services(module_dict) < 0) return -1;
    if (intern_all() < 0) return -1;
    if (stream_type_ready() < 0) return -1;

    bool as_main = false;
    if (consume_main_mark(&as_main) < 0) return -1;
    if (as_main && PyDict_SetItem(module_dict, names.name, names.main) < 0) return -1;

    // Step 2: from kuvo_utils import Timer
    Ref timer(import_from("kuvo_utils", names.Timer));
    if (!timer || PyDict_SetItem(module_dict, names.Timer, timer.get()) < 0) return -1;
    // Step 3: import numpy
    Ref numpy(import_from("numpy", nullptr));
    if (!numpy || PyDict_SetItem(module_dict, names.numpy, numpy.get()) < 0) return -1;

    // FormatWarning: one class for both readers, from the package's own
    // small module (imported by the machinery itself, not through the
    // namespace's __import__, so that the loading steps above stay as they are)
    if (load_format_warning(module_dict) < 0) return -1;

    // Step 4: the functions, in table order, with defaults made once.
    Ref module_name(compat::str_from(kFullName));
    if (!module_name) return -1;
    EntryPoint entry_points[kFunctionCount];
    fill_entry_points(entry_points, std::make_index_sequence<kFunctionCount>());
    for (int id = 0; id < kFunctionCount; ++id)
        if (bind_function(kFunctions[id], entry_points[id], module_name.get(), module_dict) < 0) return -1;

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

}  // namespace meshtal

MESHTAL_MODULE_INIT(meshtal, meshtal::kModuleDoc, meshtal::load)
