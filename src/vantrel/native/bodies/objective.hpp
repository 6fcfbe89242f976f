#pragma once
// The entry point of linear_regressor_pseudo_huber_objective_func.

#include <Python.h>

namespace vantrel {

PyObject* objective_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

}  // namespace vantrel
