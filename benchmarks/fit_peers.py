"""The robust fit against its incumbents:
``python -m benchmarks.fit_peers [--quick] [--sizes N ...] [--dims d ...] [--out DIR]``.

One problem per (N, d): x uniform on [-1, 1], Gaussian noise of sigma 0.5 and 10% gross
outliers pushed up by 10 to 30 sigma, seeded. On it, side by side in the same rounds:
``vantrel.fit`` on the native layout (N, 1, d+1) with sigma estimated and with sigma given,
``PseudoHuberRegressor().fit(X, y)``, scikit-learn's ``HuberRegressor``, statsmodels' ``RLM``
with ``HuberT`` and scipy's ``least_squares`` with the soft-L1 loss (the same objective as
vantrel with sigma given) started from the least-squares solution. At the largest (N, d) it
also measures the estimator's peak extra memory and the cost of a whole fit in native passes.

Prints markdown tables and writes ``results.json`` into the output directory; with
``--readme``, also writes the table of the incumbents, with the run's date and source
revision, into README.md between its markers (the documentation's performance page
includes that block), so that the table always comes from one side-by-side run.
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import pathlib
import sys
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent

SIGMA = 0.5
OUTLIER_FRACTION = 0.1
OUTLIER_SIGMAS = (10.0, 30.0)
INTERCEPT = 1.5
HUBER_MAX_ITER = 1000  # sklearn's default of 100 L-BFGS iterations stops short at large N
SIZES = (10**5, 10**6)
DIMS = (1, 10)
SEED = 20240611

VANTREL = ("vantrel.fit", "vantrel.fit (sigma)", "PseudoHuberRegressor")
INCUMBENTS = ("HuberRegressor", "RLM HuberT", "least_squares soft_l1")
PASSES = ("weighted_derivs pass", "objective_func pass", "update_weights pass")

TARGET_SPEEDUP = 5.0  # fastest incumbent / vantrel, at the largest (N, d)
TARGET_MEMORY = 2.0   # estimator's peak extra memory / its own data copy
PASS_SLACK = 4        # a whole fit costs at most n_iter + this many weighted_derivs passes


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def _single_threaded_environment() -> None:
    # BLAS and OpenMP pools are sized when their libraries load: one thread from the start.
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    # as scripts/bench: core-type overrides slow a current NumPy down, so the peers would
    # be measured below their best
    if os.environ.get("VANTREL_BENCH_KEEP_OPENBLAS_ENV", "0") != "1":
        for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
            os.environ.pop(var, None)


def parse(argv: list[str]) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="python -m benchmarks.fit_peers", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="few rounds: a smoke run")
    ap.add_argument("--sizes", type=int, nargs="+", default=list(SIZES), metavar="N",
                    help=f"numbers of items (default: {' '.join(map(str, SIZES))})")
    ap.add_argument("--dims", type=int, nargs="+", default=list(DIMS), metavar="d",
                    help=f"numbers of regressors (default: {' '.join(map(str, DIMS))})")
    ap.add_argument("--out", type=pathlib.Path, default=ROOT / "benchmarks" / "results",
                    help="directory for results.json (default: benchmarks/results/)")
    ap.add_argument("--readme", type=pathlib.Path, nargs="?", const=ROOT / "README.md", metavar="FILE",
                    help="write the incumbents' table into FILE between its markers (default FILE: README.md)")
    ap.add_argument("--from-results", type=pathlib.Path, metavar="JSON",
                    help="measure nothing: print (and with --readme, write) the table of a run's results.json")
    a = ap.parse_args(argv)
    if min(a.sizes) < 50:
        ap.error("--sizes must be at least 50 (the peers need a few items per coefficient)")
    if min(a.dims) < 1:
        ap.error("--dims must be at least 1")
    a.sizes = sorted(set(a.sizes))
    a.dims = sorted(set(a.dims))
    return a


# -- problems and competitors -------------------------------------------------------------------

class Problem:
    """One seeded robust regression problem, in the design-matrix and the native layout."""

    def __init__(self, N: int, d: int, seed: int = SEED):
        import numpy as np

        rng = np.random.default_rng([seed, N, d])
        self.N, self.d = N, d
        self.coef = rng.uniform(-2.0, 2.0, size=d)
        self.truth = np.append(self.coef, INTERCEPT)
        self.X = rng.uniform(-1.0, 1.0, size=(N, d))
        y = self.X @ self.coef + INTERCEPT + SIGMA * rng.standard_normal(N)
        k = int(round(OUTLIER_FRACTION * N))
        idx = rng.choice(N, size=k, replace=False)
        y[idx] += SIGMA * rng.uniform(*OUTLIER_SIGMAS, size=k)  # one-sided: they bias the naive fit
        self.y = y
        self.n_outliers = k
        self.data = np.empty((N, 1, d + 1))
        self.data[:, 0, :d] = self.X
        self.data[:, 0, d] = y


class Notes(list):
    """The run's notes; one problem seen at every size is said once."""

    def append(self, msg: str) -> None:
        if msg not in self:
            super().append(msg)


