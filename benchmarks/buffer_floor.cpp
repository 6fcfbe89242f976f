// Benchmark-only helper: the floor costs that the native module is measured against.
// It is compiled by the benchmark runner into a cache directory and is never installed.
//
//   acquire_release(sigma, [lambda_b,] arrays...)  converts the leading doubles, requests a
//       PyBUF_RECORDS buffer on every array argument (None is skipped, as the module does),
//       releases them all and returns: a float for 6 arguments (the objective's signature),
//       None for 7 (weight update) or 10 (weighted derivatives, two leading doubles).
//   stream_sum(*arrays)        one pass over the bytes of C-contiguous float64 arrays, summing
//       them with eight independent accumulators (AVX2 vectors where the processor has them).
//   stream_sum_fill(out, *arrays)  the same pass, then every double of `out` written once: the
//       floor of a call that also stores one result per item.
//   pow_sum(array, exponent)   the sum of pow(x, exponent) over a C-contiguous float64 array:
//       the cost of the one pow per item that the weighted derivatives cannot avoid.
//   flush(*buffers)            evicts every cache line of the buffers (clflush), so that the
//       next call reads them from DRAM; returns False where there is no such instruction.
//   stream_kind([kind])        "avx2" or "scalar": the summing loop that stream_sum runs
//       (AVX2 by default where the processor has it); with an argument, switches to it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FLOOR_X86 1
#endif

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
double sum_run_scalar(const double* p, Py_ssize_t count) {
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

#ifdef FLOOR_X86
// Eight vector accumulators, four cache lines per iteration: enough additions in flight to
// cover their latency on two add pipes, so that only the loads are left to wait for.
__attribute__((target("avx2"))) double sum_run_avx2(const double* p, Py_ssize_t count) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
            a7 = a0;
    Py_ssize_t i = 0;
    for (; i + 32 <= count; i += 32) {
        a0 = _mm256_add_pd(a0, _mm256_loadu_pd(p + i));
        a1 = _mm256_add_pd(a1, _mm256_loadu_pd(p + i + 4));
        a2 = _mm256_add_pd(a2, _mm256_loadu_pd(p + i + 8));
        a3 = _mm256_add_pd(a3, _mm256_loadu_pd(p + i + 12));
        a4 = _mm256_add_pd(a4, _mm256_loadu_pd(p + i + 16));
        a5 = _mm256_add_pd(a5, _mm256_loadu_pd(p + i + 20));
        a6 = _mm256_add_pd(a6, _mm256_loadu_pd(p + i + 24));
        a7 = _mm256_add_pd(a7, _mm256_loadu_pd(p + i + 28));
    }
    const __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3)),
                                    _mm256_add_pd(_mm256_add_pd(a4, a5), _mm256_add_pd(a6, a7)));
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, v);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + sum_run_scalar(p + i, count - i);
}

bool have_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

using sum_fn = double (*)(const double*, Py_ssize_t);
sum_fn sum_run = sum_run_scalar;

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

bool sum_arrays(PyObject* const* args, Py_ssize_t nargs, double* total) {
    for (Py_ssize_t a = 0; a < nargs; ++a) {
        Py_buffer view;
        if (!get_doubles(args[a], &view)) {
            return false;
        }
        *total += sum_run(static_cast<const double*>(view.buf), view.len / 8);
        PyBuffer_Release(&view);
    }
    return true;
}

PyObject* stream_sum(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double total = 0.0;
    if (!sum_arrays(args, nargs, &total)) {
        return nullptr;
    }
    return PyFloat_FromDouble(total);
}

PyObject* stream_sum_fill(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "stream_sum_fill() takes an output array and inputs");
        return nullptr;
    }
    double total = 0.0;
    if (!sum_arrays(args + 1, nargs - 1, &total)) {
        return nullptr;
    }
    Py_buffer out;
    if (!get_doubles(args[0], &out)) {
        return nullptr;
    }
    if (out.readonly) {
        PyBuffer_Release(&out);
        PyErr_SetString(PyExc_ValueError, "the output array is read-only");
        return nullptr;
    }
    double* q = static_cast<double*>(out.buf);
    const Py_ssize_t count = out.len / 8;
    for (Py_ssize_t i = 0; i < count; ++i) {
        q[i] = total;
    }
    PyBuffer_Release(&out);
    return PyFloat_FromDouble(total);
}

PyObject* flush(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
#ifdef FLOOR_X86
    for (Py_ssize_t a = 0; a < nargs; ++a) {
        Py_buffer view;
        if (PyObject_GetBuffer(args[a], &view, PyBUF_ANY_CONTIGUOUS) < 0) {
            return nullptr;
        }
        const auto begin = reinterpret_cast<std::uintptr_t>(view.buf) & ~std::uintptr_t{63};
        const auto end = reinterpret_cast<std::uintptr_t>(view.buf) + static_cast<std::uintptr_t>(view.len);
        for (std::uintptr_t line = begin; view.len > 0 && line < end; line += 64) {
            _mm_clflush(reinterpret_cast<const void*>(line));
        }
        PyBuffer_Release(&view);
    }
    // the flushes must be done before the timed call starts
    _mm_mfence();
    Py_RETURN_TRUE;
#else
    (void)args;
    (void)nargs;
    Py_RETURN_FALSE;
#endif
}

// With an argument, switches the summing loop ("scalar", or "avx2" where the processor has
// it), so that both routes can be checked on one machine; returns the one in use.
PyObject* stream_kind(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "stream_kind() takes at most one argument");
        return nullptr;
    }
    if (nargs == 1) {
        const char* kind = PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8(args[0]) : nullptr;
        if (kind == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "stream_kind() takes a str");
            }
            return nullptr;
        }
        if (std::strcmp(kind, "scalar") == 0) {
            sum_run = sum_run_scalar;
#ifdef FLOOR_X86
        } else if (std::strcmp(kind, "avx2") == 0 && have_avx2()) {
            sum_run = sum_run_avx2;
#endif
        } else {
            PyErr_Format(PyExc_ValueError, "no summing loop %R on this machine", args[0]);
            return nullptr;
        }
    }
    return PyUnicode_FromString(sum_run == sum_run_scalar ? "scalar" : "avx2");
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
    {"stream_sum_fill", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_sum_fill)),
     METH_FASTCALL, "Sum the input arrays in one pass, then write every double of the output."},
    {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(flush)),
     METH_FASTCALL, "Evict the buffers' cache lines; False where this cannot be done."},
    {"stream_kind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_kind)),
     METH_FASTCALL, "stream_kind([kind]): the summing loop of stream_sum, 'avx2' or 'scalar'; switches it."},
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
#ifdef FLOOR_X86
    if (have_avx2()) {
        sum_run = sum_run_avx2;
    }
#endif
    return PyModule_Create(&module_def);
}
