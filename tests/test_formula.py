"""vantrel.fit_formula: terms named and fitted as statsmodels' least squares from the same
formula where the robust fit is least squares; coupled targets as the native layout's fit;
rows with missing values dropped and counted, or refused by column; weight, scale and
groups by column name or array; bad input refused before any work."""

import sys

import numpy as np
import pytest

import vantrel

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")


@pytest.fixture(scope="module")
def frame():
    """200 rows: two regressors, a positive one, a three-level factor and a crossed
    two-level one, weights and scales, two targets with a tenth gross outliers."""
    rng = np.random.default_rng(11)
    n = 200
    df = pd.DataFrame({"x": rng.uniform(0, 10, n), "z": rng.normal(size=n), "w": rng.uniform(0.5, 3, n),
                       "g": rng.choice(["a", "b", "c"], n), "h": rng.choice(["p", "q"], n),
                       "wt": rng.uniform(0.5, 2, n), "sc": rng.uniform(0.5, 1.5, n)})
    df["y"] = 2 * df.x - df.z + 1.5 * (df.g == "b") + 0.3 * df.x * df.z + np.log(df.w) + rng.normal(0, 0.5, n)
    df["y2"] = -df.x + 0.5 * (df.h == "q") + rng.normal(0, 0.5, n)
    df.loc[::10, "y"] += 30.0
    df.loc[5::10, "y2"] -= 30.0
    return df


def terms(res):
    """{term: (coef, std err)} of a one-target result, the intercept under statsmodels' name."""
    table = res.to_frame()
    return {("Intercept" if term == "intercept" else term): (row["coef"], row["std err"])
            for (_, term), row in table.iterrows()}


@pytest.mark.parametrize("cov_type", ["HC0", "HC1", "cluster"])
@pytest.mark.parametrize("formula", ["y ~ x + C(g) + x:z + np.log(w)", "y ~ 0 + x:C(g) + z", "y ~ x + I(x ** 2)"])
def test_terms_match_statsmodels_least_squares(frame, formula, cov_type):
    smf = pytest.importorskip("statsmodels.formula.api")
    clean = frame.assign(y=frame.y - np.where(np.arange(len(frame)) % 10 == 0, 30.0, 0.0))
    kw = {"groups": clean.g.to_numpy()} if cov_type == "cluster" else {}
    ols = smf.ols(formula, clean).fit(cov_type=cov_type, cov_kwds=kw or None)
    # sigma far above every residual: the pseudo-Huber fit is least squares
    res = vantrel.fit_formula(formula, clean, sigma=1e8 * clean.y.std(), cov_type=cov_type,
                              groups="g" if cov_type == "cluster" else None)
    got = terms(res)
    assert set(got) == set(ols.params.index)
    for term, (coef, se) in got.items():
        assert coef == pytest.approx(ols.params[term], rel=1e-8, abs=1e-10)
        assert se == pytest.approx(ols.bse[term], rel=1e-6)
    assert ("Intercept" in got) == ("Intercept" in ols.params.index)
    summary = res.summary()
    assert all(f"y:{term if term != 'Intercept' else 'intercept'}" in summary for term in got)


def test_weight_type_and_use_t_reach_the_fit(frame):
    smf = pytest.importorskip("statsmodels.formula.api")
    clean = frame.assign(y=frame.y - np.where(np.arange(len(frame)) % 10 == 0, 30.0, 0.0))
    counts = np.arange(len(clean)) % 3 + 1
    repeated = clean.loc[np.repeat(clean.index, counts)].reset_index(drop=True)
    ols = smf.ols("y ~ x + C(g)", repeated).fit(cov_type="HC1")
    res = vantrel.fit_formula("y ~ x + C(g)", clean.assign(k=counts), weight="k", weight_type="frequency",
                              use_t=True, sigma=1e8 * clean.y.std(), cov_type="HC1")
    assert res.nobs == len(repeated) and res.df_resid == ols.df_resid
    got = terms(res)
    for term, (coef, _) in got.items():
        assert coef == pytest.approx(ols.params[term], rel=1e-8)
    # Student's t with the repeated rows' degrees of freedom
    t = pytest.importorskip("scipy.stats").t.ppf(0.975, ols.df_resid)
    np.testing.assert_allclose(res.conf_int()[:, 0], res.params - t * res.bse, rtol=1e-10)


