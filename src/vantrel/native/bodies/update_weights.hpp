#pragma once
// The entry point of linear_regressor_pseudo_huber_update_weights.

#include <Python.h>

namespace vantrel {

PyObject* update_weights_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

}  // namespace vantrel
