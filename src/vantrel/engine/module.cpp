// vantrel._engine: the fit's passes over items in memory, on every core.  The Python
// boundary: arguments checked and buffers acquired before any work, the pass run
// without the interpreter lock, the sums written out.  No C++ exception leaves a
// function of this file.

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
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
        // PyBUF_FORMAT is needed because an exporter may otherwise leave format null, which
        // is_double rejects. PyBUF_WRITABLE makes a read-only exporter fail here, before any pass
        // has started.
        const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) {
            // The exporter's own exception is taken out first, since PyErr_Format would replace
            // it, and is then attached as the cause of the clearer TypeError. PyException_SetCause
            // takes over the reference to cause and PyErr_SetRaisedException the one to exc, so
            // neither is released here.
            PyObject* cause = PyErr_GetRaisedException();
            PyErr_Format(PyExc_TypeError, "%s must be a %sfloat64 array of %d dimension%s, not %.100s", name,
                         writable ? "writable " : "", rank, rank == 1 ? "" : "s", Py_TYPE(obj)->tp_name);
            PyObject* exc = PyErr_GetRaisedException();
            PyException_SetCause(exc, cause);
            PyErr_SetRaisedException(exc);
            return false;
        }
        // Set as soon as the buffer is acquired and before the checks below: when one of them
        // fails, the caller simply returns and the destructor still releases the view.
        held_ = true;
        if (view_.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || !is_double(view_.format)) {
            PyErr_Format(PyExc_TypeError, "%s must hold float64 values, got format '%s'", name,
                         view_.format != nullptr ? view_.format : "B");
            return false;
        }
        // Callers index shape and strides by axis without a further check, so the rank must be
        // exact before acquire reports success.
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

    // Valid only after acquire has returned true, and for an axis below the rank asked for there.
    // Until then view_ is zeroed and shape is null.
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
        // In the buffer protocol a null format stands for unsigned bytes, which is why the error
        // message in acquire prints 'B' for it.
        if (f == nullptr) {
            return false;
        }
        // One native or little-endian prefix is skipped, which on x86-64 means the same byte
        // order. A big-endian '>d' is left as it is and fails the test below, as do repeats and
        // structures such as '2d' or 'dd'.
        if (*f == '@' || *f == '=' || *f == '<') {
            ++f;
        }
        return f[0] == 'd' && f[1] == '\0';
    }

    Py_buffer view_{};
    bool held_ = false;
};

// Converts obj to a double and accepts it only when it is finite and above zero. On failure a
// Python error is set and out may already have been overwritten, so callers return at once.
[[nodiscard]] bool positive_finite(PyObject* obj, const char* name, double& out) noexcept
{
    out = PyFloat_AsDouble(obj);
    // -1.0 is both a legal value and the error signal of PyFloat_AsDouble, so the pending error
    // decides. A genuine -1.0 goes on to the range check and gives a ValueError, not a TypeError.
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a number, not %.100s", name, Py_TYPE(obj)->tp_name);
        return false;
    }
    // The isfinite test also turns away NaN, for which out <= 0.0 is false.
    if (!std::isfinite(out) || out <= 0.0) {
        PyErr_Format(PyExc_ValueError, "%s must be a positive finite number, got %R", name, obj);
        return false;
    }
    return true;
}

// An absent argument and None both mean every processor this process may run on. Any other value
// must be an integer of at least 1.
[[nodiscard]] bool thread_count(PyObject* obj, int& out) noexcept
{
    if (obj == nullptr || obj == Py_None) {
        out = available_cores();
        return true;
    }
    // bool is a subclass of int in Python, so without the second test True would be taken as one
    // thread.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "n_threads must be a positive integer or None, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    // This variant reports a value outside long long through overflow without raising, so a huge
    // integer gets the same ValueError as zero or a negative one.
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || v < 1) {
        PyErr_Format(PyExc_ValueError, "n_threads must be a positive integer or None, got %R", obj);
        return false;
    }
    // Clamping before the cast keeps the value within int: a request for 10000 threads becomes
    // 4096, without an error.
    out = v > 4096 ? 4096 : static_cast<int>(v);
    return true;
}

