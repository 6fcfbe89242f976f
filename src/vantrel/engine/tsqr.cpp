// The design's factor and the sums in a basis of it.
//
// design_factor: per row j of the items, the R factor of the weighted design whose rows
// are sqrt(w_i) / scale_i * [x_ij, 1] (the target's column stands for the intercept's):
// a tall-skinny QR, Householder within leaf blocks of leaf_items items, the leaves'
// factors merged pairwise in a fixed tree.  basis_sums: the objective's gradient, its
// Hessian (A + lambda_b * B) and the sandwich's middle in the parameters theta of
// beta_j = T_j theta_j, from each item's own z_ij T_j, so that an ill-conditioned design
// loses no digits to the squared condition number of the raw sums.
//
// Items of weight zero are skipped: they are absent from every sum.  The leaves and the
// tree depend only on the number of items, so the bits depend on nothing else.

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace vantrel::engine {
namespace {

using Index = std::ptrdiff_t;

constexpr Index leaf_items = 256;

class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View()
    {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    [[nodiscard]] bool acquire(PyObject* obj, const char* name, int rank, bool writable) noexcept
    {
        const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) {
            return false;
        }
        held_ = true;
        const char* f = view_.format != nullptr ? view_.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') {
            ++f;
        }
        if (view_.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || f[0] != 'd' || f[1] != '\0' ||
            view_.ndim != rank || view_.suboffsets != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s must be a strided float64 array of %d dimension%s", name, rank,
                         rank == 1 ? "" : "s");
            return false;
        }
        return true;
    }

    [[nodiscard]] Index extent(int axis) const noexcept { return view_.shape[axis]; }
    [[nodiscard]] Index stride(int axis) const noexcept { return view_.strides[axis]; }
    [[nodiscard]] const char* base() const noexcept { return static_cast<const char*>(view_.buf); }
    [[nodiscard]] double at(Index i, Index j = 0, Index k = 0) const noexcept
    {
        double v;
        std::memcpy(&v, ptr(i, j, k), sizeof v);
        return v;
    }
    void put(double v, Index i, Index j = 0, Index k = 0) const noexcept { std::memcpy(ptr(i, j, k), &v, sizeof v); }

private:
    [[nodiscard]] char* ptr(Index i, Index j, Index k) const noexcept
    {
        char* p = static_cast<char*>(view_.buf) + i * view_.strides[0];
        if (view_.ndim > 1) {
            p += j * view_.strides[1];
        }
        if (view_.ndim > 2) {
            p += k * view_.strides[2];
        }
        return p;
    }

    Py_buffer view_{};
    bool held_ = false;
};

// The items, read through their strides (bytes) directly in the loops.
struct Items {
    const char* data = nullptr;
    const char* weight = nullptr;
    const char* scale = nullptr;
    Index N = 0, m = 0, n = 0;
    Index s0 = 0, s1 = 0, s2 = 0, sw = 0, ss = 0;

    [[nodiscard]] static double load(const char* p) noexcept
    {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[nodiscard]] double x(Index i, Index j, Index k) const noexcept { return load(data + i * s0 + j * s1 + k * s2); }
    [[nodiscard]] double w(Index i) const noexcept { return load(weight + i * sw); }
    [[nodiscard]] double s(Index i) const noexcept { return load(scale + i * ss); }
};