class Recorder:
    """A fit without arguments that keeps its last result and the warnings it raised, so
    that the timed calls also give the coefficients (no extra untimed fit at large N)."""

    def __init__(self, fit, summary):
        self.fit = fit
        self.summary = summary  # result -> (coefficients [coef..., intercept], n_iter, converged)
        self.last = None
        self.warned: set[str] = set()

    def __call__(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.last = self.fit()
        for w in caught:
            self.warned.add(f"{w.category.__name__}: {str(w.message).splitlines()[0][:160]}")


def _vantrel_fit():
    from vantrel import fit

    return fit


def _estimator():
    from vantrel.sklearn import PseudoHuberRegressor

    return PseudoHuberRegressor


def competitors(p: Problem, notes: list[str]) -> dict[str, Recorder]:
    import numpy as np

    d = p.d
    out: dict[str, Recorder] = {}

    def native_summary(r):
        return np.asarray(r.model, dtype=float)[: d + 1], int(r.n_iter), bool(r.converged)

    try:
        fit = _vantrel_fit()
        out["vantrel.fit"] = Recorder(lambda: fit(p.data), native_summary)
        out["vantrel.fit (sigma)"] = Recorder(lambda: fit(p.data, sigma=SIGMA), native_summary)
    except Exception as e:  # noqa: BLE001 - the peers are still worth measuring
        notes.append(f"vantrel.fit not usable ({type(e).__name__}: {e}); its columns are empty")

    try:
        Est = _estimator()

        def est_summary(m):
            conv = getattr(m, "converged_", None)
            return (np.append(m.coef_, m.intercept_), int(m.n_iter_),
                    None if conv is None else bool(conv))

        out["PseudoHuberRegressor"] = Recorder(lambda: Est().fit(p.X, p.y), est_summary)
    except Exception as e:  # noqa: BLE001
        notes.append(f"vantrel.sklearn.PseudoHuberRegressor not usable ({type(e).__name__}: {e})")

    try:
        from sklearn.linear_model import HuberRegressor

        out["HuberRegressor"] = Recorder(
            lambda: HuberRegressor(max_iter=HUBER_MAX_ITER).fit(p.X, p.y),
            lambda m: (np.append(m.coef_, m.intercept_), int(m.n_iter_),
                       int(m.n_iter_) < HUBER_MAX_ITER))
    except ImportError as e:
        notes.append(f"scikit-learn not installed ({e}): no HuberRegressor column")

    try:
        from statsmodels.robust.norms import HuberT
        from statsmodels.robust.robust_linear_model import RLM
        from statsmodels.tools import add_constant

        def rlm_summary(r):
            it = int(r.fit_history["iteration"])
            return np.append(r.params[1:], r.params[0]), it, it < 50  # RLM.fit's default maxiter

        out["RLM HuberT"] = Recorder(lambda: RLM(p.y, add_constant(p.X), M=HuberT()).fit(),
                                     rlm_summary)
    except ImportError as e:
        notes.append(f"statsmodels not installed ({e}): no RLM column")

    try:
        from scipy.optimize import least_squares

        def lsq():
            A = np.empty((p.N, d + 1))
            A[:, :d] = p.X
            A[:, d] = 1.0
            x0 = np.linalg.lstsq(A, p.y, rcond=None)[0]
            # the Jacobian is a fresh copy: trf rescales it in place for the robust loss
            return least_squares(lambda c: A @ c - p.y, x0, jac=lambda c: A.copy(),
                                 loss="soft_l1", f_scale=SIGMA)

        out["least_squares soft_l1"] = Recorder(lsq, lambda r: (r.x, int(r.njev), r.status > 0))
    except ImportError as e:
        notes.append(f"scipy not installed ({e}): no least_squares column")
    return out


# -- measurements -------------------------------------------------------------------------------

def _fastest(medians: dict, names) -> str | None:
    names = [k for k in names if medians.get(k)]
    return min(names, key=lambda k: medians[k]) if names else None


def time_case(p: Problem, rounds: int, min_time: float, notes: list[str]) -> dict:
    import numpy as np

    from . import timing
    from .timing import Case

    recs = competitors(p, notes)
    log(f"timing the fits at N={p.N}, d={p.d} ({rounds} rounds): {', '.join(recs)}")
    s = timing.measure({k: Case(r) for k, r in recs.items()}, rounds, min_time)
    med = {k: timing.median(v) for k, v in s.items()}
    e = {"N": p.N, "d": p.d, "rounds": rounds, "outliers": p.n_outliers,
         "median_s": med, "samples_s": s, "ratios": {}, "coef_max_abs_error": {},
         "slope_max_abs_error": {}, "n_iter": {},
         "converged": {}, "warnings": {}}
    fastest = _fastest(med, INCUMBENTS)
    e["fastest_incumbent"] = fastest
    if fastest:
        for who in VANTREL:
            if who in s:
                e["ratios"][f"{fastest} / {who}"] = timing.ratio(s[fastest], s[who])
    coefs = {}
    for k, r in recs.items():
        c, it, conv = r.summary(r.last)
        coefs[k] = np.asarray(c, dtype=float)
        e["coef_max_abs_error"][k] = float(np.max(np.abs(coefs[k] - p.truth)))
        # the one-sided outliers bias the intercept of every M-estimator, not the slopes
        e["slope_max_abs_error"][k] = float(np.max(np.abs(coefs[k][:-1] - p.truth[:-1])))
        e["n_iter"][k] = it
        e["converged"][k] = conv
        if r.warned:
            e["warnings"][k] = sorted(r.warned)
        if conv is False:
            notes.append(f"{k} did not converge at N={p.N}, d={p.d} ({it} iterations)")
    # least_squares with f_scale=sigma minimises the objective of vantrel.fit with that sigma
    if "vantrel.fit (sigma)" in coefs and "least_squares soft_l1" in coefs:
        e["same_objective_max_abs_diff"] = float(
            np.max(np.abs(coefs["vantrel.fit (sigma)"] - coefs["least_squares soft_l1"])))
    return e


def measure_memory(p: Problem, notes: list[str]) -> dict:
    from . import memory

    out = {"N": p.N, "d": p.d, "estimator_copy_bytes": p.N * (p.d + 2) * 8,
           "native_data_bytes": p.data.nbytes}
    rss_ok = memory.rss_supported()
    if not rss_ok:
        notes.append("peak RSS cannot be reset on this kernel: memory is tracemalloc only")
    try:
        Est = _estimator()
        call = lambda: Est().fit(p.X, p.y)  # noqa: E731
        log(f"peak memory of the estimator's fit at N={p.N}, d={p.d}")
        out["estimator_tracemalloc_bytes"] = memory.peak_tracemalloc(call)
        out["estimator_rss_bytes"] = memory.peak_rss(call) if rss_ok else None
        out["estimator_peak_over_copy"] = out["estimator_tracemalloc_bytes"] / out["estimator_copy_bytes"]
    except Exception as e:  # noqa: BLE001
        notes.append(f"estimator memory not measured ({type(e).__name__}: {e})")
    try:
        fit = _vantrel_fit()
        call = lambda: fit(p.data)  # noqa: E731
        log(f"peak memory of vantrel.fit at N={p.N}, d={p.d}")
        out["fit_tracemalloc_bytes"] = memory.peak_tracemalloc(call)
        out["fit_rss_bytes"] = memory.peak_rss(call) if rss_ok else None
        out["fit_peak_over_data"] = out["fit_tracemalloc_bytes"] / out["native_data_bytes"]
    except Exception as e:  # noqa: BLE001
        notes.append(f"vantrel.fit memory not measured ({type(e).__name__}: {e})")
    return out


def measure_pass_cost(p: Problem, rounds: int, min_time: float, notes: list[str]) -> dict:
    """A whole fit against single native passes over the same data, side by side."""
    import numpy as np

    from . import timing
    from .timing import Case

    try:
        fit = _vantrel_fit()
        from vantrel.native import linear_regressor_pseudo_huber_fast as native
    except Exception as e:  # noqa: BLE001
        notes.append(f"pass cost not measured ({type(e).__name__}: {e})")
        return {}
    ref = {"vantrel.fit": fit(p.data), "vantrel.fit (sigma)": fit(p.data, sigma=SIGMA)}
    m, n = 1, p.d + 1
    P = m * n
    sigma = float(ref["vantrel.fit"].sigma)
    model = np.array(ref["vantrel.fit"].model, dtype=float)  # writable: the module refuses read-only
    weight, scale = np.ones(p.N), np.ones(p.N)
    residual, grad = np.zeros(m), np.zeros((m, n))
    atot, AlBtot = np.zeros(P), np.zeros((P, P))
    new_weight = np.zeros(p.N)
    cases = {
        "vantrel.fit": Case(fit, p.data),
        "vantrel.fit (sigma)": Case(lambda: fit(p.data, sigma=SIGMA)),
        "weighted_derivs pass": Case(native.linear_regressor_pseudo_huber_weighted_derivs, sigma,
                                     1.0, model, p.data, weight, scale, residual, grad, atot, AlBtot),
        "objective_func pass": Case(native.linear_regressor_pseudo_huber_objective_func, sigma, model,
                                    p.data, weight, scale, residual),
        "update_weights pass": Case(native.linear_regressor_pseudo_huber_update_weights, sigma, model,
                                    p.data, weight, scale, residual, new_weight),
    }
    log(f"a whole fit in native passes at N={p.N}, d={p.d} ({rounds} rounds)")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a non-converged fit is reported by the timing table
        s = timing.measure(cases, rounds, min_time)
    out = {"N": p.N, "d": p.d, "rounds": rounds, "sigma": sigma,
           "median_s": {k: timing.median(v) for k, v in s.items()}, "fits": {}}
    for who, r in ref.items():
        out["fits"][who] = {
            "n_iter": int(r.n_iter),
            "passes": timing.ratio(s[who], s["weighted_derivs pass"]),
            "limit": int(r.n_iter) + PASS_SLACK,
        }
    return out


def profile_fit(p: Problem, top: int = 12) -> list[dict]:
    """Where the time of one ``vantrel.fit`` goes: the functions with the most own time."""
    import cProfile
    import pstats

    try:
        fit = _vantrel_fit()
    except Exception:  # noqa: BLE001 - reported by the timing already
        return []
    prof = cProfile.Profile()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        prof.runcall(fit, p.data)
    st = pstats.Stats(prof)
    rows = []
    for (file, line, func), (_cc, nc, tt, ct, _callers) in st.stats.items():
        where = func if file == "~" else f"{pathlib.Path(file).name}:{line}({func})"
        rows.append({"function": where, "calls": nc, "own_s": tt, "cumulative_s": ct})
    rows.sort(key=lambda r: r["own_s"], reverse=True)
    total = sum(r["own_s"] for r in rows)
    for r in rows:
        r["share"] = r["own_s"] / total if total > 0 else None
    return rows[:top]


def evaluate_targets(res: dict) -> list[dict]:
    T: list[dict] = []

    def add(target, measured, limit, kind, where):
        met = None if measured is None else (measured >= limit if kind == ">=" else measured <= limit)
        T.append({"target": target, "where": where, "measured": measured, "limit": limit,
                  "kind": kind, "met": met})

    if res["cases"]:
        big = max(res["cases"], key=lambda e: (e["N"], e["d"]))
        where = f"N={big['N']}, d={big['d']}"
        fastest = big["fastest_incumbent"]
        for who in ("vantrel.fit", "PseudoHuberRegressor"):
            v = big["ratios"].get(f"{fastest} / {who}") if fastest else None
            add(f"fastest incumbent ({fastest}) / {who}", v, TARGET_SPEEDUP, ">=", where)
    mem = res.get("memory") or {}
    if mem:
        add("estimator's peak extra memory / its data copy N*(d+2)*8",
            mem.get("estimator_peak_over_copy"), TARGET_MEMORY, "<=", f"N={mem['N']}, d={mem['d']}")
    pc = res.get("pass_cost") or {}
    for who, f in pc.get("fits", {}).items():
        add(f"{who} in weighted_derivs passes (limit n_iter + {PASS_SLACK})", f["passes"],
            f["limit"], "<=", f"N={pc['N']}, d={pc['d']}")
    return T


def _source_state() -> str | None:
    """The commit the package was imported from, and whether its sources differed from it:
    the fit changes quickly, so a table is only comparable with the same code."""
    import subprocess

    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                              text=True, timeout=10, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--", "src"], cwd=ROOT,
                               capture_output=True, text=True, timeout=10, check=True).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None
    return head + (" (src modified)" if dirty else "")


