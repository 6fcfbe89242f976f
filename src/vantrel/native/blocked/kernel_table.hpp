#pragma once
// The fast paths' kernels for the processor at hand, in one table filled once when the
// module is set up: first every entry built for any x86-64, then those built for AVX2
// over them where the processor has AVX2.  Each kernel is compiled in a translation unit
// of its own CPU target (and, for the streaming passes, its width; for the tiles, their
// rows), made by meson.build
// from kernel_unit.cpp.in, so that the compiler runs on them side by side.

#include <Python.h>

#include "blocked/stream.hpp"
#include "boundary/double_view.hpp"

namespace vantrel {

// A streaming pass over contiguous, aligned items.
struct StreamInputs {
    double sigma;
    const double* mv;    // the preloaded model
    const double* data;  // item i at data + i * m * n
    Py_ssize_t m;
    const double* w;
    const double* s;
    double* out;  // new_weight, or null for the objective
};

constexpr int stream_widths = 12;  // the streaming passes serve items of 1 to 12 columns
constexpr int tile_rows_max = 4;   // AlBtot's tiles span 1 to 4 rows

using StreamKernel = StreamRun (*)(const StreamInputs& in, Py_ssize_t N) noexcept;
using TermsKernel = void (*)(double sigma, Py_ssize_t nb, const double* rsqr, const double* scale,
                             const double* weight, double* term) noexcept;
using DerivativeTermsKernel = void (*)(double sigma, Py_ssize_t nb, const double* rsqr, const double* scale,
                                       const double* weight, double* inv_var, double* rhop, double* wr) noexcept;
using ZeroDivisorKernel = Py_ssize_t (*)(double sigma, Py_ssize_t nb) noexcept;
using PanelKernel = void (*)(const DoubleView<1>& model, const DoubleView<3>& data, const DoubleView<1>& weight,
                             const DoubleView<1>& scale, Py_ssize_t i0, Py_ssize_t nb, const double* mv,
                             Py_ssize_t P) noexcept;
using TileRowsKernel = void (*)(const DoubleView<2>& AlBtot, Py_ssize_t p0, Py_ssize_t block_end, Py_ssize_t P,
                                Py_ssize_t nb) noexcept;
using AccumulateKernel = void (*)(Py_ssize_t nb, Py_ssize_t n, Py_ssize_t P, const DoubleView<1>& atot,
                                  const DoubleView<2>& AlBtot) noexcept;

struct KernelTable {
    StreamKernel stream[2][2][stream_widths];  // [update][every data line asked for][n - 1]
    TermsKernel terms[2];                      // [update]
    DerivativeTermsKernel derivative_terms;
    ZeroDivisorKernel first_zero_divisor;
    PanelKernel panel_rows;
    TileRowsKernel tile_rows[tile_rows_max];  // [rows - 1]
    AccumulateKernel accumulate;
};

extern KernelTable kernels;

// Fills `kernels` for this processor (at the module's set-up, before any call).
void choose_kernels() noexcept;

enum class KernelTarget { baseline, avx2 };

// Each translation unit's entries, defined in the unit of that target (and width or rows).
template <KernelTarget T, int NC>
void fill_stream_kernels(KernelTable& k) noexcept;
template <KernelTarget T>
void fill_block_kernels(KernelTable& k) noexcept;
template <KernelTarget T, int R>
void fill_tile_kernels(KernelTable& k) noexcept;

}  // namespace vantrel
