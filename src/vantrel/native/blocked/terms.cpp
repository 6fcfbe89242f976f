#include "blocked/terms.hpp"

#include "blocked/kernel_table.hpp"
#include "blocked/scratch.hpp"
#include "blocked/stream.hpp"
#include "kernels/ordered_ops.hpp"
#include "kernels/pseudo_huber_influence_func.hpp"

namespace vantrel {

Py_ssize_t first_zero_divisor(double sigma, Py_ssize_t nb) noexcept { return kernels.first_zero_divisor(sigma, nb); }

// The items' divisors are not zero here.  Vectors whose operand order is pinned, as
// the checked loops' operations: the compiler's own vectors could swap a NaN pair.
void objective_terms(double sigma, Py_ssize_t nb) noexcept
{
    vector_terms(false, sigma, nb, scratch.rsqr, scratch.scale, scratch.weight, scratch.term);
}

// rsqr and inv_var are never negative here, so the root is at least 1 (or NaN) and
// rhop's zero test cannot fire.
void update_terms(double sigma, Py_ssize_t nb) noexcept
{
    vector_terms(true, sigma, nb, scratch.rsqr, scratch.scale, scratch.weight, scratch.term);
}

// As in update_terms, rhop's zero test cannot fire.  Also w * rhop.
void derivative_terms(double sigma, Py_ssize_t nb) noexcept
{
    vector_derivative_terms(sigma, nb, scratch.rsqr, scratch.scale, scratch.weight, scratch.inv_var, scratch.rhop,
                            scratch.wr);
}

// One pow per item, from the C library, which picks its own variant; the other
// factors of the item's terms, lambda_b * Bterm and c = (lambda_b * w) * Bterm, are
// formed while it runs.
void bterm_terms(double lambda_b, Py_ssize_t nb) noexcept
{
    for (Py_ssize_t t = 0; t < nb; ++t) {
        const double bterm = pseudo_huber_Bterm(scratch.rsqr[t], scratch.inv_var[t]);
        scratch.lbb[t] = ordered_mul(lambda_b, bterm);
        scratch.c[t] = ordered_mul(ordered_mul(lambda_b, scratch.weight[t]), bterm);
    }
}

double add_terms(double tot, Py_ssize_t count) noexcept
{
    for (Py_ssize_t t = 0; t < count; ++t) {
        tot = ordered_add(tot, scratch.term[t]);
    }
    return tot;
}

void store_terms(const DoubleView<1>& new_weight, Py_ssize_t i0, Py_ssize_t count) noexcept
{
    for (Py_ssize_t t = 0; t < count; ++t) {
        store(new_weight.ptr(i0 + t), scratch.term[t]);
    }
}

}  // namespace vantrel