def collect_meta(quick: bool, sizes, dims) -> dict:
    import numpy as np

    from .timing import cpu_model

    cpu = cpu_model()
    versions = {"numpy": np.__version__}
    for mod in ("vantrel", "sklearn", "statsmodels", "scipy"):
        try:
            versions[mod] = __import__(mod).__version__
        except Exception:  # noqa: BLE001
            versions[mod] = None
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "source": _source_state(),
        "python": sys.version.split()[0],
        "versions": versions,
        "cpu": cpu,
        "cpus": os.cpu_count(),
        "quick": quick,
        "sizes": list(sizes),
        "dims": list(dims),
        "problem": {"sigma": SIGMA, "outlier_fraction": OUTLIER_FRACTION,
                    "outlier_shift_in_sigma": list(OUTLIER_SIGMAS), "x": "uniform [-1, 1]",
                    "coef": "uniform [-2, 2]", "intercept": INTERCEPT, "seed": SEED},
        "peers": {
            "HuberRegressor": f"default epsilon 1.35 and alpha 1e-4, max_iter={HUBER_MAX_ITER}",
            "RLM HuberT": "RLM(y, add_constant(X), M=HuberT()).fit(), defaults (MAD scale, maxiter 50)",
            "least_squares soft_l1": f"trf, analytic Jacobian (a copy per call), f_scale={SIGMA}; "
                                     "start np.linalg.lstsq, timed with it",
        },
    }


