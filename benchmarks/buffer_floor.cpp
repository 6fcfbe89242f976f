// Benchmark-only helper: the floor costs that the native module is measured against.
// It is compiled by the benchmark runner into a cache directory and is never installed.
//
//   acquire_release(sigma, [lambda_b,] arrays...)  converts the leading doubles, requests a
//       PyBUF_RECORDS buffer on every array argument (None is skipped, as the module does),
//       releases them all and returns: a float for 6 arguments (the objective's signature),
//       None for 7 (weight update) or 10 (weighted derivatives, two leading doubles).
//   stream_sum(*arrays)        one pass over the bytes of C-contiguous float64 arrays, summing them.
//   pow_sum(array, exponent)   the sum of pow(x, exponent) over a C-contiguous float64 array:
//       the cost of the one pow per item that the weighted derivatives cannot avoid.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstddef>

namespace {

constexpr Py_ssize_t max_arrays = 9;

void release_all(Py_buffer* views, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyBuffer_Release(&views[i]);
    }
}

PyObject* acquire_release(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6 && nargs != 7 && nargs != 10) {
        PyErr_Format(PyExc_TypeError, "acquire_release() takes 6, 7 or 10 arguments (%zd given)", nargs);
        return nullptr;
    }
    const Py_ssize_t ndoubles = nargs == 10 ? 2 : 1;
    volatile double sink = 0.0;
    for (Py_ssize_t i = 0; i < ndoubles; ++i) {
        double v;
        if (PyFloat_CheckExact(args[i])) {
            v = PyFloat_AS_DOUBLE(args[i]);
        } else {
            v = PyFloat_AsDouble(args[i]);
            if (v == -1.0 && PyErr_Occurred()) {
                return nullptr;
            }
        }
        sink = sink + v;
    }
    Py_buffer views[max_arrays];
    Py_ssize_t held = 0;
    for (Py_ssize_t i = ndoubles; i < nargs; ++i) {
        if (args[i] == Py_None) {
            continue;
        }
        if (PyObject_GetBuffer(args[i], &views[held], PyBUF_RECORDS) < 0) {
            release_all(views, held);
            return nullptr;
        }
        ++held;
    }
    release_all(views, held);
    if (nargs == 6) {
        return PyFloat_FromDouble(0.0);
    }
    Py_RETURN_NONE;
}

// Sums one contiguous run of doubles with eight independent accumulators, so that the loop
// is bound by the memory system rather than by the latency of one chain of additions.
double sum_run(const double* p, Py_ssize_t count) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
    Py_ssize_t i = 0;
    for (; i + 8 <= count; i += 8) {
        s0 += p[i];
        s1 += p[i + 1];
        s2 += p[i + 2];
        s3 += p[i + 3];
        s4 += p[i + 4];
        s5 += p[i + 5];
        s6 += p[i + 6];
        s7 += p[i + 7];
    }
    for (; i < count; ++i) {
        s0 += p[i];
    }
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

bool get_doubles(PyObject* obj, Py_buffer* view) {
    if (PyObject_GetBuffer(obj, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return false;
    }
    if (view->itemsize != 8 || view->format == nullptr ||
        !(view->format[0] == 'd' || ((view->format[0] == '<' || view->format[0] == '=' ||
                                       view->format[0] == '@') && view->format[1] == 'd'))) {
        PyBuffer_Release(view);
        PyErr_SetString(PyExc_ValueError, "expected a C-contiguous float64 buffer");
        return false;
    }
    return true;
}

PyObject* stream_sum(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double total = 0.0;
    for (Py_ssize_t a = 0; a < nargs; ++a) {
        Py_buffer view;
        if (!get_doubles(args[a], &view)) {
            return nullptr;
        }
        total += sum_run(static_cast<const double*>(view.buf), view.len / 8);
        PyBuffer_Release(&view);
    }
    return PyFloat_FromDouble(total);
}

PyObject* pow_sum(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "pow_sum() takes an array and an exponent");
        return nullptr;
    }
    const double e = PyFloat_AsDouble(args[1]);
    if (e == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    Py_buffer view;
    if (!get_doubles(args[0], &view)) {
        return nullptr;
    }
    const double* p = static_cast<const double*>(view.buf);
    const Py_ssize_t count = view.len / 8;
    double s = 0.0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        s += std::pow(p[i], e);
    }
    PyBuffer_Release(&view);
    return PyFloat_FromDouble(s);
}

PyMethodDef methods[] = {
    {"acquire_release", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(acquire_release)),
     METH_FASTCALL, "Convert the doubles, acquire and release the array buffers, return."},
    {"stream_sum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_sum)),
     METH_FASTCALL, "Sum every double of the given C-contiguous arrays in one pass."},
    {"pow_sum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pow_sum)),
     METH_FASTCALL, "Sum pow(x, exponent) over a C-contiguous float64 array."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "buffer_floor", "Benchmark-only floor costs.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_buffer_floor() {
    return PyModule_Create(&module_def);
}