// The leaves of [0, N) and the fixed pairwise tree over them: level by level, neighbours
// (2k, 2k + 1) merged, an odd last one carried up.  The leaves are shared round-robin by
// up to n_threads threads (the calling one among them); each leaf's sums and the tree
// depend on N alone, so any thread count gives the same bits.  Returns false where memory
// ran out (in any thread).
template <class Leaf, class Merge>
[[nodiscard]] bool fixed_tree(Index N, int n_threads, std::vector<std::vector<double>>& parts, Leaf leaf,
                              Merge merge)
{
    const Index leaves = std::max<Index>(1, (N + leaf_items - 1) / leaf_items);
    parts.assign(static_cast<std::size_t>(leaves), {});
    const Index workers = std::max<Index>(1, std::min<Index>(n_threads, leaves / 4));
    std::vector<char> failed(static_cast<std::size_t>(workers), 0);
    auto share = [&](Index t) noexcept {
        try {
            for (Index b = t; b < leaves; b += workers) {
                leaf(b * leaf_items, std::min(N, (b + 1) * leaf_items), parts[static_cast<std::size_t>(b)]);
            }
        }
        catch (...) {
            failed[static_cast<std::size_t>(t)] = 1;
        }
    };
    std::vector<std::thread> helpers;
    for (Index t = 1; t < workers; ++t) {
        try {
            helpers.emplace_back(share, t);
        }
        catch (...) {
            share(t);  // a thread that cannot start: its share is done here
        }
    }
    share(0);
    for (auto& h : helpers) {
        h.join();
    }
    for (const char f : failed) {
        if (f != 0) {
            return false;
        }
    }
    for (Index width = leaves; width > 1; width = (width + 1) / 2) {
        for (Index k = 0; 2 * k < width; ++k) {
            auto& into = parts[static_cast<std::size_t>(k)];
            if (2 * k + 1 < width) {
                into = merge(parts[static_cast<std::size_t>(2 * k)], parts[static_cast<std::size_t>(2 * k + 1)]);
            }
            else {
                into = std::move(parts[static_cast<std::size_t>(2 * k)]);
            }
        }
    }
    return true;
}

// Householder QR of the rows x cols matrix a (row-major, rows >= 0) in place; returns the
// cols x cols factor R with a non-negative diagonal.  Column norms are scaled by their
// largest entry, so that no square overflows.
std::vector<double> householder_r(std::vector<double>& a, Index rows, Index cols)
{
    std::vector<double> r(static_cast<std::size_t>(cols * cols), 0.0);
    auto A = [&](Index i, Index j) -> double& { return a[static_cast<std::size_t>(i * cols + j)]; };
    for (Index k = 0; k < cols && k < rows; ++k) {
        double top = 0.0;
        for (Index i = k; i < rows; ++i) {
            top = std::max(top, std::fabs(A(i, k)));
        }
        if (!(top > 0.0) || !std::isfinite(top)) {
            continue;
        }
        double ss = 0.0;
        for (Index i = k; i < rows; ++i) {
            const double v = A(i, k) / top;
            ss += v * v;
        }
        const double norm = top * std::sqrt(ss);
        const double alpha = A(k, k) > 0.0 ? -norm : norm;
        // v = x - alpha e_k, H = I - 2 v v^T / (v^T v), v^T v = 2 norm (norm + |x_k|)
        const double vk = A(k, k) - alpha;
        const double vtv_half = norm * (norm + std::fabs(A(k, k)));
        A(k, k) = vk;
        for (Index j = k + 1; j < cols; ++j) {
            double dot = 0.0;
            for (Index i = k; i < rows; ++i) {
                dot += A(i, k) * A(i, j);
            }
            const double f = dot / vtv_half;
            for (Index i = k; i < rows; ++i) {
                A(i, j) -= f * A(i, k);
            }
        }
        A(k, k) = alpha;
        for (Index i = k + 1; i < rows; ++i) {
            A(i, k) = 0.0;
        }
    }
    for (Index k = 0; k < cols && k < rows; ++k) {
        const double sign = A(k, k) < 0.0 ? -1.0 : 1.0;
        for (Index j = k; j < cols; ++j) {
            r[static_cast<std::size_t>(k * cols + j)] = sign * A(k, j);
        }
    }
    return r;
}