def run(quick: bool = False, sizes=SIZES, dims=DIMS) -> dict:
    """Runs everything and returns the results dictionary."""
    # load every peer's libraries before limiting, so that threadpoolctl sees their pools
    for mod in ("scipy.linalg", "scipy.optimize", "sklearn.linear_model",
                "statsmodels.robust.robust_linear_model"):
        try:
            __import__(mod)
        except ImportError:
            pass
    notes = Notes()
    limiter = None
    try:
        from threadpoolctl import threadpool_info, threadpool_limits

        limiter = threadpool_limits(limits=1)
        blas = [{k: d.get(k) for k in ("internal_api", "version", "num_threads")}
                for d in threadpool_info()]
    except ImportError:
        blas = "threadpoolctl not installed: threads limited by OPENBLAS/OMP/MKL_NUM_THREADS=1"
        notes.append(blas)
    try:
        res = {"meta": collect_meta(quick, sizes, dims), "notes": notes, "cases": []}
        res["meta"]["blas"] = blas
        for N in sizes:
            for d in dims:
                if quick:
                    rounds, min_time = 3, 0.005
                else:
                    rounds, min_time = (11, 0.2) if N <= 2 * 10**5 else (5, 0.2)
                res["cases"].append(time_case(Problem(N, d), rounds, min_time, notes))
        big = Problem(max(sizes), max(dims))
        res["memory"] = measure_memory(big, notes)
        res["pass_cost"] = measure_pass_cost(big, 3 if quick else 11, 0.005 if quick else 0.2, notes)
        res["profile"] = {"N": big.N, "d": big.d, "top": profile_fit(big)}
        res["targets"] = evaluate_targets(res)
        return res
    finally:
        if limiter is not None:
            limiter.restore_original_limits()