// Chooses the block code for one call. The processor's own choice is written first and stays when
// no target is named; a name replaces it, so that both routes can be run on one machine. This is
// an overload of the engine's block_target without arguments.
[[nodiscard]] bool block_target(PyObject* obj, BlockFn& out) noexcept
{
    out = block_function();
    if (obj == nullptr || obj == Py_None) {
        return true;
    }
    // name is null for anything that is not a str, and also for a str that cannot be encoded as
    // UTF-8. The latter leaves an error pending, which is cleared at the end so that both cases
    // report the same ValueError.
    const char* name = PyUnicode_Check(obj) ? PyUnicode_AsUTF8(obj) : nullptr;
    if (name != nullptr && std::strcmp(name, "baseline") == 0) {
        out = &baseline::process_block;
        return true;
    }
    if (name != nullptr && std::strcmp(name, "avx2") == 0) {
        // The request is refused here because running the AVX2 block code on a processor without
        // it would end the process with an illegal instruction.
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
    // obj is null when the keyword was left out and None when it was passed so; both succeed with
    // wanted false. Callers that need the array must therefore test wanted as well as the return
    // value.
    wanted = obj != nullptr && obj != Py_None;
    if (!wanted) {
        return true;
    }
    // A negative cols asks for a vector of rows entries; any other value, zero included, asks for
    // a matrix.
    const int rank = cols < 0 ? 1 : 2;
    if (!holder.acquire(obj, name, rank, true)) {
        return false;
    }
    // The writers step through the array by its strides with no bounds check, so the shape must
    // match exactly here.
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

// Strides are arbitrary byte counts, so p may not be aligned for a double. Copying the bytes is
// valid at any address.
inline void put(char* p, double v) noexcept { std::memcpy(p, &v, sizeof v); }

// The items: `data` (N, m, n), or a pair (x, y) of a design (N, n - 1) and targets (N, m).
// `weight` and `scale` (N,).  Fills `it` but for the model and sigma.
[[nodiscard]] bool read_items(PyObject* data_obj, PyObject* weight_obj, PyObject* scale_obj, Buffer& data,
                              Buffer& x, Buffer& y, Buffer& weight, Buffer& scale, Items& it) noexcept
{
    if (PyTuple_Check(data_obj)) {
        if (PyTuple_GET_SIZE(data_obj) != 2) {
            PyErr_Format(PyExc_ValueError, "data as a tuple must be (x, y), got %zd entries",
                         PyTuple_GET_SIZE(data_obj));
            return false;
        }
        if (!x.acquire(PyTuple_GET_ITEM(data_obj, 0), "x", 2, false) ||
            !y.acquire(PyTuple_GET_ITEM(data_obj, 1), "y", 2, false)) {
            return false;
        }
        // A single item count drives the reads of both arrays, so a shorter one would be read past
        // its end.
        if (x.extent(0) != y.extent(0)) {
            PyErr_Format(PyExc_ValueError, "x and y must have one row per item, got %zd and %zd", x.extent(0),
                         y.extent(0));
            return false;
        }
        it.n_items = x.extent(0);
        it.m = y.extent(1);
        // The target stands as the last column of each row, hence the extra one: x of shape (100,
        // 3) with y of shape (100, 2) gives m = 2, n = 4 and P = 8. A design without columns is
        // accepted and gives n = 1.
        it.n = x.extent(1) + 1;
        if (it.m < 1) {
            PyErr_Format(PyExc_ValueError, "y must have at least one column, got shape (%zd, %zd)", y.extent(0),
                         y.extent(1));
            return false;
        }
        it.x = x.data();
        it.sx0 = x.stride(0);
        it.sx1 = x.stride(1);
        it.y = y.data();
        it.sy0 = y.stride(0);
        it.sy1 = y.stride(1);
    }
    else {
        if (!data.acquire(data_obj, "data", 3, false)) {
            return false;
        }
        it.n_items = data.extent(0);
        it.m = data.extent(1);
        it.n = data.extent(2);
        // Zero items are allowed, but an item must have at least one entry: (0, 2, 3) passes and
        // (5, 0, 3) does not.
        if (it.m < 1 || it.n < 1) {
            PyErr_Format(PyExc_ValueError, "data must have at least one row and one column per item, got shape "
                                           "(%zd, %zd, %zd)", it.n_items, it.m, it.n);
            return false;
        }
        it.data = data.data();
        it.s0 = data.stride(0);
        it.s1 = data.stride(1);
        it.s2 = data.stride(2);
    }
    const Index N = it.n_items;
    if (!weight.acquire(weight_obj, "weight", 1, false) || !scale.acquire(scale_obj, "scale", 1, false)) {
        return false;
    }
    if (weight.extent(0) != N || scale.extent(0) != N) {
        // When both lengths are wrong, the message names weight.
        const bool w = weight.extent(0) != N;
        PyErr_Format(PyExc_ValueError, "%s must have one entry per item (%zd), got %zd", w ? "weight" : "scale", N,
                     w ? weight.extent(0) : scale.extent(0));
        return false;
    }
    it.weight = weight.data();
    it.sw = weight.stride(0);
    it.scale = scale.data();
    it.ss = scale.stride(0);
    return true;
}

// A vector of P entries (the model, the shift), copied contiguous into `out`.
[[nodiscard]] bool vector_of(PyObject* obj, const char* name, Index P, std::vector<double>& out) noexcept
{
    // b is released when this function returns, so the caller keeps only the copy and later
    // changes to the Python array cannot reach the pass.
    Buffer b;
    if (!b.acquire(obj, name, 1, false)) {
        return false;
    }
    if (b.extent(0) != P) {
        PyErr_Format(PyExc_ValueError, "%s must have m * n = %zd entries, got %zd", name, P, b.extent(0));
        return false;
    }
    // resize can throw, and an exception leaving this noexcept function would end the process, so
    // it is turned into a Python MemoryError.
    try {
        out.resize(static_cast<std::size_t>(P));
    }
    catch (...) {
        PyErr_NoMemory();
        return false;
    }
    for (Index p = 0; p < P; ++p) {
        std::memcpy(&out[static_cast<std::size_t>(p)], b.data() + p * b.stride(0), sizeof(double));
    }
    return true;
}

// The noise-scale sketch's grid (``_passes.Sketch``): a squared norm's bin is its top
// bits, the exponent and the first sketch_bits bits of the mantissa.
constexpr int sketch_bits = 6;
// 2048 is the number of values of the 11 exponent bits, and each is split in 64 by the mantissa
// bits: 2048 * 64 = 131072 bins. The sign bit has no bin, so a value must not be negative.
constexpr Py_ssize_t sketch_bins = Py_ssize_t{2048} << sketch_bits;

// Each item's squared norm (capped at 1e300: finite, so that its bits order like its value)
// counted into the sketch's bins, its weight and its weighted norm, in the items' order and
// by segments of sketch_segment items: each segment's bins summed from zero, then added to
// the totals (after the pass: the same sums whatever the threads, and the same as blocks
// cut at segment boundaries give, segment by segment).  False where the segment's bins
// cannot be had.
constexpr Index sketch_segment = Index{1} << 17;

[[nodiscard]] bool add_to_sketch(Buffer& norms, const Items& it, Buffer& weight, Buffer& weighted) noexcept
{
    // The trailing parentheses zero the sums and flags, which are read before they are first set;
    // touched needs none, as only entries already written are read. The nothrow form is used
    // because this runs in a noexcept function without the interpreter lock, where no Python error
    // may be set.
    std::unique_ptr<double[]> seg_w(new (std::nothrow) double[sketch_bins]());
    std::unique_ptr<double[]> seg_b(new (std::nothrow) double[sketch_bins]());
    // An item adds at most one entry to touched, so sketch_segment entries always suffice for one
    // segment.
    std::unique_ptr<Py_ssize_t[]> touched(new (std::nothrow) Py_ssize_t[sketch_segment]);
    std::unique_ptr<bool[]> seen(new (std::nothrow) bool[sketch_bins]());
    if (!seg_w || !seg_b || !touched || !seen) {
        return false;
    }
    char* nb = norms.data();
    const Py_ssize_t sn = norms.stride(0), sa = weight.stride(0), sb = weighted.stride(0);
    for (Index s0 = 0; s0 < it.n_items; s0 += sketch_segment) {
        // The last segment may be short: 300000 items are cut into [0, 131072), [131072, 262144)
        // and [262144, 300000).
        const Index s1 = s0 + sketch_segment < it.n_items ? s0 + sketch_segment : it.n_items;
        Py_ssize_t n_touched = 0;
        for (Index i = s0; i < s1; ++i) {
            double v, w;
            std::memcpy(&v, nb + i * sn, sizeof v);
            // Written so that NaN fails the comparison and becomes 1e300 too, like infinity. With
            // an infinite v, a zero weight would make w * v NaN and spoil the bin's sum. The
            // capped value is also stored back, so the caller's norms array shows it.
            v = v < 1e300 ? v : 1e300;
            put(nb + i * sn, v);
            std::memcpy(&w, it.weight + i * it.sw, sizeof w);
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            // The shift is 46, leaving the exponent followed by six mantissa bits. For v = 1.0 the
            // exponent field is 1023 and the bin is 1023 * 64 = 65472; 1.5 adds 32 and falls in
            // 65504; 2.0 opens bin 65536. Each bin thus spans 1/64 of the lower power of two.
            const auto bin = static_cast<Py_ssize_t>(bits >> (52 - sketch_bits));
            // Remembering the bins in use lets the merge below visit and reset only those, instead
            // of all 131072 after every segment.
            if (!seen[bin]) {
                seen[bin] = true;
                touched[n_touched++] = bin;
            }
            seg_w[bin] += w;
            seg_b[bin] += w * v;
        }
        for (Py_ssize_t t = 0; t < n_touched; ++t) {
            const Py_ssize_t bin = touched[t];
            char* pa = weight.data() + bin * sa;
            char* pb = weighted.data() + bin * sb;
            double a, b;
            std::memcpy(&a, pa, sizeof a);
            std::memcpy(&b, pb, sizeof b);
            // The segment is added to what the caller's arrays already hold, which are not cleared
            // here. Successive calls therefore accumulate, and a fresh sketch must start from
            // zeroed arrays.
            put(pa, a + seg_w[bin]);
            put(pb, b + seg_b[bin]);
            // The sums and the flag must go back to zero before the next segment, or this
            // segment's share would be counted again.
            seg_w[bin] = 0.0;
            seg_b[bin] = 0.0;
            seen[bin] = false;
        }
    }
    return true;
}

// A pass planned and run without the interpreter lock; false (with no Python error set)
// when some divisor was zero.  Not noexcept, as `sums` is not: a daemon thread's forced
// unwind at finalisation passes through here.
[[nodiscard]] bool run_unlocked(Job& job, int n_threads, BlockFn block, std::vector<double>& result,
                                bool& no_memory)
{
    // The layout depends on what is wanted, so job.want must be complete by now. It must also
    // precede plan_pass, which is given the finished job.
    job.layout = layout_for(job.items.m, job.items.n, job.want);
    if (job.companion != nullptr) {
        // The companion's partial is placed right behind this job's own: with an own size of 100
        // it begins at offset 100 and the size grows by the companion's. The companion's layout
        // must already be set by the caller, since its size is read here.
        job.companion_at = job.layout.size;
        job.layout.size += job.companion->layout.size;
    }
    const PassPlan plan = plan_pass(job, n_threads);
    std::vector<double> workers, tasks;
    no_memory = false;
    try {
        // All memory is reserved before the lock is given up, as run_pass allocates nothing for
        // its sums and cannot report a lack of memory.
        workers.resize(static_cast<std::size_t>(plan.workers * plan.scratch_doubles));
        tasks.resize(static_cast<std::size_t>(plan.task_doubles));
        result.resize(static_cast<std::size_t>(job.layout.size));
    }
    catch (...) {
        // false is also what a zero divisor returns, so this flag is what lets the caller tell the
        // two apart.
        no_memory = true;
        return false;
    }
    bool ok;
    // Set before the lock is released and cleared only once it is held again. If the thread is
    // ended while waiting for the lock, the flag is still true when the Buffer destructors run,
    // and they leave their views alone.
    without_interpreter = true;
    Py_BEGIN_ALLOW_THREADS
    ok = run_pass(job, plan, block, workers.data(), tasks.data(), result.data());
    Py_END_ALLOW_THREADS
    without_interpreter = false;
    return ok;
}


// The full symmetric matrix from the upper triangle of a partial.
void write_symmetric(const Buffer& out, const double* upper, Index P, Index ld) noexcept
{
    // Only entries with k <= l are read, since the lower ones are not formed. With ld = 4, entry
    // (0, 2) is read from upper[2] and written to both (0, 2) and (2, 0), so the output is
    // symmetric to the last bit.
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
    // The names, the format string and the address list below must keep the same order and length.
    // What follows the $ can be given by keyword only.
    static const char* kwlist[] = {"sigma", "model", "data", "weight", "scale", "lambda_b", "gradient",
                                   "magnitude", "hessian", "meat", "relative", "norms", "residuals", "fitted",
                                   "shift", "baseline", "baseline_sums", "sketch_weight", "sketch_weighted",
                                   "normal", "psi", "n_threads", "target", nullptr};
    PyObject *sigma_obj, *model_obj, *data_obj, *weight_obj, *scale_obj;
    // The parser leaves the variable of an omitted keyword untouched, so these must start as null.
    // The references are borrowed from the arguments and are never released here.
    PyObject *lambda_obj = nullptr, *gradient_obj = nullptr, *magnitude_obj = nullptr;
    PyObject *hessian_obj = nullptr, *meat_obj = nullptr, *relative_obj = nullptr, *norms_obj = nullptr;
    PyObject *residuals_obj = nullptr, *fitted_obj = nullptr, *shift_obj = nullptr;
    PyObject *baseline_obj = nullptr, *baseline_sums_obj = nullptr;
    PyObject *sketch_w_obj = nullptr, *sketch_wv_obj = nullptr, *normal_obj = nullptr, *psi_obj = nullptr;
    PyObject *threads_obj = nullptr, *target_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOO|$OOOOOOOOOOOOOOOOOO:sums", const_cast<char**>(kwlist),
                                     &sigma_obj, &model_obj, &data_obj, &weight_obj, &scale_obj, &lambda_obj,
                                     &gradient_obj, &magnitude_obj, &hessian_obj, &meat_obj, &relative_obj,
                                     &norms_obj, &residuals_obj, &fitted_obj, &shift_obj, &baseline_obj,
                                     &baseline_sums_obj, &sketch_w_obj, &sketch_wv_obj, &normal_obj, &psi_obj,
                                     &threads_obj, &target_obj)) {
        return nullptr;
    }
    Job job;
    if (!positive_finite(sigma_obj, "sigma", job.items.sigma)) {
        return nullptr;
    }
    // Only leaving the keyword out keeps the default of 1.0; unlike the outputs, lambda_b does not
    // accept None, which fails the conversion with a TypeError.
    if (lambda_obj != nullptr) {
        job.want.lambda_b = PyFloat_AsDouble(lambda_obj);
        if (job.want.lambda_b == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "lambda_b must be a number, not %.100s", Py_TYPE(lambda_obj)->tp_name);
            return nullptr;
        }
        // The condition is stated as a negated range so that NaN, for which both comparisons are
        // false, is rejected as well.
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

    // job.items keeps raw pointers into these buffers, so they are declared at this level and live
    // until the function returns, after the pass and the sketch.
    Buffer data, x, y, weight, scale;
    Items& it = job.items;
    if (!read_items(data_obj, weight_obj, scale_obj, data, x, y, weight, scale, it)) {
        return nullptr;
    }
    const Index P = it.m * it.n, N = it.n_items;
    std::vector<double> model_copy, shift_copy, result;
    if (!vector_of(model_obj, "model", P, model_copy)) {
        return nullptr;
    }
    // The vector's storage is now shared with the job, so model_copy must not be resized from here
    // on.
    it.model = model_copy.data();
    if (shift_obj != nullptr && shift_obj != Py_None) {
        if (!vector_of(shift_obj, "shift", P, shift_copy)) {
            return nullptr;
        }
        it.shift = shift_copy.data();
    }
    Buffer gradient, magnitude, hessian, meat, relative, norms, residuals, fitted;
    bool want_relative = false, want_norms = false, want_residuals = false, want_fitted = false;
    // Passing an array is what switches a sum on: output sets the matching want flag, and
    // layout_for later makes room for it. The per-item outputs use local flags, because the pass
    // learns of them through non-null pointers instead.
    if (!output(gradient_obj, "gradient", gradient, P, -1, job.want.gradient) ||
        !output(magnitude_obj, "magnitude", magnitude, P, -1, job.want.magnitude) ||
        !output(hessian_obj, "hessian", hessian, P, P, job.want.hessian) ||
        !output(meat_obj, "meat", meat, P, P, job.want.meat) ||
        !output(relative_obj, "relative", relative, N, -1, want_relative) ||
        !output(norms_obj, "norms", norms, N, -1, want_norms) ||
        !output(residuals_obj, "residuals", residuals, N, it.m, want_residuals) ||
        !output(fitted_obj, "fitted", fitted, N, it.m, want_fitted)) {
        return nullptr;
    }
    Buffer normal, psi;
    if (!output(normal_obj, "normal", normal, P, P, job.want.normal) ||
        !output(psi_obj, "psi", psi, 5, -1, job.want.psi)) {
        return nullptr;
    }
    Buffer sketch_w, sketch_wv;
    bool want_sketch = false, want_sketch_wv = false;
    if (!output(sketch_w_obj, "sketch_weight", sketch_w, sketch_bins, -1, want_sketch) ||
        !output(sketch_wv_obj, "sketch_weighted", sketch_wv, sketch_bins, -1, want_sketch_wv)) {
        return nullptr;
    }
    // The sketch is built from the norms the pass writes, so it cannot be had without them.
    if (want_sketch != want_sketch_wv || (want_sketch && !want_norms)) {
        PyErr_SetString(PyExc_TypeError, "sketch_weight and sketch_weighted go together, with norms");
        return nullptr;
    }
    // Per-item results are written by the pass straight into the caller's arrays. The sums go to
    // result first and are copied out only after the pass has succeeded.
    if (want_relative) {
        job.outputs.relative = relative.data();
        job.outputs.sr = relative.stride(0);
    }
    if (want_norms) {
        job.outputs.norms = norms.data();
        job.outputs.sn = norms.stride(0);
    }
    if (want_residuals) {
        job.outputs.residuals = residuals.data();
        job.outputs.sres0 = residuals.stride(0);
        job.outputs.sres1 = residuals.stride(1);
    }
    if (want_fitted) {
        job.outputs.fitted = fitted.data();
        job.outputs.sfit0 = fitted.stride(0);
        job.outputs.sfit1 = fitted.stride(1);
    }
    // The targets alone beside the items: row j's observation, less its shift.
    Job side;
    std::vector<double> side_model, side_shift;
    Buffer side_out;
    const bool riding = baseline_obj != nullptr && baseline_obj != Py_None;
    if (riding) {
        bool wanted = false;
        // baseline_sums holds the objective, then m gradient entries, then the m x m Hessian row
        // by row: 1 + 2 + 4 = 7 entries for m = 2.
        if (!vector_of(baseline_obj, "baseline", it.m, side_model) ||
            !output(baseline_sums_obj, "baseline_sums", side_out, 1 + it.m + it.m * it.m, -1, wanted)) {
            return nullptr;
        }
        // output accepts a missing array, but here the sums would have nowhere to go.
        if (!wanted) {
            PyErr_SetString(PyExc_TypeError, "baseline needs baseline_sums, a writable float64 array");
            return nullptr;
        }
        // The copy carries over sigma, weight, scale and all strides. Setting n to 1 leaves one
        // entry per row, which for a pair (x, y) is already y_ij.
        side.items = it;
        side.items.n = 1;
        if (it.x == nullptr) {
            // In the native layout the target is the last column, so the start moves n - 1 columns
            // on. The item and row strides stay as they are, and the data is not copied.
            side.items.data = it.data + (it.n - 1) * it.s2;
        }
        side.items.model = side_model.data();
        // The copied shift has P entries laid out for n columns, while the companion needs m, so
        // it is dropped and rebuilt from the target column.
        side.items.shift = nullptr;
        if (it.shift != nullptr) {
            try {
                side_shift.resize(static_cast<std::size_t>(it.m));
            }
            catch (...) {
                return PyErr_NoMemory();
            }
            for (Index j = 0; j < it.m; ++j) {
                // For m = 2 and n = 3 this picks entries 2 and 5 of the shift, the last of each
                // row.
                side_shift[static_cast<std::size_t>(j)] = it.shift[j * it.n + it.n - 1];
            }
            side.items.shift = side_shift.data();
        }
        // lambda_b is not taken over, so the companion's Hessian uses the default of 1.0 whatever
        // the caller passed for the main one.
        side.want.gradient = side.want.hessian = true;
        // Must come before run_unlocked, which reads this size to place the companion's partial.
        // side itself has to outlive the pass, since job holds only a pointer to it.
        side.layout = layout_for(it.m, 1, side.want);
        job.companion = &side;
    }
    bool no_memory = false;
    if (!run_unlocked(job, n_threads, block, result, no_memory)) {
        if (no_memory) {
            return PyErr_NoMemory();
        }
        PyErr_SetString(PyExc_ZeroDivisionError,
                        "scale: (sigma * scale[i])^2 is zero for some item; sigma and every scale must be "
                        "positive, and their product not so small that its square underflows");
        return nullptr;
    }
    // Runs after the pass because it reads the norms written there, and on this thread alone, so
    // that the items are added in their order.
    if (want_sketch) {
        bool counted;
        Py_BEGIN_ALLOW_THREADS
        counted = add_to_sketch(norms, it, sketch_w, sketch_wv);
        Py_END_ALLOW_THREADS
        if (!counted) {
            return PyErr_NoMemory();
        }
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
    if (job.want.normal) {
        write_symmetric(normal, result.data() + lay.normal, P, lay.ld);
    }
    if (job.want.psi) {
        for (Index k = 0; k < 5; ++k) {
            put(psi.data() + k * psi.stride(0), result[static_cast<std::size_t>(lay.psi + k)]);
        }
    }
    if (riding) {
        // The offsets in side.layout count from the start of the companion's partial, so r is
        // moved there first. r[0] is then its objective.
        const double* r = result.data() + job.companion_at;
        const Layout& sl = side.layout;
        const Index m = it.m;
        put(side_out.data(), r[0]);
        for (Index j = 0; j < m; ++j) {
            put(side_out.data() + (1 + j) * side_out.stride(0), r[sl.gradient + j]);
        }
        for (Index j = 0; j < m; ++j) {
            for (Index k = 0; k < m; ++k) {
                // Only the upper triangle exists, so an entry below the diagonal is read from its
                // mirror. For m = 2, entry (1, 0) lands in slot 5 of the output and comes from row
                // 0, column 1.
                const double v = j <= k ? r[sl.hessian + j * sl.ld + k] : r[sl.hessian + k * sl.ld + j];
                put(side_out.data() + (1 + m + j * m + k) * side_out.stride(0), v);
            }
        }
    }
    return PyFloat_FromDouble(result[0]);
}

// The first pass's facts; see the method table's text.
PyObject* facts(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* kwlist[] = {"data", "weight", "scale", "out", "limit", "pivot", "shifted", "n_threads",
                                   "target", nullptr};
    PyObject *data_obj, *weight_obj, *scale_obj, *out_obj, *limit_obj = nullptr;
    PyObject *pivot_obj = nullptr, *threads_obj = nullptr, *target_obj = nullptr;
    // The p format stores a C int, so this cannot be a bool.
    int shifted = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|$OOpOO:facts", const_cast<char**>(kwlist), &data_obj,
                                     &weight_obj, &scale_obj, &out_obj, &limit_obj, &pivot_obj, &shifted,
                                     &threads_obj, &target_obj)) {
        return nullptr;
    }
    Job job;
    job.want.facts = true;
    job.want.facts_shifted = shifted != 0;
    // limit stands among the optional arguments because keyword-only ones follow the | in the
    // format, so its presence has to be checked by hand.
    if (limit_obj == nullptr) {
        PyErr_SetString(PyExc_TypeError, "facts() needs the keyword argument limit");
        return nullptr;
    }
    if (!positive_finite(limit_obj, "limit", job.want.limit)) {
        return nullptr;
    }
    int n_threads = 1;
    BlockFn block = nullptr;
    if (!thread_count(threads_obj, n_threads) || !block_target(target_obj, block)) {
        return nullptr;
    }
    Buffer data, x, y, weight, scale;
    Items& it = job.items;
    if (!read_items(data_obj, weight_obj, scale_obj, data, x, y, weight, scale, it)) {
        return nullptr;
    }
    const Index P = it.m * it.n;
    std::vector<double> pivot_copy, result;
    if (pivot_obj != nullptr && pivot_obj != Py_None) {
        if (!vector_of(pivot_obj, "pivot", P, pivot_copy)) {
            return nullptr;
        }
        // The pivot travels in the shift field. facts_shifted decides whether it is only the
        // centre of the moments or is subtracted for all facts.
        it.shift = pivot_copy.data();
    }
    Buffer out;
    bool wanted = false;
    // For m = 2 and n = 3, P is 6 and out needs 5 + 18 + 4 = 27 entries.
    if (!output(out_obj, "out", out, 5 + 3 * P + 2 * it.m, -1, wanted)) {
        return nullptr;
    }
    if (!wanted) {
        PyErr_SetString(PyExc_TypeError, "out must be a writable float64 array");
        return nullptr;
    }
    bool no_memory = false;
    // Only a lack of memory is an error here. A false return for a zero divisor is let pass and
    // the facts are still written, unlike in sums.
    if (!run_unlocked(job, n_threads, block, result, no_memory) && no_memory) {
        return PyErr_NoMemory();
    }
    const Layout& lay = job.layout;
    const double* sums = result.data() + lay.facts;
    const double* most = result.data() + lay.maxima;
    // k counts entries of out, and the stride turns it into bytes, so out need not be contiguous.
    auto at = [&](Index k, double v) { put(out.data() + k * out.stride(0), v); };
    at(0, sums[0]);
    at(1, sums[1]);
    at(2, sums[2]);
    at(3, most[0]);
    // The blocks merge by the largest value, so the first bad item is held as its distance from
    // the end, which makes the earliest one win. With 10 items and item 3 bad first, most[1] is 7
    // and 10 - 7 gives 3 back.
    at(4, most[1] > 0.0 ? static_cast<double>(it.n_items) - most[1] : -1.0);
    // The per-entry magnitudes start at 2 in the maxima, after reach and the bad-item mark. The
    // two moment runs start at 3 in the sums, after the count and the two totals.
    for (Index p = 0; p < P; ++p) {
        at(5 + p, most[2 + p]);
        at(5 + P + p, sums[3 + p]);
        at(5 + 2 * P + p, sums[3 + P + p]);
    }
    // The m highest values and the m lowest lie side by side in the maxima, so one loop of 2m
    // copies both.
    for (Index j = 0; j < 2 * it.m; ++j) {
        at(5 + 3 * P + j, most[2 + P + j]);
    }
    Py_RETURN_NONE;
}

