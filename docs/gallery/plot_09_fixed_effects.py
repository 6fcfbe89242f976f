"""
Fixed effects on a real panel
=============================

Grunfeld's investment data (statsmodels ships it): 11 US firms over the 20 years
1935-1954, each firm's gross investment against its market value and its capital stock.
The model ``invest ~ value + capital | firm + year`` has a level per firm and per year,
absorbed rather than fitted as dummy columns; the standard errors are clustered by firm.

The robust fit sits beside least squares with the same effects (statsmodels' OLS with the
dummies as columns, clustered alike).  The firms differ in size by a factor of 200, and
their residuals with them: with one noise scale for all, the robust fit reads most of the
largest firms' years as outliers.  A scale per item (here each firm's mean investment,
``scale=``) puts every firm's residuals in its own units; then only the firm-years that
the model does not explain are down-weighted.
"""

import matplotlib.pyplot as plt
import numpy as np
import statsmodels.api as sm
import statsmodels.formula.api as smf

import vantrel

data = sm.datasets.grunfeld.load_pandas().data
firm = data["firm"].astype("category").cat.codes.to_numpy().astype(np.int64)
y = data["invest"].to_numpy()

robust = vantrel.fit_formula("invest ~ value + capital | firm + year", data, cov_type="cluster", groups="firm")
size = data.groupby("firm")["invest"].transform("mean")
data["scale"] = size / size.median()
scaled = vantrel.fit_formula("invest ~ value + capital | firm + year", data, scale="scale", cov_type="cluster",
                             groups="firm")
print(scaled.summary())

ols = smf.ols("invest ~ value + capital + C(firm) + C(year)", data).fit(
    cov_type="cluster", cov_kwds={"groups": firm})
print(f"{'':10s}{'robust':>20s}{'robust, scaled':>20s}{'least squares':>20s}")
for k, name in enumerate(["value", "capital"]):
    print(f"{name:10s}" + "".join(f"{c:10.4f} ({s:.4f})" for c, s in [
        (robust.A[0, k], robust.stderr[k]), (scaled.A[0, k], scaled.stderr[k]), (ols.params[name], ols.bse[name])]))
print(f"outliers: {int(robust.outliers.sum())} with one scale, {int(scaled.outliers.sum())} with a scale per firm")

# %%
# The robust weights of the scaled fit, firm by firm over the years: least squares gives
# every firm-year the same weight; the robust fit down-weights the few that its model does
# not explain, and reports them as outliers.
fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
for code in np.unique(firm):
    rows = firm == code
    left.plot(data["year"][rows], scaled.weights[rows], marker=".", lw=0.8)
left.axhline(scaled.outlier_threshold, color="k", ls="--", lw=0.8, label="outlier threshold")
left.set(xlabel="year", ylabel="robust weight", title="Robust weights per firm")
left.legend(loc="lower left", fontsize="small")

fitted_ols = ols.fittedvalues.to_numpy()
right.scatter(y - fitted_ols, scaled.resid[:, 0], c=scaled.outliers, cmap="coolwarm", s=14)
right.set(xlabel="least-squares residual", ylabel="robust residual",
          title=f"Residuals ({int(scaled.outliers.sum())} outliers in red)")
fig.tight_layout()
plt.show()

# %%
# The effects themselves: ``fixef()`` gives each way's levels (every year after the
# first relative to 1935, the firms carrying the common level).
effects = scaled.fixef()
print("year effects:", np.round(effects["year"], 1))