# -- report -------------------------------------------------------------------------------------

def _md(header, rows) -> str:
    out = ["| " + " | ".join(map(str, header)) + " |",
           "|" + "|".join("---" if i == 0 else "--:" for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(map(str, r)) + " |" for r in rows]
    return "\n".join(out)


def _err(x) -> str:
    return "-" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.2g}"


def text(res: dict) -> str:
    from .report import fmt_bytes, fmt_ratio, fmt_time

    meta = res["meta"]
    v = meta["versions"]
    out = [f"vantrel.fit against its incumbents  {meta['date']}  source {meta.get('source') or '?'}  cpu {meta['cpu']} "
           f"({meta['cpus']} cpus, BLAS on one thread)  python {meta['python']}  "
           + "  ".join(f"{k} {v[k]}" for k in v)
           + ("  QUICK run" if meta["quick"] else ""), ""]
    names = list(VANTREL + INCUMBENTS)
    rows = []
    for e in res["cases"]:
        med, r = e["median_s"], e["ratios"]
        f = e["fastest_incumbent"]
        rows.append([f"{e['N']:.0e}".replace("e+0", "e"), e["d"], e["rounds"],
                     *[fmt_time(med.get(k)) for k in names], f or "-",
                     fmt_ratio(r.get(f"{f} / vantrel.fit")), fmt_ratio(r.get(f"{f} / vantrel.fit (sigma)")),
                     fmt_ratio(r.get(f"{f} / PseudoHuberRegressor"))])
    out.append("Median time of one fit (side by side, rotating order); ratios are medians of "
               "per-round ratios.")
    out.append("")
    out.append(_md(["N", "d", "rounds", *names, "fastest incumbent", "incumbent / fit",
                    "incumbent / fit (sigma)", "incumbent / estimator"], rows))
    out.append("")
    rows = []
    for e in res["cases"]:
        rows.append([f"{e['N']:.0e}".replace("e+0", "e"), e["d"],
                     *[_err(e["coef_max_abs_error"].get(k)) for k in names],
                     *[e["n_iter"].get(k, "-") for k in VANTREL],
                     _err(e.get("same_objective_max_abs_diff"))])
    out.append("Max |coefficient - truth| over slopes and intercept; n_iter of the vantrel fits; "
               "|vantrel.fit (sigma) - least_squares| (the same objective).")
    out.append("")
    out.append(_md(["N", "d", *[f"err {k}" for k in names], *[f"n_iter {k}" for k in VANTREL],
                    "fit (sigma) vs least_squares"], rows))
    out.append("")
    its = [f"{k} {e['n_iter'].get(k)}" for e in res["cases"][-1:] for k in INCUMBENTS if k in e["n_iter"]]
    if its:
        out.append("Incumbent iterations at the last size: " + ", ".join(its)
                   + " (least_squares: Jacobian evaluations).")
        out.append("")
    mem = res.get("memory") or {}
    if mem:
        out.append(f"Peak extra memory at N={mem['N']}, d={mem['d']} (tracemalloc / RSS): estimator "
                   f"{fmt_bytes(mem.get('estimator_tracemalloc_bytes'))} / "
                   f"{fmt_bytes(mem.get('estimator_rss_bytes'))} against its copy of "
                   f"{fmt_bytes(mem['estimator_copy_bytes'])} "
                   f"({fmt_ratio(mem.get('estimator_peak_over_copy'))}); vantrel.fit "
                   f"{fmt_bytes(mem.get('fit_tracemalloc_bytes'))} / {fmt_bytes(mem.get('fit_rss_bytes'))} "
                   f"against data of {fmt_bytes(mem['native_data_bytes'])}.")
        out.append("")
    pc = res.get("pass_cost") or {}
    if pc:
        med = pc["median_s"]
        out.append(f"Native passes at N={pc['N']}, d={pc['d']}: "
                   + ", ".join(f"{k} {fmt_time(med.get(k))}" for k in PASSES) + "; "
                   + "; ".join(f"{who} {fmt_time(med.get(who))} = {f['passes']:.1f} weighted_derivs "
                               f"passes with n_iter {f['n_iter']}" for who, f in pc["fits"].items()
                               if f["passes"] is not None) + ".")
        out.append("")
    prof = (res.get("profile") or {}).get("top") or []
    if prof:
        out.append(f"Own time of one vantrel.fit at N={res['profile']['N']}, d={res['profile']['d']} "
                   "(cProfile, top entries):")
        out.append("")
        out.append(_md(["function", "calls", "own", "share"],
                       [[r["function"], r["calls"], fmt_time(r["own_s"]),
                         "-" if r["share"] is None else f"{100 * r['share']:.0f}%"] for r in prof]))
        out.append("")
    rows = []
    for t in res["targets"]:
        m = t["measured"]
        rows.append([t["target"], t["where"], "-" if m is None else f"{m:.2f}",
                     f"{t['kind']} {t['limit']:g}",
                     {True: "met", False: "MISSED", None: "not measured"}[t["met"]]])
    out.append("Targets")
    out.append("")
    out.append(_md(["target", "where", "measured", "needs", "verdict"], rows))
    if res["notes"]:
        out.append("")
        out.append("Notes")
        out.append("")
        out += [f"- {n}" for n in res["notes"]]
    return "\n".join(out)


