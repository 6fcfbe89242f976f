#pragma once
// Binding the positional and keyword arguments of a call to a function's parameters,
// and converting the double parameters.

#include <Python.h>

#include "traceback.hpp"

namespace vantrel {

constexpr int max_parameters = 10;

// What the boundary knows of one Python-callable function.
struct Signature {
    const char* name;  // e.g. "linear_regressor_pseudo_huber_objective_func"
    Site site;         // its traceback entries
    const char* doc;
    int first_line;  // first line of its code object; binding failures are reported here too
    int nparams;
    int ndoubles;  // leading double parameters; the rest are arrays
    const char* params[max_parameters];
    int lines[max_parameters];          // traceback line of a failure of each parameter
    PyObject* names[max_parameters];    // interned parameter names, made at module execution
};

// Interns the parameter names; once per process.
[[nodiscard]] bool intern_parameter_names(Signature& sig) noexcept;

// Fills slots[0..nparams) with borrowed references to the call's values, or raises
// TypeError with the message of the first fault.
[[nodiscard]] bool bind_arguments(const Signature& sig, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames, PyObject** slots) noexcept;

// The interpreter's float conversion; an exact float is read without a call.
[[nodiscard]] inline bool to_double(PyObject* obj, double& out) noexcept
{
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred());
}

}  // namespace vantrel
