// vantrel._engine: the fit's passes over items in memory, on every core.  The Python
// boundary: arguments checked and buffers acquired before any work, the pass run
// without the interpreter lock, the sums written out.  No C++ exception leaves a
// function of this file.

#include <Python.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "engine.hpp"

namespace vantrel::engine {
namespace {

// True while this thread runs a pass without the interpreter lock.  A daemon thread that
// comes back from a pass while the interpreter finalises is ended inside
// Py_END_ALLOW_THREADS by a forced unwind; its buffers are then left to the exiting
// process, since releasing them would touch Python objects without the lock.
thread_local bool without_interpreter = false;

// One acquired buffer, released exactly once on every path but that one.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer()
    {
        if (held_ && !without_interpreter) {
            PyBuffer_Release(&view_);
        }
    }

    // A float64 array of the given rank (writable where asked), any strides.
    [[nodiscard]] bool acquire(PyObject* obj, const char* name, int rank, bool writable) noexcept
    {
        const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) {
            PyObject* cause = PyErr_GetRaisedException();
            PyErr_Format(PyExc_TypeError, "%s must be a %sfloat64 array of %d dimension%s, not %.100s", name,
                         writable ? "writable " : "", rank, rank == 1 ? "" : "s", Py_TYPE(obj)->tp_name);
            PyObject* exc = PyErr_GetRaisedException();
            PyException_SetCause(exc, cause);
            PyErr_SetRaisedException(exc);
            return false;
        }
        held_ = true;
        if (view_.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || !is_double(view_.format)) {
            PyErr_Format(PyExc_TypeError, "%s must hold float64 values, got format '%s'", name,
                         view_.format != nullptr ? view_.format : "B");
            return false;
        }
        if (view_.ndim != rank) {
            PyErr_Format(PyExc_ValueError, "%s must have %d dimension%s, got %d", name, rank, rank == 1 ? "" : "s",
                         view_.ndim);
            return false;
        }
        if (view_.suboffsets != nullptr) {
            PyErr_Format(PyExc_ValueError, "%s must be a strided array, without sub-offsets", name);
            return false;
        }
        return true;
    }

    Py_ssize_t extent(int axis) const noexcept { return view_.shape[axis]; }
    Py_ssize_t stride(int axis) const noexcept
    {
        // With PyBUF_STRIDES every exporter gives strides.
        return view_.strides[axis];
    }
    char* data() const noexcept { return static_cast<char*>(view_.buf); }

private:
    static bool is_double(const char* f) noexcept
    {
        if (f == nullptr) {
            return false;
        }
        if (*f == '@' || *f == '=' || *f == '<') {
            ++f;
        }
        return f[0] == 'd' && f[1] == '\0';
    }

    Py_buffer view_{};
    bool held_ = false;
};

[[nodiscard]] bool positive_finite(PyObject* obj, const char* name, double& out) noexcept
{
    out = PyFloat_AsDouble(obj);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a number, not %.100s", name, Py_TYPE(obj)->tp_name);
        return false;
    }
    if (!std::isfinite(out) || out <= 0.0) {
        PyErr_Format(PyExc_ValueError, "%s must be a positive finite number, got %R", name, obj);
        return false;
    }
    return true;
}

[[nodiscard]] bool thread_count(PyObject* obj, int& out) noexcept
{
    if (obj == nullptr || obj == Py_None) {
        out = available_cores();
        return true;
    }
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "n_threads must be a positive integer or None, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || v < 1) {
        PyErr_Format(PyExc_ValueError, "n_threads must be a positive integer or None, got %R", obj);
        return false;
    }
    out = v > 4096 ? 4096 : static_cast<int>(v);
    return true;
}

[[nodiscard]] bool block_target(PyObject* obj, BlockFn& out) noexcept
{
    out = block_function();
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    const char* name = PyUnicode_Check(obj) ? PyUnicode_AsUTF8(obj) : nullptr;
    if (name != nullptr && std::strcmp(name, "baseline") == 0) {
        out = &baseline::process_block;
        return true;
    }
    if (name != nullptr && std::strcmp(name, "avx2") == 0) {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx2")) {
            PyErr_SetString(PyExc_ValueError, "target 'avx2' needs a processor with AVX2");
            return false;
        }
        out = &avx2::process_block;
        return true;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "target must be None, 'baseline' or 'avx2', got %R", obj);
    return false;
}

// An optional output of the given shape; `holder` stays empty for None.
[[nodiscard]] bool output(PyObject* obj, const char* name, Buffer& holder, Py_ssize_t rows, Py_ssize_t cols,
                          bool& wanted) noexcept
{
    wanted = obj != nullptr && obj != Py_None;
    if (!wanted) {
        return true;
    }
    const int rank = cols < 0 ? 1 : 2;
    if (!holder.acquire(obj, name, rank, true)) {
        return false;
    }
    if (holder.extent(0) != rows || (rank == 2 && holder.extent(1) != cols)) {
        if (rank == 1) {
            PyErr_Format(PyExc_ValueError, "%s must have shape (%zd,), got (%zd,)", name, rows, holder.extent(0));
        }
        else {
            PyErr_Format(PyExc_ValueError, "%s must have shape (%zd, %zd), got (%zd, %zd)", name, rows, cols,
                         holder.extent(0), holder.extent(1));
        }
        return false;
    }
    return true;
}

