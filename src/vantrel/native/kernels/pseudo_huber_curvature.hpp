#pragma once
// The pseudo-Huber loss's second-order factors in a form with no cancellation and no
// libm function but square root and division (both correctly rounded, so every C
// library gives the same bits).  Built on the same sum 1 + rsqr * inv_var as
// pseudo_huber_influence_func.hpp.
//
// An item's Hessian is w * rhop * J^T (I - lambda_b * (inv_var / sum) * r r^T) J.  For
// 0 <= lambda_b <= 1 the middle factor is M^2 with M = I - beta * r r^T, so the Hessian
// is w * rhop * (M J)^T (M J): a sum of squares, never indefinite.  With one row,
// M J = q * J, and the Hessian is w * rhop * q^2 * J^T J.

namespace vantrel {

// q^2 = (1 - lambda_b) + lambda_b / sum, in (0, 1]: the share of rhop that survives
// along the residual.  lambda_b = 1 gives 1 / sum = 1 / (rho + 1)^2; lambda_b = 0 gives 1.
template <class T>
inline T pseudo_huber_curvature_share(T sum, T lambda_b) noexcept
{
    return (1.0 - lambda_b) + lambda_b / sum;
}

// beta = lambda_b * inv_var / (sum * (1 + q)), with q = sqrt(share): M's pull along
// the residual, (1 - q) / rsqr written without the difference.
template <class T>
inline T pseudo_huber_curvature_beta(T inv_var, T sum, T q, T lambda_b) noexcept
{
    return (lambda_b * inv_var) / (sum * (1.0 + q));
}

}  // namespace vantrel
