// vantrel.native.linear_regressor_pseudo_huber_fast: the module, its three
// functions and their bodies.
//
// A call travels one way: bind the arguments, convert the doubles, acquire one
// DoubleView per array (in parameter order), run the body over the views, and
// release every buffer (by destructors, on every path).  A failure at any step adds
// the function's traceback entry at that step's line and returns.

#include <Python.h>

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

#include "arguments.hpp"
#include "buffer_holder.hpp"
#include "double_view.hpp"
#include "fast_paths.hpp"
#include "function_object.hpp"
#include "linear_regressor_fast.hpp"
#include "pseudo_huber_influence_func.hpp"
#include "py_ref.hpp"
#include "traceback.hpp"

// The Python version the module is built for; a test build may claim another.
#ifndef VANTREL_COMPILE_PY_MAJOR
#define VANTREL_COMPILE_PY_MAJOR 3
#endif
#ifndef VANTREL_COMPILE_PY_MINOR
#define VANTREL_COMPILE_PY_MINOR 12
#endif

namespace vantrel {
namespace {

constexpr const char* module_name = "vantrel.native.linear_regressor_pseudo_huber_fast";
constexpr const char* module_file = "src/vantrel/native/linear_regressor_pseudo_huber_fast";
constexpr const char* init_name = "init vantrel.native.linear_regressor_pseudo_huber_fast";

// ---------------------------------------------------------------------------
// Signatures

Signature objective_sig{
    "linear_regressor_pseudo_huber_objective_func",
    {"vantrel.native.linear_regressor_pseudo_huber_fast.linear_regressor_pseudo_huber_objective_func", module_file},
    "linear_regressor_pseudo_huber_objective_func(double sigma, double[:] model, double[:, :, :] data, "
    "double[:] weight, double[:] scale, double[:] residual) -> prim.double",
    6,
    6,
    1,
    {"sigma", "model", "data", "weight", "scale", "residual"},
    {8, 9, 10, 10, 11, 12},
    {},
};

Signature weighted_derivs_sig{
    "linear_regressor_pseudo_huber_weighted_derivs",
    {"vantrel.native.linear_regressor_pseudo_huber_fast.linear_regressor_pseudo_huber_weighted_derivs", module_file},
    "linear_regressor_pseudo_huber_weighted_derivs(double sigma, double lambda_b, double[:] model, "
    "double[:, :, :] data, double[:] weight, double[:] scale, double[:] residual, double[:, :] grad, "
    "double[:] atot, double[:, :] AlBtot)",
    23,
    10,
    2,
    {"sigma", "lambda_b", "model", "data", "weight", "scale", "residual", "grad", "atot", "AlBtot"},
    {23, 23, 24, 25, 25, 26, 27, 27, 28, 28},
    {},
};

Signature update_weights_sig{
    "linear_regressor_pseudo_huber_update_weights",
    {"vantrel.native.linear_regressor_pseudo_huber_fast.linear_regressor_pseudo_huber_update_weights", module_file},
    "linear_regressor_pseudo_huber_update_weights(double sigma, double[:] model, double[:, :, :] data, "
    "double[:] weight, double[:] scale, double[:] residual, double[:] new_weight)",
    46,
    7,
    1,
    {"sigma", "model", "data", "weight", "scale", "residual", "new_weight"},
    {46, 47, 48, 48, 49, 50, 50},
    {},
};

// ---------------------------------------------------------------------------
// The boundary of a call

template <int... Ranks, std::size_t... I>
[[nodiscard]] bool acquire_arrays(const Signature& sig, PyObject* const* objs,
                                  std::array<BufferHolder, sizeof...(Ranks)>& holders,
                                  std::tuple<DoubleView<Ranks>...>& views, std::index_sequence<I...>)
{
    int failed_at = -1;
    const bool ok = ((acquire_view(objs[I], holders[I], std::get<I>(views)) || (failed_at = int(I), false)) && ...);
    if (!ok) {
        return fail_at(sig.site, sig.lines[sig.ndoubles + failed_at]);
    }
    return true;
}

// Binds, converts and acquires, then runs `body(doubles..., views...)`.  The
// holders release every buffer when this returns, whatever the outcome.
template <int NDoubles, int... Ranks, class Body>
PyObject* run_call(const Signature& sig, Body body, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    constexpr int nparams = NDoubles + int(sizeof...(Ranks));
    PyObject* slots[nparams];
    if (!bind_arguments(sig, args, nargsf, kwnames, slots)) {
        return fail_at(sig.site, sig.first_line);
    }
    std::array<double, NDoubles> doubles;
    for (int p = 0; p < NDoubles; ++p) {
        if (!to_double(slots[p], doubles[p])) {
            return fail_at(sig.site, sig.lines[p]);
        }
    }
    std::array<BufferHolder, sizeof...(Ranks)> holders;
    std::tuple<DoubleView<Ranks>...> views;
    if (!acquire_arrays(sig, slots + NDoubles, holders, views, std::index_sequence_for<decltype(Ranks)...>{})) {
        return nullptr;
    }
    return std::apply([&](const auto&... v) { return std::apply([&](auto... d) { return body(d..., v...); }, doubles); },
                      views);
}

// ---------------------------------------------------------------------------
// Bodies

using View1 = DoubleView<1>;
using View2 = DoubleView<2>;
using View3 = DoubleView<3>;

// One checked read of entry i of a per-item array.
[[nodiscard]] inline bool read_item(const View1& v, Py_ssize_t i, double& out)
{
    char* p;
    if (!v.at(p, i)) {
        return false;
    }
    out = load(p);
    return true;
}

// The item's inverse variance 1 / (sigma * scale[i])^2, after the checked read of
// scale[i] and the zero test on the divisor as computed (so an underflow raises).
[[nodiscard]] inline bool inverse_variance(const Site& site, double sigma, const View1& scale, Py_ssize_t i,
                                           int scale_line, int zero_line, double& inv_var)
{
    double s;
    if (!read_item(scale, i, s)) {
        return fail_at(site, scale_line);
    }
    const double this_sigma = sigma * s;
    const double d = this_sigma * this_sigma;
    if (d == 0.0) {
        return raise_zero_division(site, zero_line);
    }
    inv_var = 1.0 / d;
    return true;
}

// The weighted pseudo-Huber objective: the sum over the items, in index order, of
// weight[i] * rho(rsqr_i, 1 / (sigma * scale[i])^2).
PyObject* objective_body(double sigma, const View1& model, const View3& data, const View1& weight,
                         const View1& scale, const View1& residual)
{
    const Site& site = objective_sig.site;
    if (objective_fast_applies(model, data, weight, scale, residual)) {
        return objective_fast(site, sigma, model, data, weight, scale, residual);
    }
    double tot = 0.0;
    for (Py_ssize_t i = 0; i < data.extent[0]; ++i) {
        const double rsqr = linear_regressor_calc_residual(model, data.item(i), residual);
        if (failed(rsqr)) {
            return fail_at(site, 16);
        }
        // scale and weight are checked too, so that short ones are refused rather
        // than read past their end.
        double inv_var, w;
        if (!inverse_variance(site, sigma, scale, i, 17, 18, inv_var)) {
            return nullptr;
        }
        if (!read_item(weight, i, w)) {
            return fail_at(site, 19);
        }
        tot = tot + w * pseudo_huber_rho(rsqr, inv_var);
    }
    PyObject* result = PyFloat_FromDouble(tot);
    if (result == nullptr) {
        return fail_at(site, 21);
    }
    return result;
}

// P = m * n, saturated: an index is always below some extent, so a P beyond the
// largest extent behaves exactly as the true product would.
inline Py_ssize_t parameter_count(Py_ssize_t m, Py_ssize_t n)
{
    Py_ssize_t p;
    return __builtin_mul_overflow(m, n, &p) ? PY_SSIZE_T_MAX : p;
}

// The checked item loop of the weighted derivatives.
[[nodiscard]] bool weighted_derivs_items(const Site& site, double sigma, double lambda_b, const View1& model,
                                         const View3& data, const View1& weight, const View1& scale,
                                         const View1& residual, const View2& grad, const View1& atot,
                                         const View2& AlBtot)
{
    for (Py_ssize_t i = 0; i < data.extent[0]; ++i) {
        const View2 item = data.item(i);
        const double rsqr = linear_regressor_calc_residual(model, item, residual);
        if (failed(rsqr)) {
            return fail_at(site, 31);
        }
        if (!linear_regressor_calc_grad(item, residual, grad)) {
            return fail_at(site, 32);
        }
        double inv_var, w;
        if (!inverse_variance(site, sigma, scale, i, 33, 34, inv_var)) {
            return false;
        }
        const double rhop = pseudo_huber_rhop(rsqr, inv_var);
        if (failed(rhop)) {
            return fail_at(site, 35);
        }
        const double Bterm = pseudo_huber_Bterm(rsqr, inv_var);
        if (failed(Bterm)) {
            return fail_at(site, 36);
        }
        if (!read_item(weight, i, w)) {
            return fail_at(site, 37);
        }
        if (!increment_weighted_deriv_sums(lambda_b, item, grad, rhop, Bterm, w, atot, AlBtot)) {
            return fail_at(site, 37);
        }
    }
    return true;
}

// Copies the upper triangle of the leading P x P block into the lower one.
[[nodiscard]] bool mirror_upper_triangle(const Site& site, Py_ssize_t P, const View2& AlBtot)
{
    for (Py_ssize_t k = 0; k < P; ++k) {
        for (Py_ssize_t l = k + 1; l < P; ++l) {
            char *upper, *lower;
            if (!AlBtot.at(upper, k, l)) {
                return fail_at(site, 44);
            }
            const double v = load(upper);
            if (!AlBtot.at(lower, l, k)) {
                return fail_at(site, 44);
            }
            store(lower, v);
        }
    }
    return true;
}

// Adds the weighted first derivatives into atot and A + lambda_b * B into the upper
// triangle of AlBtot, then mirrors that triangle into the lower one (also for N = 0).
PyObject* weighted_derivs_body(double sigma, double lambda_b, const View1& model, const View3& data,
                               const View1& weight, const View1& scale, const View1& residual, const View2& grad,
                               const View1& atot, const View2& AlBtot)
{
    const Site& site = weighted_derivs_sig.site;
    const bool ok = weighted_derivs_fast_applies(model, data, weight, scale, residual, grad, atot, AlBtot)
                        ? weighted_derivs_fast_items(site, sigma, lambda_b, model, data, weight, scale, residual,
                                                     grad, atot, AlBtot)
                        : weighted_derivs_items(site, sigma, lambda_b, model, data, weight, scale, residual, grad,
                                                atot, AlBtot);
    if (!ok || !mirror_upper_triangle(site, parameter_count(data.extent[1], data.extent[2]), AlBtot)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// new_weight[i] = weight[i] * rhop(rsqr_i, 1 / (sigma * scale[i])^2).  weight[i] is
// read before new_weight[i] is written, so both may be one array.
PyObject* update_weights_body(double sigma, const View1& model, const View3& data, const View1& weight,
                              const View1& scale, const View1& residual, const View1& new_weight)
{
    const Site& site = update_weights_sig.site;
    if (update_weights_fast_applies(model, data, weight, scale, residual, new_weight)) {
        return update_weights_fast(site, sigma, model, data, weight, scale, residual, new_weight);
    }
    for (Py_ssize_t i = 0; i < data.extent[0]; ++i) {
        const double rsqr = linear_regressor_calc_residual(model, data.item(i), residual);
        if (failed(rsqr)) {
            return fail_at(site, 53);
        }
        double inv_var, w;
        if (!inverse_variance(site, sigma, scale, i, 54, 55, inv_var)) {
            return nullptr;
        }
        if (!read_item(weight, i, w)) {
            return fail_at(site, 56);
        }
        const double r = pseudo_huber_rhop(rsqr, inv_var);
        if (failed(r)) {
            return fail_at(site, 56);
        }
        char* out;
        if (!new_weight.at(out, i)) {
            return fail_at(site, 56);
        }
        store(out, w * r);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Entry points

PyObject* objective_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    return run_call<1, 1, 3, 1, 1, 1>(objective_sig, objective_body, args, nargsf, kwnames);
}

PyObject* weighted_derivs_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    return run_call<2, 1, 3, 1, 1, 1, 2, 1, 2>(weighted_derivs_sig, weighted_derivs_body, args, nargsf, kwnames);
}

PyObject* update_weights_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    return run_call<1, 1, 3, 1, 1, 1, 1>(update_weights_sig, update_weights_body, args, nargsf, kwnames);
}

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

// The interpreter's version must be the one the module was built for; a mismatch
// warns (an error if the warnings filter says so).
[[nodiscard]] bool check_version()
{
    const int major = (Py_Version >> 24) & 0xff;
    const int minor = (Py_Version >> 16) & 0xff;
    if (major == VANTREL_COMPILE_PY_MAJOR && minor == VANTREL_COMPILE_PY_MINOR) {
        return true;
    }
    char text[256];
    PyOS_snprintf(text, sizeof text, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  VANTREL_COMPILE_PY_MAJOR, VANTREL_COMPILE_PY_MINOR, module_name, "does not match", major, minor);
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

[[nodiscard]] bool add_functions(PyObject* dict)
{
    if (!ready_function_type()) {
        return false;
    }
    Ref name(PyUnicode_FromString(module_name));
    Ref objective_annotations(Py_BuildValue("{ss}", "return", "prim.double"));
    if (!name || !objective_annotations) {
        return false;
    }
    struct Entry {
        Signature& sig;
        vectorcallfunc call;
        bool annotated;
    };
    const Entry entries[] = {
        {objective_sig, objective_entry, true},
        {weighted_derivs_sig, weighted_derivs_entry, false},
        {update_weights_sig, update_weights_entry, false},
    };
    for (const Entry& e : entries) {
        Ref annotations(e.annotated ? Py_NewRef(objective_annotations.get()) : PyDict_New());
        if (!annotations || !intern_parameter_names(e.sig)) {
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
