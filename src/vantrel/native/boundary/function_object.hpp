#pragma once
// The module's function type: a vectorcall callable that looks and behaves like a
// function written in Python (attributes, __code__, method binding, pickling).

#include <Python.h>

#include "boundary/signature.hpp"

namespace vantrel {

// Readies the type; once per process.
[[nodiscard]] bool ready_function_type() noexcept;

// A new function object for `sig`, called through `call`.  `module_name` becomes its
// __module__, `globals` its __globals__ and `annotations` its __annotations__.
[[nodiscard]] PyObject* new_function(const Signature& sig, vectorcallfunc call, PyObject* module_name,
                                     PyObject* globals, PyObject* annotations) noexcept;

}  // namespace vantrel
