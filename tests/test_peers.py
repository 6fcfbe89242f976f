"""The same pseudo-Huber fit from independent solvers: SciPy's least_squares (soft_l1 loss)
and statsmodels' RLM with a pseudo-Huber norm, at a fixed sigma and unit weights."""

import numpy as np
import pytest

import vantrel

# The tests of this file share module fixtures: on one xdist worker, the fits are made once.
pytestmark = pytest.mark.xdist_group("peers")

N, D, SIGMA = 2000, 3, 0.8


@pytest.fixture(scope="module")
def problem():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(N, D))
    y = X @ np.array([1.0, -2.0, 0.5]) + 3.0 + rng.normal(scale=0.5, size=N)
    bad = rng.random(N) < 0.1
    y[bad] += rng.choice([-1.0, 1.0], size=bad.sum()) * rng.uniform(5, 30, size=bad.sum())
    return X, y


@pytest.fixture(scope="module")
def ours(problem):
    """[coef..., intercept] from vantrel.fit on the native layout (m = 1)."""
    X, y = problem
    res = vantrel.fit(np.hstack([X, y[:, None]])[:, None, :], sigma=SIGMA)
    assert res.converged
    return res.model, res.objective


def objective(X, y, beta):
    r = X @ beta[:-1] + beta[-1] - y
    return np.sum(np.sqrt(1 + (r / SIGMA) ** 2) - 1)


def scipy_fit(X, y):
    optimize = pytest.importorskip("scipy.optimize")
    Z = np.hstack([X, np.ones((len(y), 1))])
    start = np.linalg.lstsq(Z, y, rcond=None)[0]
    sol = optimize.least_squares(lambda b: Z @ b - y, start, jac=lambda b: Z, loss="soft_l1", f_scale=SIGMA,
                                 ftol=1e-15, xtol=1e-15, gtol=1e-15, max_nfev=10_000)
    assert sol.success
    # soft_l1's cost is 0.5 * f_scale^2 * sum 2 (sqrt(1 + (r/f_scale)^2) - 1).
    np.testing.assert_allclose(sol.cost, SIGMA**2 * objective(X, y, sol.x), rtol=1e-12)
    return sol.x


def statsmodels_fit(X, y):
    sm = pytest.importorskip("statsmodels.api")
    norms = pytest.importorskip("statsmodels.robust.norms")

    class PseudoHuber(norms.RobustNorm):
        """rho(z) = sqrt(1 + z^2) - 1, a smooth Huber norm with unit transition."""

        def rho(self, z):
            return np.sqrt(1 + np.asarray(z) ** 2) - 1

        def psi(self, z):
            z = np.asarray(z)
            return z / np.sqrt(1 + z**2)

        def weights(self, z):
            return 1 / np.sqrt(1 + np.asarray(z) ** 2)

        def psi_deriv(self, z):
            return (1 + np.asarray(z) ** 2) ** -1.5

    Z = np.hstack([X, np.ones((len(y), 1))])
    res = sm.RLM(y, Z, M=PseudoHuber()).fit(start_scale=SIGMA, update_scale=False, conv="coefs", tol=1e-14,
                                             maxiter=10_000)
    assert res.scale == SIGMA
    assert res.fit_history["iteration"] < 10_000
    return res.params


@pytest.fixture(scope="module", params=[scipy_fit, statsmodels_fit], ids=["scipy", "statsmodels"])
def peer(request, problem):
    """[coef..., intercept] from the peer solver."""
    return request.param(*problem)


def test_native_fit_matches_peer(problem, ours, peer):
    X, y = problem
    beta = peer
    model, obj = ours
    np.testing.assert_allclose(model, beta, rtol=1e-7)
    # Ours is the minimum, not a point near it.
    assert obj <= objective(X, y, beta) * (1 + 1e-12)


def test_estimator_matches_peer(problem, peer):
    pytest.importorskip("sklearn")
    from vantrel.sklearn import PseudoHuberRegressor

    X, y = problem
    beta = peer
    est = PseudoHuberRegressor(sigma=SIGMA).fit(X, y)
    np.testing.assert_allclose(np.append(est.coef_, est.intercept_), beta, rtol=1e-7)
    np.testing.assert_allclose(est.objective_, objective(X, y, beta), rtol=1e-10)
