#pragma once
// The entry point of linear_regressor_pseudo_huber_weighted_derivs.

#include <Python.h>

namespace vantrel {

PyObject* weighted_derivs_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

}  // namespace vantrel
