// vantrel.native.linear_regressor_pseudo_huber_fast: the module's set-up.  The
// functions are described in descriptions.hpp, called through boundary/call.hpp and
// computed in bodies/ (checked loops and fast drivers), blocked/ and kernels/.

#include <Python.h>

#include <cstdint>
#include <utility>

#include "blocked/applies.hpp"
#include "blocked/kernel_table.hpp"
#include "bodies/objective.hpp"
#include "bodies/update_weights.hpp"
#include "bodies/weighted_derivs.hpp"
#include "boundary/arguments.hpp"
#include "boundary/function_object.hpp"
#include "boundary/py_ref.hpp"
#include "boundary/traceback.hpp"
#include "descriptions.hpp"

// The Python version the module is built for; a test build may claim another.
#ifndef VANTREL_COMPILE_PY_MAJOR
#define VANTREL_COMPILE_PY_MAJOR 3
#endif
#ifndef VANTREL_COMPILE_PY_MINOR
#define VANTREL_COMPILE_PY_MINOR 12
#endif
#ifndef VANTREL_COMPILE_PY_MICRO
#define VANTREL_COMPILE_PY_MICRO PY_MICRO_VERSION
#endif

namespace vantrel {
namespace {

constexpr const char* init_name = "init vantrel.native.linear_regressor_pseudo_huber_fast";

// ---------------------------------------------------------------------------
// Module set-up.  The module lives in process-wide statics: at most one module
// object, loaded into one interpreter, never torn down.

PyObject* the_module = nullptr;  // strong; null before the first execution and after a failed one
bool interpreter_recorded = false;
int64_t interpreter_id = 0;

// Copies spec.<attr> to module.<name>; a missing attribute is skipped.
[[nodiscard]] bool copy_spec_attribute(PyObject* spec, const char* attr, PyObject* dict, const char* name,
                                       bool skip_none)
{
    Ref value(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return true;
        }
        return false;
    }
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyDict_SetItemString(dict, name, value.get()) == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*)
{
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!interpreter_recorded) {
        interpreter_recorded = true;
        interpreter_id = id;
    }
    else if (id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (the_module != nullptr) {
        return Py_NewRef(the_module);
    }
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());
    if (!copy_spec_attribute(spec, "loader", dict, "__loader__", false) ||
        !copy_spec_attribute(spec, "origin", dict, "__file__", false) ||
        !copy_spec_attribute(spec, "parent", dict, "__package__", false) ||
        !copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

struct PythonVersion {
    int major, minor, micro;
};
constexpr PythonVersion compiled_for{VANTREL_COMPILE_PY_MAJOR, VANTREL_COMPILE_PY_MINOR, VANTREL_COMPILE_PY_MICRO};

// The interpreter's major and minor version must be the ones the module was built
// for; a mismatch warns (an error if the warnings filter says so).  The micro version
// is not compared: micro releases keep the ABI.
[[nodiscard]] bool check_version()
{
    const int major = (Py_Version >> 24) & 0xff;
    const int minor = (Py_Version >> 16) & 0xff;
    if (major == compiled_for.major && minor == compiled_for.minor) {
        return true;
    }
    char text[256];
    PyOS_snprintf(text, sizeof text, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  compiled_for.major, compiled_for.minor, module_name, "does not match", major, minor);
    return PyErr_WarnEx(nullptr, text, 1) == 0;
}

[[nodiscard]] bool register_in_sys_modules(PyObject* module)
{
    PyObject* modules = PyImport_GetModuleDict();
    Ref key(PyUnicode_FromString(module_name));
    if (!key) {
        return false;
    }
    const int present = PySequence_Contains(modules, key.get());
    if (present < 0) {
        return false;
    }
    return present == 1 || PyObject_SetItem(modules, key.get(), module) == 0;
}

// What the module needs of one function: its signature, its names and its entry point.
struct Entry {
    const Signature& sig;
    InternedNames& names;
    vectorcallfunc call;
};

template <const auto& D>
constexpr Entry entry_of(vectorcallfunc call)
{
    return {signature_of<D>, interned_names_of<D>, call};
}

// A function's __annotations__: its return annotation when it has one.
PyObject* annotations_of(const Signature& sig)
{
    return sig.returns != nullptr ? Py_BuildValue("{ss}", "return", sig.returns) : PyDict_New();
}

[[nodiscard]] bool add_functions(PyObject* dict)
{
    if (!ready_function_type()) {
        return false;
    }
    Ref name(PyUnicode_FromString(module_name));
    if (!name) {
        return false;
    }
    const Entry entries[] = {
        entry_of<objective_description>(objective_entry),
        entry_of<weighted_derivs_description>(weighted_derivs_entry),
        entry_of<update_weights_description>(update_weights_entry),
    };
    for (const Entry& e : entries) {
        Ref annotations(annotations_of(e.sig));
        if (!annotations || !intern_parameter_names(e.sig, e.names)) {
            return false;
        }
        Ref function(new_function(e.sig, e.call, name.get(), dict, annotations.get()));
        if (!function || PyDict_SetItemString(dict, e.sig.name, function.get()) != 0) {
            return false;
        }
    }
    return true;
}

#ifdef VANTREL_FAST_PATH_PROBE
PyObject* fast_path_count(PyObject*, PyObject*) { return PyLong_FromSsize_t(fast_path_calls()); }
PyMethodDef probe_methods[] = {
    {"_fast_path_calls", fast_path_count, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#endif

// Steps of the execution that get an "init" traceback entry when they fail.
enum class InitStep { register_module = 1, functions = 2, test_dict = 3 };

int module_exec(PyObject* module)
{
    if (the_module != nullptr) {
        if (the_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'linear_regressor_pseudo_huber_fast' has already been imported. Re-initialisation "
                        "is not supported.");
        return -1;
    }
    the_module = Py_NewRef(module);
    choose_kernels();
    PyObject* dict = PyModule_GetDict(module);
    set_traceback_globals(dict);

    int failed_step = 0;
    bool ok = false;
    {
        Ref builtins(PyImport_ImportModule("builtins"));
        ok = builtins && PyDict_SetItemString(dict, "__builtins__", builtins.get()) == 0 && check_version();
    }
    if (ok) {
        Ref test_dict;
        if (!register_in_sys_modules(module)) {
            failed_step = int(InitStep::register_module);
        }
        else if (!add_functions(dict)) {
            failed_step = int(InitStep::functions);
        }
        else if (!(test_dict = Ref(PyDict_New())) || PyDict_SetItemString(dict, "__test__", test_dict.get()) != 0) {
            failed_step = int(InitStep::test_dict);
        }
#ifdef VANTREL_FAST_PATH_PROBE
        else if (PyModule_AddFunctions(module, probe_methods) != 0) {
            failed_step = int(InitStep::test_dict);
        }
#endif
        ok = failed_step == 0;
    }
    if (ok) {
        return 0;
    }
    if (failed_step != 0) {
        add_traceback_entry(init_name, module_file, failed_step);
    }
    // Forget the module so that a later import starts afresh.
    set_traceback_globals(nullptr);
    drop(std::exchange(the_module, nullptr));
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, init_name);
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "linear_regressor_pseudo_huber_fast", nullptr, 0, nullptr, module_slots,
    nullptr,               nullptr,                              nullptr,
};

}  // namespace
}  // namespace vantrel

PyMODINIT_FUNC PyInit_linear_regressor_pseudo_huber_fast(void) { return PyModuleDef_Init(&vantrel::module_def); }
