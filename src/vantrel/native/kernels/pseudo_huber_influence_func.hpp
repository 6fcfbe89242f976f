#pragma once
// The pseudo-Huber loss of one data item and its derivative terms, as functions of
// the item's squared residual norm rsqr and inverse variance inv_var.
//
// All three are built on the same sum 1 + rsqr * inv_var, formed as two separate
// operations (the build never contracts them into a fused multiply-add), so the
// three see bit-identical sums.

#include <Python.h>

#include <cmath>

#include "boundary/traceback.hpp"
#include "kernels/ordered_ops.hpp"

namespace vantrel {

inline constexpr Site pseudo_huber_rhop_site{"src.vantrel.native.pseudo_huber_influence_func.pseudo_huber_rhop",
                                            "src/vantrel/native/pseudo_huber_influence_func"};

// The kernels' failure sites and their traceback lines.
enum class PseudoHuberStep { rhop_zero_division };

constexpr int step_line(PseudoHuberStep step) noexcept
{
    switch (step) {
    case PseudoHuberStep::rhop_zero_division: return 11;
    }
    return 0;
}

// Pinned: the product's operands kept in order, as the checked loops need (the
// blocked passes' vectors pin theirs in blocked/lanes.hpp).
template <bool Pinned = false, class T>
inline T pseudo_huber_sum(T rsqr, T inv_var) noexcept
{
    return 1.0 + maybe_ordered_mul<Pinned>(rsqr, inv_var);
}

// sqrt(1 + rsqr * inv_var), that is rho + 1.
template <bool Pinned = false>
inline double pseudo_huber_root(double rsqr, double inv_var) noexcept
{
    return std::sqrt(pseudo_huber_sum<Pinned>(rsqr, inv_var));
}

// The loss itself: sqrt(1 + rsqr * inv_var) - 1.
template <bool Pinned = false>
inline double pseudo_huber_rho(double rsqr, double inv_var) noexcept
{
    return pseudo_huber_root<Pinned>(rsqr, inv_var) - 1.0;
}

// The reweighting factor inv_var / (rho + 1), from the root.
template <class T>
inline T rhop_factor(T inv_var, T root) noexcept
{
    return inv_var / root;
}

// The reweighting factor of an item.  Fails only when the sum is exactly zero, which
// needs a negative argument.
[[nodiscard]] inline double pseudo_huber_rhop(double rsqr, double inv_var) noexcept
{
    const double s = pseudo_huber_root<true>(rsqr, inv_var);
    if (s == 0.0) {
        return raise_zero_division(pseudo_huber_rhop_site, step_line(PseudoHuberStep::rhop_zero_division));
    }
    return rhop_factor(inv_var, s);
}

// The second-order term -inv_var^2 / (rho + 1)^3.  Never fails: a zero sum gives
// pow(0, -1.5) = inf.  Pinned everywhere: its products can meet two NaNs (-inv_var
// and inv_var differ in sign), and the checked loop and the blocked pass must agree.
inline double pseudo_huber_Bterm(double rsqr, double inv_var) noexcept
{
    const double p = std::pow(pseudo_huber_sum<true>(rsqr, inv_var), -1.5);
    return ordered_mul(ordered_mul(-inv_var, inv_var), p);
}

}  // namespace vantrel