inline void put(char* p, double v) noexcept { std::memcpy(p, &v, sizeof v); }

// The full symmetric matrix from the upper triangle of a partial.
void write_symmetric(const Buffer& out, const double* upper, Index P, Index ld) noexcept
{
    for (Index k = 0; k < P; ++k) {
        for (Index l = k; l < P; ++l) {
            const double v = upper[k * ld + l];
            put(out.data() + k * out.stride(0) + l * out.stride(1), v);
            put(out.data() + l * out.stride(0) + k * out.stride(1), v);
        }
    }
}

// Not noexcept: the forced unwind that ends a daemon thread at finalisation must pass
// through this frame (through a noexcept one it would call std::terminate).  Every C++
// exception is caught inside.
PyObject* sums(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* kwlist[] = {"sigma", "model", "data", "weight", "scale", "lambda_b", "gradient",
                                   "magnitude", "hessian", "meat", "relative", "norms", "n_threads", "target",
                                   nullptr};
    PyObject *sigma_obj, *model_obj, *data_obj, *weight_obj, *scale_obj;
    PyObject *lambda_obj = nullptr, *gradient_obj = nullptr, *magnitude_obj = nullptr;
    PyObject *hessian_obj = nullptr, *meat_obj = nullptr, *relative_obj = nullptr, *norms_obj = nullptr;
    PyObject *threads_obj = nullptr, *target_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOO|$OOOOOOOOO:sums", const_cast<char**>(kwlist), &sigma_obj,
                                     &model_obj, &data_obj, &weight_obj, &scale_obj, &lambda_obj, &gradient_obj,
                                     &magnitude_obj, &hessian_obj, &meat_obj, &relative_obj, &norms_obj,
                                     &threads_obj, &target_obj)) {
        return nullptr;
    }
    Job job;
    if (!positive_finite(sigma_obj, "sigma", job.items.sigma)) {
        return nullptr;
    }
    if (lambda_obj != nullptr) {
        job.want.lambda_b = PyFloat_AsDouble(lambda_obj);
        if (job.want.lambda_b == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "lambda_b must be a number, not %.100s", Py_TYPE(lambda_obj)->tp_name);
            return nullptr;
        }
        if (!(job.want.lambda_b >= 0.0 && job.want.lambda_b <= 1.0)) {
            PyErr_Format(PyExc_ValueError, "lambda_b must lie in [0, 1], got %R", lambda_obj);
            return nullptr;
        }
    }
    int n_threads = 1;
    BlockFn block = nullptr;
    if (!thread_count(threads_obj, n_threads) || !block_target(target_obj, block)) {
        return nullptr;
    }

    Buffer data, model, weight, scale;
    if (!data.acquire(data_obj, "data", 3, false)) {
        return nullptr;
    }
    Items& it = job.items;
    it.n_items = data.extent(0);
    it.m = data.extent(1);
    it.n = data.extent(2);
    if (it.m < 1 || it.n < 1) {
        PyErr_Format(PyExc_ValueError, "data must have at least one row and one column per item, got shape "
                                       "(%zd, %zd, %zd)", it.n_items, it.m, it.n);
        return nullptr;
    }
    const Index P = it.m * it.n, N = it.n_items;
    if (!model.acquire(model_obj, "model", 1, false)) {
        return nullptr;
    }
    if (model.extent(0) != P) {
        PyErr_Format(PyExc_ValueError, "model must have m * n = %zd entries, got %zd", P, model.extent(0));
        return nullptr;
    }
    if (!weight.acquire(weight_obj, "weight", 1, false) || !scale.acquire(scale_obj, "scale", 1, false)) {
        return nullptr;
    }
    if (weight.extent(0) != N || scale.extent(0) != N) {
        const bool w = weight.extent(0) != N;
        PyErr_Format(PyExc_ValueError, "%s must have one entry per item (%zd), got %zd", w ? "weight" : "scale", N,
                     w ? weight.extent(0) : scale.extent(0));
        return nullptr;
    }
    Buffer gradient, magnitude, hessian, meat, relative, norms;
    bool want_relative = false, want_norms = false;
    if (!output(gradient_obj, "gradient", gradient, P, -1, job.want.gradient) ||
        !output(magnitude_obj, "magnitude", magnitude, P, -1, job.want.magnitude) ||
        !output(hessian_obj, "hessian", hessian, P, P, job.want.hessian) ||
        !output(meat_obj, "meat", meat, P, P, job.want.meat) ||
        !output(relative_obj, "relative", relative, N, -1, want_relative) ||
        !output(norms_obj, "norms", norms, N, -1, want_norms)) {
        return nullptr;
    }

    it.data = data.data();
    it.s0 = data.stride(0);
    it.s1 = data.stride(1);
    it.s2 = data.stride(2);
    it.weight = weight.data();
    it.sw = weight.stride(0);
    it.scale = scale.data();
    it.ss = scale.stride(0);
    if (want_relative) {
        job.outputs.relative = relative.data();
        job.outputs.sr = relative.stride(0);
    }
    if (want_norms) {
        job.outputs.norms = norms.data();
        job.outputs.sn = norms.stride(0);
    }
    job.layout = layout_for(it.m, it.n, job.want);
    const PassPlan plan = plan_pass(job, n_threads);

    std::vector<double> model_copy, workers, tasks, result;
    try {
        model_copy.resize(static_cast<std::size_t>(P));
        workers.resize(static_cast<std::size_t>(plan.workers * plan.scratch_doubles));
        tasks.resize(static_cast<std::size_t>(plan.task_doubles));
        result.resize(static_cast<std::size_t>(job.layout.size));
    }
    catch (...) {
        return PyErr_NoMemory();
    }
    for (Index p = 0; p < P; ++p) {
        std::memcpy(&model_copy[static_cast<std::size_t>(p)], model.data() + p * model.stride(0), sizeof(double));
    }
    it.model = model_copy.data();

    bool ok;
    without_interpreter = true;
    Py_BEGIN_ALLOW_THREADS
    ok = run_pass(job, plan, block, workers.data(), tasks.data(), result.data());
    Py_END_ALLOW_THREADS
    without_interpreter = false;
    if (!ok) {
        PyErr_SetString(PyExc_ZeroDivisionError,
                        "scale: (sigma * scale[i])^2 is zero for some item; sigma and every scale must be "
                        "positive, and their product not so small that its square underflows");
        return nullptr;
    }
    const Layout& lay = job.layout;
    if (job.want.gradient) {
        for (Index p = 0; p < P; ++p) {
            put(gradient.data() + p * gradient.stride(0), result[static_cast<std::size_t>(lay.gradient + p)]);
        }
    }
    if (job.want.magnitude) {
        for (Index p = 0; p < P; ++p) {
            put(magnitude.data() + p * magnitude.stride(0), result[static_cast<std::size_t>(lay.magnitude + p)]);
        }
    }
    if (job.want.hessian) {
        write_symmetric(hessian, result.data() + lay.hessian, P, lay.ld);
    }
    if (job.want.meat) {
        write_symmetric(meat, result.data() + lay.meat, P, lay.ld);
    }
    return PyFloat_FromDouble(result[0]);
}

