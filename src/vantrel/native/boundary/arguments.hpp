#pragma once
// Binding the positional and keyword arguments of a call to a function's parameters,
// and converting the double parameters.

#include <Python.h>

#include "boundary/signature.hpp"

namespace vantrel {

// Interns the parameter names; once per process.
[[nodiscard]] bool intern_parameter_names(const Signature& sig, InternedNames& interned) noexcept;

// Fills slots[0..nparams) with borrowed references to the call's values, or raises
// TypeError with the message of the first fault.
[[nodiscard]] bool bind_any_arguments(const Signature& sig, const InternedNames& interned, PyObject* const* args,
                                      size_t nargsf, PyObject* kwnames, PyObject** slots) noexcept;

// The same; a call with every argument given by position is bound here.
[[nodiscard]] inline bool bind_arguments(const Signature& sig, const InternedNames& interned, PyObject* const* args,
                                         size_t nargsf, PyObject* kwnames, PyObject** slots) noexcept
{
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == sig.nparams) {
        for (int p = 0; p < sig.nparams; ++p) {
            slots[p] = args[p];
        }
        return true;
    }
    return bind_any_arguments(sig, interned, args, nargsf, kwnames, slots);
}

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