// The factors of one leaf: m blocks of n x n, one per row of the items.
void factor_leaf(const Items& it, Index first, Index last, std::vector<double>& out)
{
    const Index m = it.m, n = it.n;
    out.assign(static_cast<std::size_t>(m * n * n), 0.0);
    std::vector<double> a;
    for (Index j = 0; j < m; ++j) {
        a.clear();
        for (Index i = first; i < last; ++i) {
            const double w = it.w(i);
            if (w == 0.0) {
                continue;
            }
            const double c = std::sqrt(w) / it.s(i);
            for (Index k = 0; k + 1 < n; ++k) {
                a.push_back(c * it.x(i, j, k));
            }
            a.push_back(c);
        }
        const Index rows = static_cast<Index>(a.size()) / n;
        const std::vector<double> r = householder_r(a, rows, n);
        std::copy(r.begin(), r.end(), out.begin() + j * n * n);
    }
}

std::vector<double> merge_factors(const std::vector<double>& x, const std::vector<double>& y, Index m, Index n)
{
    std::vector<double> out(static_cast<std::size_t>(m * n * n));
    std::vector<double> a(static_cast<std::size_t>(2 * n * n));
    for (Index j = 0; j < m; ++j) {
        std::copy(x.begin() + j * n * n, x.begin() + (j + 1) * n * n, a.begin());
        std::copy(y.begin() + j * n * n, y.begin() + (j + 1) * n * n, a.begin() + n * n);
        const std::vector<double> r = householder_r(a, 2 * n, n);
        std::copy(r.begin(), r.end(), out.begin() + j * n * n);
    }
    return out;
}

[[nodiscard]] bool item_arrays(PyObject* data_obj, PyObject* weight_obj, PyObject* scale_obj, View& data,
                               View& weight, View& scale, Items& it) noexcept
{
    if (!data.acquire(data_obj, "data", 3, false) || !weight.acquire(weight_obj, "weight", 1, false) ||
        !scale.acquire(scale_obj, "scale", 1, false)) {
        return false;
    }
    it = Items{data.base(),      weight.base(),    scale.base(),     data.extent(0),  data.extent(1),
               data.extent(2),   data.stride(0),   data.stride(1),   data.stride(2),  weight.stride(0),
               scale.stride(0)};
    if (it.m < 1 || it.n < 1 || weight.extent(0) != it.N || scale.extent(0) != it.N) {
        PyErr_SetString(PyExc_ValueError, "data must be (N, m, n) with m, n >= 1, weight and scale (N,)");
        return false;
    }
    return true;
}

PyObject* design_factor(PyObject*, PyObject* args, PyObject* kwds) noexcept
{
    static const char* kwlist[] = {"data", "weight", "scale", "out", "n_threads", nullptr};
    PyObject *data_obj, *weight_obj, *scale_obj, *out_obj;
    int n_threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|$i:design_factor", const_cast<char**>(kwlist), &data_obj,
                                     &weight_obj, &scale_obj, &out_obj, &n_threads)) {
        return nullptr;
    }
    View data, weight, scale, out;
    Items it;
    if (!item_arrays(data_obj, weight_obj, scale_obj, data, weight, scale, it) ||
        !out.acquire(out_obj, "out", 3, true)) {
        return nullptr;
    }
    if (out.extent(0) != it.m || out.extent(1) != it.n || out.extent(2) != it.n) {
        PyErr_SetString(PyExc_ValueError, "out must be (m, n, n)");
        return nullptr;
    }
    std::vector<std::vector<double>> parts;
    bool ok = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        ok = fixed_tree(
            it.N, n_threads, parts, [&](Index a, Index b, std::vector<double>& o) { factor_leaf(it, a, b, o); },
            [&](const std::vector<double>& x, const std::vector<double>& y) {
                return merge_factors(x, y, it.m, it.n);
            });
    }
    catch (...) {
        ok = false;
    }
    Py_END_ALLOW_THREADS
    if (!ok) {
        return PyErr_NoMemory();
    }
    const std::vector<double>& r = parts[0];
    for (Index j = 0; j < it.m; ++j) {
        for (Index k = 0; k < it.n; ++k) {
            for (Index l = 0; l < it.n; ++l) {
                out.put(r[static_cast<std::size_t>((j * it.n + k) * it.n + l)], j, k, l);
            }
        }
    }
    Py_RETURN_NONE;
}