PyObject* cores(PyObject*, PyObject*) noexcept { return PyLong_FromLong(available_cores()); }

PyMethodDef methods[] = {
    {"sums", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sums)), METH_VARARGS | METH_KEYWORDS,
     "sums(sigma, model, data, weight, scale, *, lambda_b=1.0, gradient=None, magnitude=None, hessian=None,\n"
     "     meat=None, relative=None, norms=None, n_threads=None, target=None)\n--\n\n"
     "One pass over the items; returns the objective sum_i weight_i * rho_i.  Each output given is\n"
     "overwritten: gradient (P,), magnitude (P,) = sum_i |g_i|, hessian (P, P) = A + lambda_b * B,\n"
     "meat (P, P) = sum_i g_i g_i^T, relative (N,) = 1 / sqrt(1 + rsqr_i / (sigma * scale_i)^2),\n"
     "norms (N,) = rsqr_i / scale_i^2.\n"
     "The same bits for any n_threads (default: the cores this process may use) and target."},
    {"available_cores", &cores, METH_NOARGS, "The number of processors this process may run on."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vantrel._engine",
    "The fit's pass engine: deterministic, multi-threaded sums over items in memory.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vantrel::engine

namespace vantrel::engine { [[nodiscard]] bool add_tsqr(PyObject* module) noexcept; }  // tsqr.cpp

PyMODINIT_FUNC PyInit__engine(void)
{
    using namespace vantrel::engine;
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) {
        return nullptr;
    }
    if (PyModule_AddIntConstant(m, "BLOCK_ITEMS", block_items) != 0 ||
        PyModule_AddIntConstant(m, "TREE_FANOUT", tree_fanout) != 0 ||
        PyModule_AddStringConstant(m, "TARGET", block_target()) != 0 || !add_tsqr(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    // The pool's threads touch no Python object, so they may be joined after finalisation.
    static const bool at_exit = Py_AtExit(&stop_pool) == 0;
    if (!start_pool() || !at_exit) {
        PyErr_SetString(PyExc_ImportError, "vantrel._engine: cannot register the thread pool's fork and exit handlers");
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