PyObject* cores(PyObject*, PyObject*) noexcept { return PyLong_FromLong(available_cores()); }

// The functions with keywords take three arguments, so their flags must include METH_KEYWORDS. The
// step through void (*)() only lets the pointer be stored in the table's two-argument type without
// a compiler warning.
PyMethodDef methods[] = {
    {"sums", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sums)), METH_VARARGS | METH_KEYWORDS,
     "sums(sigma, model, data, weight, scale, *, lambda_b=1.0, gradient=None, magnitude=None, hessian=None,\n"
     "     meat=None, relative=None, norms=None, residuals=None, fitted=None, shift=None, n_threads=None,\n"
     "     target=None)\n--\n\n"
     "One pass over the items; returns the objective sum_i weight_i * rho_i.  Each output given is\n"
     "overwritten: gradient (P,), magnitude (P,) = sum_i |g_i|, hessian (P, P) = A + lambda_b * B,\n"
     "meat (P, P) = sum_i g_i g_i^T, relative (N,) = 1 / sqrt(1 + rsqr_i / (sigma * scale_i)^2),\n"
     "norms (N,) = rsqr_i / scale_i^2, residuals (N, m) observed minus fitted, fitted (N, m).\n"
     "data is (N, m, n), or a pair (x, y) of a design (N, n - 1) and targets (N, m); shift (P,)\n"
     "is subtracted from every item's entries as they are read (the fitted values are in the\n"
     "unshifted units of the observations).  With baseline (m,), the same read also sums the\n"
     "objective, gradient and Hessian of the targets alone (items of one column: row j's\n"
     "observation less its shift) at that model into baseline_sums (1 + m + m * m,).  With\n"
     "sketch_weight and sketch_weighted (2048 * 64,) and norms, each item's norm (capped at 1e300)\n"
     "is added to its bin of the noise-scale sketch, weight and weight * norm, in the items' order.\n"
     "normal (P, P) = sum_i w_i J_i^T J_i / (sigma * scale_i)^2; psi (5,) = the score's moments of\n"
     "CovarianceSums.psi (items of positive weight, sum w, sum w a, sum w b, sum w b^2).\n"
     "The same bits for any n_threads (default: the cores this process may use) and target."},
    {"facts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&facts)), METH_VARARGS | METH_KEYWORDS,
     "facts(data, weight, scale, out, *, limit, pivot=None, shifted=False, n_threads=None, target=None)\n--\n\n"
     "The first pass over the items, into out (5 + 3 P + 2 m,): [items of positive weight, total weight,\n"
     "sum c, reach, first bad item (-1: none), top (P), sum c (v - pivot) (P), sum c (v - pivot)^2 (P),\n"
     "max y_ij (m), max -y_ij (m) over items of positive weight],\n"
     "c = weight / scale^2 (0 where the weight is not positive), reach = max |y_i| / scale_i over\n"
     "items of positive weight, a bad item one holding a value beyond limit in magnitude or not a\n"
     "number, top the largest magnitude of each entry.  With shifted, every fact is of the items less\n"
     "the pivot (the moments then about zero).  The same bits for any n_threads."},
    {"available_cores", &cores, METH_NOARGS, "The number of processors this process may run on."},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 says that the module keeps its state in globals, such as the thread pool, and so
// does not support separate state per interpreter.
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
    // Each step runs only if the ones before it succeeded, and each failure has set its own error,
    // so a single release of m covers them all. TARGET comes from the block_target overload
    // without arguments.
    if (PyModule_AddIntConstant(m, "BLOCK_ITEMS", block_items) != 0 ||
        PyModule_AddIntConstant(m, "TREE_FANOUT", tree_fanout) != 0 ||
        PyModule_AddIntConstant(m, "SKETCH_BINS", static_cast<long>(sketch_bins)) != 0 ||
        PyModule_AddIntConstant(m, "SKETCH_SEGMENT", static_cast<long>(sketch_segment)) != 0 ||
        PyModule_AddStringConstant(m, "TARGET", block_target()) != 0 || !add_tsqr(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    // The pool's threads touch no Python object, so they may be joined after finalisation.
    static const bool at_exit = Py_AtExit(&stop_pool) == 0;
    // at_exit is static, so the exit handler is registered once per process even if this function
    // runs again. Without both handlers the import fails, and the new module is released first.
    if (!start_pool() || !at_exit) {
        PyErr_SetString(PyExc_ImportError, "vantrel._engine: cannot register the thread pool's fork and exit handlers");
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