README_START = "<!-- incumbents: included in the documentation's performance page -->"
README_END = "<!-- /incumbents -->"
FEATURES = """| | vantrel | scikit-learn `HuberRegressor` | statsmodels `RLM` | scipy `least_squares` |
|---|---|---|---|---|
| loss | pseudo-Huber | Huber | Huber (and others) | soft_l1 (pseudo-Huber) and others |
| noise scale | given, or estimated robustly | estimated jointly | MAD | given (`f_scale`) |
| per-item weights / noise scales | yes / yes | weights | no | no |
| several outputs, coupled | yes | no | no | no |
| standard errors | sandwich (HC0 to HC3, cluster), in bounded memory | no | yes | no |
| data beyond memory, Dask | `fit_chunks`, `vantrel.dask` | no | no | no |"""


def incumbents_table(res: dict) -> str:
    """The README's block on the incumbents: what each offers, then the times of this run,
    its date and source revision, and the ratios at the largest case."""
    from .report import fmt_time

    meta = res["meta"]
    rows = [FEATURES]
    for e in res["cases"]:
        med = e["median_s"]
        own = f"{fmt_time(med.get('vantrel.fit'))} (σ given: {fmt_time(med.get('vantrel.fit (sigma)'))})"
        if e is res["cases"][-1]:
            own += f"; estimator {fmt_time(med.get('PseudoHuberRegressor'))}"
        size = f"10^{round(math.log10(e['N']))}" if math.log10(e["N"]).is_integer() else f"{e['N']:,}"
        rows.append(f"| N = {size}, d = {e['d']} | {own} | " + " | ".join(fmt_time(med.get(k)) for k in INCUMBENTS)
                    + " |")
    last = res["cases"][-1]
    fastest = last["fastest_incumbent"]
    ratios = last["ratios"]

    def ratio(who: str) -> str:
        value = ratios.get(f"{fastest} / {who}")
        return "-" if value is None else f"{value:.1f}x"

    mem = res.get("memory") or {}
    memory = mem.get("estimator_peak_over_copy")
    lines = [
        "\n".join(rows), "",
        f"Measured {meta['date'][:10]} at source {meta.get('source') or 'unknown'} by one run of "
        f"`python -m benchmarks.fit_peers{' --quick' if meta['quick'] else ''} --readme` "
        f"({meta['cpu']}, {meta['cpus']} CPUs, shared): the times are medians of one fit each, side by side "
        "in rotating order, with 10% one-sided gross outliers; vantrel on its default threads (every core the "
        "process may use, the same bits on any count), the peers' BLAS on one thread. All four reach "
        "the same slopes; `least_squares` with `f_scale = σ` minimises the same objective as `vantrel.fit(σ)`. "
        f"At N = {last['N']:,}, d = {last['d']}, `vantrel.fit` is {ratio('vantrel.fit')} faster than the fastest "
        f"incumbent ({fastest}), {ratio('vantrel.fit (sigma)')} with σ given and {ratio('PseudoHuberRegressor')} "
        "as the estimator (medians of the per-round ratios)"
        + (f"; the estimator's peak extra memory is {memory:.2f} times its own copy of the data." if memory
           else "."),
    ]
    import textwrap

    lines[-1] = textwrap.fill(lines[-1], width=95, break_on_hyphens=False)
    return "\n".join(lines)


