"""
Cluster-robust standard errors in a grid search
===============================================

With ``cov_type="cluster"``, :class:`~vantrel.sklearn.PseudoHuberRegressor` needs each
row's group in ``fit(X, y, groups=...)``. A grid search passes ``fit`` its extra arguments
only through scikit-learn's *metadata routing*: switch it on, say that the estimator's
``fit`` asks for ``groups`` (``set_fit_request(groups=True)``), and give ``groups`` to the
search's ``fit``. The same labels then reach the splitter too: :class:`~sklearn.model_selection.GroupKFold`
keeps every group within one fold, so that no school is both fitted and scored.

Without routing, the search gives ``groups`` to the splitter alone, and the estimator's
clustered ``fit``, given no groups, raises a ValueError: the standard errors are never
silently those of another choice.
"""

import matplotlib.pyplot as plt
import numpy as np
import sklearn
from sklearn.model_selection import GroupKFold, GridSearchCV

from vantrel.sklearn import PseudoHuberRegressor

# %%
# Pupils in 40 schools: a school's own effect is shared by its pupils, so their errors are
# correlated, and a tenth of the scores are gross errors of entry.
rng = np.random.default_rng(11)
schools, per_school = 40, 30
school = np.repeat(np.arange(schools), per_school)
hours = rng.uniform(0, 10, school.size) + rng.normal(0, 2, schools)[school]
effect = rng.normal(0, 1.5, schools)[school]
score = 50 + 2.0 * hours + effect + rng.normal(0, 1.0, school.size)
bad = rng.random(school.size) < 0.1
score[bad] += rng.uniform(15, 40, bad.sum())
X = hours[:, None]

# %%
# Routing on, for this search only; the estimator's ``fit`` asks for ``groups``.
with sklearn.config_context(enable_metadata_routing=True):
    clustered = PseudoHuberRegressor(cov_type="cluster").set_fit_request(groups=True)
    search = GridSearchCV(clustered, {"sigma": [None, 0.5, 2.0, 8.0]}, cv=GroupKFold(n_splits=5),
                          scoring="neg_median_absolute_error")
    search.fit(X, score, groups=school)
best = search.best_estimator_
print("best:", search.best_params_, f"median absolute error {-search.best_score_:.3f}")
print(best.summary())

# %%
# The refit on all the data is clustered by school: its standard errors against those that
# treat the 1,200 pupils as independent (HC0), at the same sigma.
independent = PseudoHuberRegressor(sigma=best.sigma_, cov_type="HC0").fit(X, score)
labels = ["slope (hours)", "intercept"]
se = {"HC0, pupils independent": [independent.coef_stderr_[0], independent.intercept_stderr_],
      "cluster, by school": [best.coef_stderr_[0], best.intercept_stderr_]}
fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
left.scatter(hours, score, s=4, c=np.where(best.outliers_, "tab:red", "0.6"))
grid = np.linspace(hours.min(), hours.max(), 2)
left.plot(grid, best.predict(grid[:, None]), color="tab:blue", lw=2, label="pseudo-Huber, the search's best")
left.set(xlabel="hours of study", ylabel="score", title="The chosen fit (outliers in red)")
left.legend(loc="upper left")
width = 0.38
for k, (name, values) in enumerate(se.items()):
    right.bar(np.arange(2) + (k - 0.5) * width, values, width, label=name)
right.set_xticks(np.arange(2), labels)
right.set(ylabel="standard error", title="Correlated within schools: wider")
right.legend()
fig.tight_layout()
plt.show()