// One partial of basis_sums: [objective, non-finite count, gradient (P), magnitude (P),
// hessian (P x P), meat (P x P)].
struct SumsJob {
    Items it;
    const double* model = nullptr;  // P, beta
    const double* basis = nullptr;  // m x n x n
    double sigma = 1.0, lambda_b = 1.0;
    bool meat = false;
    bool normal = false;  // sum_i w_i / (sigma scale_i)^2 q_ij q_ij^T per row: the normal matrix
};

void sums_leaf(const SumsJob& job, Index first, Index last, std::vector<double>& out)
{
    const Items& it = job.it;
    const Index m = it.m, n = it.n, P = m * n;
    const Index g0 = 4, s0 = g0 + P, h0 = s0 + P, t0 = h0 + P * P, n0 = t0 + P * P;
    out.assign(static_cast<std::size_t>(n0 + (job.normal ? P * P : 0)), 0.0);
    std::vector<double> scratch(static_cast<std::size_t>(2 * P + m + n));
    // raw pointers, hoisted: the sums stay where the compiler can see them
    double* const acc = out.data();
    double* const q = scratch.data();
    double* const G = q + P;
    double* const r = G + P;
    double* const z = r + m;
    const double* const model = job.model;
    for (Index i = first; i < last; ++i) {
        const double w = it.w(i);
        if (w == 0.0) {
            continue;
        }
        const double ss = job.sigma * it.s(i);
        const double inv_var = 1.0 / (ss * ss);
        double rsq = 0.0, reach = 0.0, spread = 0.0;
        for (Index j = 0; j < m; ++j) {
            // r = x . a + b - y (fitted less observed), as the native core's
            const double* a = model + j * n;
            const double y = it.x(i, j, n - 1);
            double fitted = a[n - 1];
            double size = std::fabs(fitted) + std::fabs(y);
            for (Index k = 0; k + 1 < n; ++k) {
                z[k] = it.x(i, j, k);
                fitted += z[k] * a[k];
                size += std::fabs(z[k] * a[k]);
            }
            z[n - 1] = 1.0;
            const double rj = fitted - y;
            r[j] = rj;
            reach += std::fabs(rj) * size;
            spread += size * size;
            rsq += rj * rj;
            const double* T = job.basis + j * n * n;
            double* qj = q + j * n;
            for (Index l = 0; l < n; ++l) {
                qj[l] = 0.0;
            }
            for (Index k = 0; k < n; ++k) {
                const double zk = z[k];
                const double* Tk = T + k * n;
                for (Index l = 0; l < n; ++l) {
                    qj[l] += zk * Tk[l];
                }
            }
        }
        const double u2 = rsq * inv_var;
        const double s = std::sqrt(1.0 + u2);
        const double term = w * (u2 / (1.0 + s));
        const double rhop = inv_var / s;
        acc[0] += term;
        // the objective's sensitivity to the rounding of the fitted values
        acc[2] += w * rhop * reach;
        acc[3] += w * spread * inv_var;
        const double wr = w * rhop;
        for (Index j = 0; j < m; ++j) {
            for (Index l = 0; l < n; ++l) {
                const Index p = j * n + l;
                G[p] = r[j] * q[p];
                const double g = wr * G[p];
                acc[g0 + p] += g;
                acc[s0 + p] += std::fabs(g);
            }
        }
        if (m == 1) {
            // rhop - lambda_b inv_var^2 r^2 / s^3 = inv_var (1 + (1 - lambda_b) u^2) / s^3: no cancellation
            const double c = w * inv_var * (1.0 + (1.0 - job.lambda_b) * u2) / (s * s * s);
            for (Index k = 0; k < n; ++k) {
                const double cq = c * q[k];
                double* row = acc + h0 + k * P;
                for (Index l = k; l < n; ++l) {
                    row[l] += cq * q[l];
                }
            }
        }
        else {
            const double b = job.lambda_b * w * inv_var * inv_var / (s * s * s);
            for (Index k = 0; k < P; ++k) {
                double* row = acc + h0 + k * P;
                const double bg = b * G[k], aq = wr * q[k];
                const Index end_block = (k / n + 1) * n;
                for (Index l = k; l < P; ++l) {
                    double v = -bg * G[l];
                    if (l < end_block) {
                        v += aq * q[l];
                    }
                    row[l] += v;
                }
            }
        }
        if (job.normal) {
            const double c = w * inv_var;
            for (Index k = 0; k < P; ++k) {
                double* row = acc + n0 + k * P;
                const double cq = c * q[k];
                const Index end_block = (k / n + 1) * n;
                for (Index l = k; l < end_block; ++l) {
                    row[l] += cq * q[l];
                }
            }
        }
        if (job.meat) {
            for (Index k = 0; k < P; ++k) {
                double* row = acc + t0 + k * P;
                const double gk = wr * G[k];
                for (Index l = k; l < P; ++l) {
                    row[l] += gk * (wr * G[l]);
                }
            }
        }
        if (!std::isfinite(term) || !std::isfinite(rhop * rsq)) {
            acc[1] += 1.0;
        }
    }
}

