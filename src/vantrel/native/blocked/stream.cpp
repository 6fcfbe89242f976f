#include "blocked/stream.hpp"

#include <cstdint>

#include "blocked/kernel_table.hpp"

namespace vantrel {
namespace {

// Whether the passes ask for every data line themselves.  That pays when the items
// come from memory, which is where a fit's items are at every iteration once they
// are larger than the last-level cache; while they fit, the hardware's prefetch keeps
// up and the extra requests only take load slots.  Items of fewer than 4 doubles are
// left to one request per vector of items, which was quicker there.
constexpr Py_ssize_t cache_resident_bytes = Py_ssize_t(16) << 20;

constexpr bool line_prefetch(Py_ssize_t N, Py_ssize_t P) noexcept
{
    return P >= 4 && N * (P + 2) * Py_ssize_t(sizeof(double)) > cache_resident_bytes;
}

constexpr Py_ssize_t d8 = sizeof(double);

// Whether the doubles at p may be read and written as doubles: a buffer need not be
// aligned (a memory-mapped file, an odd offset), and then the block path serves.
inline bool aligned(const char* p) noexcept { return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0; }

// Contiguous and aligned item rows, weight and scale; a width that has its kernels.
bool laid_out(const double* mv, const DoubleView<3>& data, const DoubleView<1>& weight,
              const DoubleView<1>& scale) noexcept
{
    const Py_ssize_t m = data.extent[1], n = data.extent[2];
    return mv != nullptr && m >= 1 && n >= 1 && n <= stream_widths && data.stride[2] == d8 && data.stride[1] == n * d8 &&
           data.stride[0] == m * n * d8 && weight.stride[0] == d8 && scale.stride[0] == d8 && aligned(data.data) &&
           aligned(weight.data) && aligned(scale.data);
}

template <bool Update>
StreamRun run(double sigma, const double* mv, const DoubleView<3>& data, const DoubleView<1>& weight,
              const DoubleView<1>& scale, double* out) noexcept
{
    const StreamInputs in{sigma,
                          mv,
                          reinterpret_cast<const double*>(data.data),
                          data.extent[1],
                          reinterpret_cast<const double*>(weight.data),
                          reinterpret_cast<const double*>(scale.data),
                          out};
    const Py_ssize_t N = data.extent[0], n = data.extent[2];
    return kernels.stream[Update][line_prefetch(N, in.m * n)][n - 1](in, N);
}

}  // namespace

void vector_terms(bool update, double sigma, Py_ssize_t nb, const double* rsqr, const double* scale,
                  const double* weight, double* term) noexcept
{
    kernels.terms[update](sigma, nb, rsqr, scale, weight, term);
}

void vector_derivative_terms(double sigma, Py_ssize_t nb, const double* rsqr, const double* scale,
                             const double* weight, double* inv_var, double* rhop, double* wr) noexcept
{
    kernels.derivative_terms(sigma, nb, rsqr, scale, weight, inv_var, rhop, wr);
}

StreamRun stream_objective(double sigma, const double* mv, const DoubleView<3>& data, const DoubleView<1>& weight,
                           const DoubleView<1>& scale) noexcept
{
    if (!laid_out(mv, data, weight, scale)) {
        return {false, 0, 0.0};
    }
    return run<false>(sigma, mv, data, weight, scale, nullptr);
}

StreamRun stream_update_weights(double sigma, const double* mv, const DoubleView<3>& data,
                                const DoubleView<1>& weight, const DoubleView<1>& scale,
                                const DoubleView<1>& new_weight) noexcept
{
    if (!laid_out(mv, data, weight, scale) || new_weight.stride[0] != d8 || !aligned(new_weight.data)) {
        return {false, 0, 0.0};
    }
    return run<true>(sigma, mv, data, weight, scale, reinterpret_cast<double*>(new_weight.data));
}

}  // namespace vantrel
