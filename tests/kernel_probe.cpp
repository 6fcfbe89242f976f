// kernel_probe: a test-only extension that makes the pseudo-Huber derivative terms
// callable from Python, so that they can be checked on inputs the entry points never
// produce (negative, zero or NaN arguments).
//
//   rhop(rsqr, inv_var)  -> float; raises what the kernel raised when it returned -1.0
//                           with an exception pending (the callers' rule)
//   Bterm(rsqr, inv_var) -> float; the kernel never raises, so a pending exception
//                           afterwards is surfaced as an error

#include "kernels/pseudo_huber_influence_func.hpp"

namespace {

bool parse_two(PyObject* const* args, Py_ssize_t nargs, double& rsqr, double& inv_var)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "expected (rsqr, inv_var)");
        return false;
    }
    rsqr = PyFloat_AsDouble(args[0]);
    if (rsqr == -1.0 && PyErr_Occurred()) {
        return false;
    }
    inv_var = PyFloat_AsDouble(args[1]);
    return !(inv_var == -1.0 && PyErr_Occurred());
}

PyObject* probe_rhop(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    double rsqr, inv_var;
    if (!parse_two(args, nargs, rsqr, inv_var)) {
        return nullptr;
    }
    const double r = vantrel::pseudo_huber_rhop(rsqr, inv_var);
    if (r == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    return PyFloat_FromDouble(r);
}

PyObject* probe_Bterm(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    double rsqr, inv_var;
    if (!parse_two(args, nargs, rsqr, inv_var)) {
        return nullptr;
    }
    const double b = vantrel::pseudo_huber_Bterm(rsqr, inv_var);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyFloat_FromDouble(b);
}

PyMethodDef probe_methods[] = {
    {"rhop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_rhop)),
     METH_FASTCALL, "pseudo_huber_rhop(rsqr, inv_var)"},
    {"Bterm", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_Bterm)),
     METH_FASTCALL, "pseudo_huber_Bterm(rsqr, inv_var)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "kernel_probe", nullptr, -1, probe_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kernel_probe(void) { return PyModule_Create(&probe_module); }