PyObject* basis_sums(PyObject*, PyObject* args, PyObject* kwds) noexcept
{
    static const char* kwlist[] = {"sigma", "model", "data", "weight", "scale", "basis", "lambda_b",
                                   "gradient", "magnitude", "hessian", "meat", "n_threads", "normal", nullptr};
    double sigma = 1.0, lambda_b = 1.0;
    int n_threads = 1;
    PyObject *model_obj, *data_obj, *weight_obj, *scale_obj, *basis_obj, *gradient_obj = Py_None;
    PyObject *magnitude_obj = Py_None, *hessian_obj = Py_None, *meat_obj = Py_None, *normal_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dOOOOO|$dOOOOiO:basis_sums", const_cast<char**>(kwlist), &sigma,
                                     &model_obj, &data_obj, &weight_obj, &scale_obj, &basis_obj, &lambda_b,
                                     &gradient_obj, &magnitude_obj, &hessian_obj, &meat_obj, &n_threads,
                                     &normal_obj)) {
        return nullptr;
    }
    View data, weight, scale, model, basis, gradient, magnitude, hessian, meat, normal;
    SumsJob job;
    if (!item_arrays(data_obj, weight_obj, scale_obj, data, weight, scale, job.it) ||
        !model.acquire(model_obj, "model", 1, false) || !basis.acquire(basis_obj, "basis", 3, false) ||
        !gradient.acquire(gradient_obj, "gradient", 1, true) || !magnitude.acquire(magnitude_obj, "magnitude", 1, true) ||
        !hessian.acquire(hessian_obj, "hessian", 2, true)) {
        return nullptr;
    }
    job.meat = meat_obj != Py_None;
    if (job.meat && !meat.acquire(meat_obj, "meat", 2, true)) {
        return nullptr;
    }
    job.normal = normal_obj != Py_None;
    if (job.normal && !normal.acquire(normal_obj, "normal", 2, true)) {
        return nullptr;
    }
    const Index m = job.it.m, n = job.it.n, P = m * n;
    if (model.extent(0) != P || basis.extent(0) != m || basis.extent(1) != n || basis.extent(2) != n ||
        gradient.extent(0) != P || magnitude.extent(0) != P || hessian.extent(0) != P || hessian.extent(1) != P ||
        (job.meat && (meat.extent(0) != P || meat.extent(1) != P)) ||
        (job.normal && (normal.extent(0) != P || normal.extent(1) != P))) {
        PyErr_SetString(PyExc_ValueError, "model, gradient, magnitude (P,), basis (m, n, n), hessian, meat (P, P)");
        return nullptr;
    }
    if (!(sigma > 0.0 && std::isfinite(sigma)) || !(lambda_b >= 0.0 && lambda_b <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "sigma must be positive and finite, lambda_b in [0, 1]");
        return nullptr;
    }
    job.sigma = sigma;
    job.lambda_b = lambda_b;
    std::vector<double> beta, T;
    std::vector<std::vector<double>> parts;
    try {
        beta.resize(static_cast<std::size_t>(P));
        T.resize(static_cast<std::size_t>(m * n * n));
        for (Index p = 0; p < P; ++p) {
            beta[static_cast<std::size_t>(p)] = model.at(p);
        }
        for (Index j = 0; j < m; ++j) {
            for (Index k = 0; k < n; ++k) {
                for (Index l = 0; l < n; ++l) {
                    T[static_cast<std::size_t>((j * n + k) * n + l)] = basis.at(j, k, l);
                }
            }
        }
    }
    catch (...) {
        return PyErr_NoMemory();
    }
    job.model = beta.data();
    job.basis = T.data();
    bool ok = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        ok = fixed_tree(
            job.it.N, n_threads, parts, [&](Index a, Index b, std::vector<double>& o) { sums_leaf(job, a, b, o); },
            [](const std::vector<double>& x, const std::vector<double>& y) {
                std::vector<double> s(x);
                for (std::size_t k = 0; k < s.size(); ++k) {
                    s[k] += y[k];
                }
                return s;
            });
    }
    catch (...) {
        ok = false;
    }
    Py_END_ALLOW_THREADS
    if (!ok) {
        return PyErr_NoMemory();
    }
    const std::vector<double>& out = parts[0];
    const Index g0 = 4, s0 = g0 + P, h0 = s0 + P, t0 = h0 + P * P, n0 = t0 + P * P;
    for (Index p = 0; p < P; ++p) {
        gradient.put(out[static_cast<std::size_t>(g0 + p)], p);
        magnitude.put(out[static_cast<std::size_t>(s0 + p)], p);
    }
    for (Index k = 0; k < P; ++k) {
        for (Index l = k; l < P; ++l) {
            hessian.put(out[static_cast<std::size_t>(h0 + k * P + l)], k, l);
            hessian.put(out[static_cast<std::size_t>(h0 + k * P + l)], l, k);
            if (job.meat) {
                meat.put(out[static_cast<std::size_t>(t0 + k * P + l)], k, l);
                meat.put(out[static_cast<std::size_t>(t0 + k * P + l)], l, k);
            }
            if (job.normal) {
                normal.put(out[static_cast<std::size_t>(n0 + k * P + l)], k, l);
                normal.put(out[static_cast<std::size_t>(n0 + k * P + l)], l, k);
            }
        }
    }
    // the objective (NaN where some item's terms were not finite) and sum_i |d rho_i / d r_i| times
    // the size of the terms of r_i: the objective's rounding is a few roundings of it
    // and sum_i w_i |size of r_i's terms|^2 / (sigma scale_i)^2, whose root over the total weight
    // bounds the fitted values' rounding in noise scales
    return Py_BuildValue("(ddd)", out[1] > 0.0 ? std::nan("") : out[0], out[2], out[3]);
}

PyMethodDef tsqr_methods[] = {
    {"design_factor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&design_factor)),
     METH_VARARGS | METH_KEYWORDS,
     "design_factor(data, weight, scale, out, *, n_threads=1)\n--\n\n"
     "Writes into out (m, n, n) each row's R factor of the design sqrt(w_i)/scale_i [x_ij, 1]\n"
     "(items of weight zero left out): Householder leaves merged in a fixed pairwise tree."},
    {"basis_sums", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&basis_sums)),
     METH_VARARGS | METH_KEYWORDS,
     "basis_sums(sigma, model, data, weight, scale, basis, *, lambda_b, gradient, magnitude, hessian,\n"
     "           meat=None, n_threads=1, normal=None)\n--\n\n"
     "(objective at beta = model, NaN where a term is not finite; the fitted values' rounding\n"
     "sensitivity; their weighted squared size in noise scales); gradient, magnitude, normal,\n"
     "hessian (A + lambda_b B) and meat overwritten in the parameters theta of beta_j = basis_j theta_j."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

[[nodiscard]] bool add_tsqr(PyObject* module) noexcept { return PyModule_AddFunctions(module, tsqr_methods) == 0; }

}  // namespace vantrel::engine