def test_coupled_targets_are_the_native_layouts_fit(frame):
    res = vantrel.fit_formula("y + y2 ~ x + C(h)", frame, weight="wt", scale="sc", tol=1e-10)
    assert res.shape == (2, 3) and res.converged and res.outliers.sum() >= 20
    n = len(frame)
    data = np.empty((n, 2, 3))
    data[:, :, 0] = frame.x.to_numpy()[:, None]
    data[:, :, 1] = (frame.h == "q").to_numpy()[:, None]
    data[:, :, 2] = frame[["y", "y2"]].to_numpy()
    ref = vantrel.fit(data, frame.wt.to_numpy(), frame.sc.to_numpy(), tol=1e-10)
    np.testing.assert_allclose(res.model, ref.model, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(res.covariance, ref.covariance, rtol=1e-6, atol=1e-12 * np.abs(ref.covariance).max())
    index = res.to_frame().index
    assert list(index.get_level_values("target")) == ["y"] * 3 + ["y2"] * 3
    assert list(index.get_level_values("term"))[:3] == ["x", "C(h)[T.q]", "intercept"]


def with_holes(frame):
    """The frame with a missing value in x, the second target, the weight column and the
    groups column, and a row that the transform makes missing (log of a negative)."""
    holes = frame.copy()
    holes.loc[3, "x"] = np.nan
    holes.loc[7, "y2"] = np.nan
    holes.loc[11, "wt"] = np.nan
    holes.loc[13, "g"] = None
    holes.loc[17, "w"] = -1.0
    return holes


def test_rows_with_missing_values_are_dropped_and_counted(frame):
    holes = with_holes(frame)
    formula = "y + y2 ~ x + np.log(w)"
    with np.errstate(invalid="ignore"):
        res = vantrel.fit_formula(formula, holes, weight="wt", groups="g")
    assert res.n_dropped == 5 and res.nobs == len(frame) - 5 and res.n_items == len(frame) - 5
    assert "(5 dropped: missing values)" in res.summary()
    clean = holes.drop(index=[3, 7, 11, 13, 17])
    ref = vantrel.fit_formula(formula, clean, weight="wt", groups="g")
    assert ref.n_dropped == 0 and "dropped" not in ref.summary()
    np.testing.assert_array_equal(res.model, ref.model)
    np.testing.assert_array_equal(res.covariance, ref.covariance)
    # the fitted values are the kept rows'
    np.testing.assert_array_equal(res.fittedvalues, ref.fittedvalues)


@pytest.mark.parametrize("hole, match", [
    ("x", "column 'x' has 1 missing value "), ("y2", "column 'y2' has 1 missing value "),
    ("wt", r"weight \(column 'wt'\) has 1 missing value "), ("g", r"groups \(column 'g'\) has 1 missing value "),
])
def test_missing_raise_names_the_column(frame, hole, match):
    holes = frame.copy()
    holes.loc[4, hole] = None
    with pytest.raises(ValueError, match=match):
        vantrel.fit_formula("y + y2 ~ x", holes, weight="wt", groups="g", missing="raise")


def test_columns_by_name_or_array_and_multiway_groups(frame):
    # (two groups of h: the two-way sum is not positive semi-definite, and is fixed alike)
    def fixed():
        return pytest.warns(RuntimeWarning, match="not positive semi-definite")

    with fixed():
        by_name = vantrel.fit_formula("y ~ x + z", frame, weight="wt", scale="sc", groups=["g", "h"])
    with fixed():
        by_array = vantrel.fit_formula("y ~ x + z", frame, weight=frame.wt.to_numpy(), scale=frame.sc.to_numpy(),
                                       groups=frame[["g", "h"]].to_numpy())
    np.testing.assert_array_equal(by_name.model, by_array.model)
    np.testing.assert_array_equal(by_name.covariance, by_array.covariance)
    one = vantrel.fit_formula("y ~ x + z", frame, scale=2.0)
    every = vantrel.fit_formula("y ~ x + z", frame, scale=np.full(len(frame), 2.0))
    np.testing.assert_array_equal(one.model, every.model)
    assert by_name.cov_type == "cluster" and by_name.n_groups == 2
    # the two-way covariance of the same fit, through vantrel.fit
    data = frame[["x", "z", "y"]].to_numpy().reshape(-1, 1, 3)
    with fixed():
        ref = vantrel.fit(data, frame.wt.to_numpy(), frame.sc.to_numpy(), cov_type="cluster",
                          groups=frame[["g", "h"]].to_numpy(), tol=1e-10)
    np.testing.assert_allclose(by_name.model, ref.model, rtol=1e-7)
    np.testing.assert_allclose(by_name.covariance, ref.covariance, rtol=1e-5, atol=1e-12)


def test_intercept_alone_and_a_table_of_another_kind(frame):
    res = vantrel.fit_formula("y ~ 1", frame, sigma=1e8)
    assert res.model[0] == pytest.approx(frame.y.mean(), rel=1e-10)
    assert res.resid.shape == res.fittedvalues.shape == (len(frame),)
    assert vantrel.fit_formula("y ~ x", frame).resid.shape == (len(frame),)
    assert list(res.to_frame().index) == [("y", "intercept")]
    # a mapping of columns reads as a DataFrame
    as_dict = vantrel.fit_formula("y ~ x", {c: frame[c].to_numpy() for c in ("x", "y")})
    np.testing.assert_array_equal(as_dict.model, vantrel.fit_formula("y ~ x", frame).model)


@pytest.mark.parametrize("formula, kwargs, match", [
    ("y x", {}, "one '~'"),
    ("~ x", {}, "targets left of '~'"),
    ("y ~ nothere", {}, "nothere"),
    ("y ~ x | a | b", {}, "one '|'"),
    ("y ~ x | np.log(g)", {}, "columns joined by '\\+'"),
    ("y ~ 0", {}, "no term and no intercept"),
    ("y ~ x | g", {"use_t": True}, "absorbed effects takes the defaults only"),
    ("y ~ x | g", {"groups": ["g", "h"]}, "absorbed effects is clustered one way only"),
    ("y ~ x", {"cov_type": "HC9"}, "cov_type must be one of"),
    ("y ~ x", {"weight": "nothere"}, "weight: data has no column 'nothere'"),
    ("y ~ x", {"scale": np.ones(3)}, r"scale must be a column name of data or an array with one value per row"),
    ("y ~ x", {"groups": "g", "cov_type": "HC0"}, "groups= applies to cov_type='cluster'"),
    ("y ~ x", {"missing": "keep"}, "missing must be 'drop' or 'raise'"),
    ("y ~ np.log(z)", {"missing": "raise"}, "null|missing"),
    ("y ~ np.exp(1000 * x)", {}, r"term 'np.exp\(1000 \* x\)' holds infinite values"),
    ("g ~ x", {}, "the target 'g' is not numeric"),
])
def test_bad_input_is_refused(frame, formula, kwargs, match):
    with np.errstate(all="ignore"), pytest.raises(ValueError, match=match):
        vantrel.fit_formula(formula, frame, **kwargs)


def test_without_formulaic_the_error_names_the_extra(frame, monkeypatch):
    monkeypatch.setitem(sys.modules, "formulaic", None)
    with pytest.raises(ImportError, match=r"vantrel\[formula\]"):
        vantrel.fit_formula("y ~ x", frame)


def test_one_way_absorbed_effects_equal_their_dummies(frame):
    pytest.importorskip("vantrel._absorb")
    absorbed = vantrel.fit_formula("y ~ x + z | g", frame, weight="wt")
    dummies = vantrel.fit_formula("y ~ x + z + C(g)", frame, weight="wt")
    np.testing.assert_allclose(absorbed.A[0], dummies.A[0, :2], rtol=1e-9)
    np.testing.assert_allclose(absorbed.stderr_A[0], dummies.stderr_A[0, :2], rtol=1e-9)
