#pragma once
// The pseudo-Huber terms of a vector of items, in the checked loop's operations: shared
// by the streaming passes and the gathered blocks' terms (a kernel unit's own code).

#include "blocked/target.hpp"

VANTREL_KERNELS_BEGIN
namespace vantrel {
namespace {

// The lanes' inverse variances and roots sqrt(1 + rsqr * inv_var); the lane mask of
// zero divisors in `zero`.
template <class O>
[[gnu::always_inline]] inline typename O::V rsqr_root(double sigma, typename O::V rsqr, typename O::V s,
                                                      typename O::V& inv_var, int& zero)
{
    using V = typename O::V;
    const V ts = O::mul(O::set1(sigma), s);
    const V d = O::mul(ts, ts);
    zero = O::zeros(d);
    inv_var = O::div(O::set1(1.0), d);
    return O::sqrt(O::add(O::set1(1.0), O::mul(rsqr, inv_var)));
}

// The lanes' terms from their squared residual norms, scales and weights.
template <class O, bool Update>
[[gnu::always_inline]] inline typename O::V rsqr_terms(double sigma, typename O::V rsqr, typename O::V s,
                                                       typename O::V w, int& zero)
{
    using V = typename O::V;
    V inv_var;
    const V root = rsqr_root<O>(sigma, rsqr, s, inv_var, zero);
    if constexpr (Update) {
        return O::mul(w, O::div(inv_var, root));
    }
    else {
        return O::mul(w, O::sub(root, O::set1(1.0)));
    }
}

}  // namespace
}  // namespace vantrel
VANTREL_KERNELS_END