def write_readme(path: pathlib.Path, block: str) -> None:
    """Replace the text between README_START and README_END in ``path`` by ``block``."""
    text = path.read_text(encoding="utf-8")
    start, end = text.find(README_START), text.find(README_END)
    if start < 0 or end < start:
        raise SystemExit(f"{path}: no {README_START!r} ... {README_END!r} block to replace")
    head = text[: start + len(README_START)]
    path.write_text(head + "\n" + block + "\n" + text[end:], encoding="utf-8")


def main(argv: list[str] | None = None) -> int:
    a = parse(sys.argv[1:] if argv is None else argv)
    if a.from_results is not None:
        import json

        block = incumbents_table(json.loads(a.from_results.read_text()))
        print(block)
        if a.readme is not None:
            write_readme(a.readme, block)
        return 0
    _single_threaded_environment()
    from .report import write_json

    res = run(quick=a.quick, sizes=a.sizes, dims=a.dims)
    a.out.mkdir(parents=True, exist_ok=True)
    path = a.out / "results.json"
    write_json(res, path)
    print(text(res))
    block = incumbents_table(res)
    print("\nThe incumbents' table\n\n" + block)
    print(f"\nwrote {path}")
    if a.readme is not None:
        write_readme(a.readme, block)
        print(f"wrote the incumbents' table into {a.readme}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
