"""
A scikit-learn pipeline with a grid search
==========================================

:class:`~vantrel.sklearn.PseudoHuberRegressor` is a scikit-learn regressor in every
respect, so it sits in a pipeline and a grid search like any other. Here a polynomial
feature expansion in front of it, with the degree and sigma chosen by cross-validation on
a robust score (the median absolute error: the plain R² would reward fitting the
outliers).
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import PolynomialFeatures

from vantrel.sklearn import PseudoHuberRegressor

rng = np.random.default_rng(8)
n = 600
x = rng.uniform(-3, 3, (n, 1))
y = np.sin(x[:, 0]) * 2 + 0.3 * x[:, 0] ** 2 + rng.normal(0, 0.3, n)
bad = rng.random(n) < 0.1
y[bad] += rng.uniform(4, 10, bad.sum())

pipe = make_pipeline(PolynomialFeatures(include_bias=False), PseudoHuberRegressor())
search = GridSearchCV(
    pipe,
    {"polynomialfeatures__degree": [1, 3, 5, 7], "pseudohuberregressor__sigma": [None, 0.3, 3.0]},
    scoring="neg_median_absolute_error",
    cv=4,
)
search.fit(x, y)
print("best:", search.best_params_, f"median absolute error {-search.best_score_:.3f}")

# %%
# The chosen model against least squares on the same features.
degree = search.best_params_["polynomialfeatures__degree"]
ls = make_pipeline(PolynomialFeatures(degree, include_bias=False), LinearRegression()).fit(x, y)
grid = np.linspace(-3, 3, 300)[:, None]
fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
left.scatter(x[:, 0], y, s=4, color="0.6")
left.plot(grid, search.predict(grid), color="tab:blue", lw=2, label=f"pseudo-Huber, degree {degree}")
left.plot(grid, ls.predict(grid), color="tab:orange", lw=2, label="least squares")
left.plot(grid, np.sin(grid) * 2 + 0.3 * grid**2, "k--", lw=1, label="truth")
left.set(xlabel="x", ylabel="y", title="The chosen pipeline")
left.legend(loc="upper left")
scores = -search.cv_results_["mean_test_score"].reshape(4, 3)
for j, sigma in enumerate(["estimated", "0.3", "3.0"]):
    right.plot([1, 3, 5, 7], scores[:, j], "o-", label=f"sigma {sigma}")
right.set(xlabel="degree", ylabel="median absolute error (CV)", title="The grid")
right.legend()
fig.tight_layout()
plt.show()
