"""What is measured, in which order, and the dictionary that the report and the JSON are made of."""

from __future__ import annotations

import datetime
import os
import pathlib
import subprocess
import sys

import numpy as np

from . import floors, formulations, memory, timing
from .timing import Case

MODULE_NAME = "vantrel.native.linear_regressor_pseudo_huber_fast"
PREFIX = "linear_regressor_pseudo_huber_"
FUNCTIONS = ("objective_func", "update_weights", "weighted_derivs")
SIGMA = 0.7
LAMBDA_B = 1.0
MiB = 1 << 20

# (id, N, m, n): the shapes that the targets name; "common" is the shape of most regressions
# (one observed value, ten regressors and the intercept)
SHAPES = (
    ("tiny", 1, 1, 2),
    ("long", 10**6, 1, 3),
    ("p12", 10**5, 3, 4),
    ("p64", 2 * 10**4, 4, 16),
    ("common", 10**6, 1, 11),
)
STREAM = "stream (C)"
STREAM_WRITE = "stream+write (C)"
SYRK = "BLAS dsyrk"
AGREEMENT_SHAPES = ((1, 1, 2), (29, 1, 3), (31, 3, 4), (17, 4, 16))
SWEEP = {
    "objective_func": ((1, 3), (10, 100, 1000, 10**4, 10**5, 10**6)),
    "update_weights": ((1, 3), (10, 100, 1000, 10**4, 10**5, 10**6)),
    "weighted_derivs": ((3, 4), (10, 100, 1000, 10**4, 10**5)),
}
MEMORY_LADDER = ((10**3, 1, 3), (10**4, 1, 3), (10**5, 1, 3), (10**6, 1, 3), (2 * 10**4, 4, 16))


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Problem:
    """Arrays of one shape: a robust regression problem with heavy-tailed noise."""

    def __init__(self, N, m, n, seed=0):
        rng = np.random.default_rng(seed + 7919 * N + 31 * m + n)
        self.N, self.m, self.n, self.P = N, m, n, m * n
        ab = rng.normal(size=(m, n))
        data = np.empty((N, m, n))
        data[:, :, :-1] = rng.normal(size=(N, m, n - 1))
        truth = np.einsum("ijk,jk->ij", data[:, :, :-1], ab[:, :-1]) + ab[:, -1]
        data[:, :, -1] = truth + 0.3 * rng.standard_t(2.0, size=(N, m))
        self.data = data
        self.model = (ab + 0.05 * rng.normal(size=ab.shape)).ravel()
        self.weight = rng.uniform(0.5, 1.5, size=N)
        self.scale = rng.uniform(0.5, 2.0, size=N)
        self.residual = np.zeros(m)
        self.grad = np.zeros((m, n))
        self.atot = np.zeros(self.P)
        self.AlBtot = np.zeros((self.P, self.P))
        self.new_weight = np.zeros(N)

    @property
    def label(self):
        return f"({self.N}, {self.m}, {self.n})"

    def args(self, fn):
        if fn == "objective_func":
            return (SIGMA, self.model, self.data, self.weight, self.scale, self.residual)
        if fn == "update_weights":
            return (SIGMA, self.model, self.data, self.weight, self.scale, self.residual,
                    self.new_weight)
        return (SIGMA, LAMBDA_B, self.model, self.data, self.weight, self.scale, self.residual,
                self.grad, self.atot, self.AlBtot)

    def fresh_outputs(self):
        self.residual[:] = 0.0
        self.grad[:] = 0.0
        self.atot[:] = 0.0
        self.AlBtot[:] = 0.0
        self.new_weight[:] = 0.0


def _outputs(p, fn, result):
    if fn == "objective_func":
        return {"value": np.array([result]), "residual": p.residual.copy()}
    if fn == "update_weights":
        return {"new_weight": p.new_weight.copy(), "residual": p.residual.copy()}
    return {"atot": p.atot.copy(), "AlBtot": p.AlBtot.copy(), "residual": p.residual.copy(),
            "grad": p.grad.copy()}


def _rel_err(a, b):
    scale = max(float(np.max(np.abs(b))) if b.size else 0.0, 1e-300)
    return float(np.max(np.abs(a - b))) / scale if a.size else 0.0


class Suite:
    def __init__(self, quick=False, scale=1.0, use_numba=True, out=None):
        self.quick = quick
        self.scale = scale
        self.out = out
        self.notes: list[str] = []
        self.results = {
            "meta": {},
            "notes": self.notes,
            "agreement": {},
            "functions": {fn: {"name": PREFIX + fn, "shapes": {}} for fn in FUNCTIONS},
            "memory": {fn: [] for fn in FUNCTIONS},
            "sweep": {},
            "targets": [],
        }
        self.rounds = 5 if quick else 21
        self.min_time = 0.002 if quick else 0.02
        self.big_rounds = 3 if quick else 21
        self.big_min_time = 0.0005 if quick else 0.005
        self.module, self.funcs = self._load_module()
        self.numba, self.numba_funcs = self._load_numba() if use_numba else (None, {})
        if not use_numba:
            self.notes.append("numba column switched off (--no-numba)")
        self.helper, why = floors.build_helper()
        if self.helper is None:
            self.notes.append(f"acquire-and-release floor, the C streaming pass and the pow cost "
                              f"skipped ({why}); the streaming floor is NumPy's, slower than memory")
        self.flush, self.flush_how = floors.make_flusher(self.helper)

    # -- set-up -----------------------------------------------------------------------------
    def _load_module(self):
        try:
            import importlib

            mod = importlib.import_module(MODULE_NAME)
        except Exception as e:  # noqa: BLE001 - any failure to import is reported, not fatal
            self.notes.append(f"module not importable ({type(e).__name__}: {e}); module column empty")
            return None, {}
        funcs = {}
        for fn in FUNCTIONS:
            f = getattr(mod, PREFIX + fn, None)
            if f is None:
                self.notes.append(f"module has no {PREFIX + fn}; its rows have no module column")
            else:
                funcs[fn] = f
        return mod, funcs

    def _load_numba(self):
        try:
            import numba

            from . import numba_loops
        except Exception as e:  # noqa: BLE001
            self.notes.append(f"numba column skipped: numba is not usable here ({type(e).__name__}: {e})")
            return None, {}
        return numba, {fn: getattr(numba_loops, fn) for fn in FUNCTIONS}

    def _n(self, N):
        return max(1, int(round(N * self.scale))) if N > 1 else N

    # -- agreement --------------------------------------------------------------------------
    def check_agreement(self):
        """Every competitor against the NumPy formulation at small sizes, once, before timing.
        Also compiles the numba loops, so that no compile time is timed."""
        out = {}
        ok = True
        tol = 1e-9
        for (N, m, n) in AGREEMENT_SHAPES:
            p = Problem(N, m, n, seed=1)
            for fn in FUNCTIONS:
                p.fresh_outputs()
                ref = _outputs(p, fn, getattr(formulations, fn)(*p.args(fn)))
                for who, table in (("module", self.funcs), ("numba", self.numba_funcs)):
                    f = table.get(fn)
                    if f is None:
                        continue
                    p.fresh_outputs()
                    try:
                        got = _outputs(p, fn, f(*p.args(fn)))
                    except Exception as e:  # noqa: BLE001
                        table.pop(fn)
                        self.notes.append(f"{who} {PREFIX + fn} failed on {p.label}: "
                                          f"{type(e).__name__}: {e}; its column is dropped")
                        ok = False
                        continue
                    err = max(_rel_err(got[k], ref[k]) for k in ref)
                    out.setdefault(fn, {}).setdefault(who, {})[p.label] = err
                    if not err <= tol:
                        ok = False
                        self.notes.append(f"DISAGREEMENT: {who} {PREFIX + fn} at {p.label} differs "
                                          f"from the NumPy formulation by {err:.3g} (relative)")
        self.results["agreement"] = {"tolerance": tol, "ok": ok, "max_relative_error": out}
        log(f"agreement with the NumPy formulations: {'ok' if ok else 'NOT OK'}")

    # -- timing -----------------------------------------------------------------------------
    def _cases(self, p, fn, with_floors=True):
        a = p.args(fn)
        cases = {}
        if fn in self.funcs:
            cases["module"] = Case(self.funcs[fn], *a)
        cases["numpy"] = Case(getattr(formulations, fn), *a)
        if fn in self.numba_funcs:
            cases["numba"] = Case(self.numba_funcs[fn], *a)
        if not with_floors:
            return cases
        cases.update(self._stream_cases(p, fn))
        cases["stream (NumPy)"] = Case(floors.numpy_stream, p.data, p.weight, p.scale)
        if fn == "weighted_derivs":
            G = formulations.gradient_matrix(p.model, p.data)
            for name, f in floors.blas_candidates(G).items():
                cases[f"BLAS {name}"] = Case(f)
            if self.helper is not None:
                u = formulations.inputs_of_pow(SIGMA, p.model, p.data, p.scale)
                cases["pow only"] = Case(self.helper.pow_sum, u, -1.5)
        return cases

    def _stream_cases(self, p, fn):
        """The C streaming floors of one call: every byte it reads, read once; for the weight
        update also that pass followed by a store of each new weight."""
        if self.helper is None:
            return {}
        out = {STREAM: Case(self.helper.stream_sum, p.data, p.weight, p.scale)}
        if fn == "update_weights":
            out[STREAM_WRITE] = Case(self.helper.stream_sum_fill, p.new_weight, p.data, p.weight,
                                     p.scale)
        return out

    def _cold_cases(self, p, fn):
        cases = {}
        if fn in self.funcs:
            cases["module"] = Case(self.funcs[fn], *p.args(fn))
        cases.update(self._stream_cases(p, fn))
        if self.helper is None:
            cases["stream (NumPy)"] = Case(floors.numpy_stream, p.data, p.weight, p.scale)
        return cases

    @staticmethod
    def _fastest(samples, prefix):
        names = [k for k in samples if k.startswith(prefix)]
        if not names:
            return None
        return min(names, key=lambda k: timing.median(samples[k]))

    def _stream_floor(self, samples):
        return STREAM if STREAM in samples else ("stream (NumPy)" if "stream (NumPy)" in samples else None)

    @staticmethod
    def _stream_ratios(samples, ratios, floor):
        mod = samples.get("module")
        if not mod:
            return
        if floor:
            ratios["module/stream"] = timing.ratio(mod, samples[floor])
        if STREAM_WRITE in samples:
            ratios["module/stream+write"] = timing.ratio(mod, samples[STREAM_WRITE])

    def time_shape(self, shape_id, N, m, n):
        N = self._n(N)
        p = Problem(N, m, n)
        tiny = shape_id == "tiny"
        for fn in FUNCTIONS:
            log(f"timing {PREFIX + fn} at {p.label}")
            p.fresh_outputs()
            cases = self._cases(p, fn)
            if tiny and self.helper is not None:
                cases["acquire+release"] = Case(self.helper.acquire_release, *p.args(fn))
            rounds, min_time = (self.rounds, self.min_time) if tiny else (self.big_rounds, self.big_min_time)
            s = timing.measure(cases, rounds, min_time, loop_overhead=tiny, warm_start=True)
            entry = {"N": N, "m": m, "n": n, "P": p.P, "rounds": rounds,
                     "median_s": {k: timing.median(v) for k, v in s.items()},
                     "samples_s": s, "ratios": {}}
            stream = self._stream_floor(s)
            # the bound the targets name is syrk; NumPy's G.T @ G only where SciPy is missing
            blas = SYRK if SYRK in s else self._fastest(s, "BLAS")
            entry["stream_floor"] = stream
            entry["blas_bound"] = blas
            r = entry["ratios"]
            mod = s.get("module")
            self._stream_ratios(s, r, stream)
            if mod:
                r["numpy/module"] = timing.ratio(s["numpy"], mod)
                if "numba" in s:
                    r["numba/module"] = timing.ratio(s["numba"], mod)
                if "stream (NumPy)" in s and stream != "stream (NumPy)":
                    r["module/stream (NumPy)"] = timing.ratio(mod, s["stream (NumPy)"])
                if blas:
                    r["module/blas"] = timing.ratio(mod, s[blas])
                if "pow only" in s:
                    r["pow/module"] = timing.ratio(s["pow only"], mod)
                    if blas:
                        r["module/(pow+blas)"] = timing.ratio_to_sum(mod, s["pow only"], s[blas])
                if "acquire+release" in s:
                    r["module/acquire"] = timing.ratio(mod, s["acquire+release"])
                    loop = s["(loop)"]
                    r["module/acquire (net of loop)"] = timing.median(
                        [(a - c) / (b - c) for a, b, c in zip(mod, s["acquire+release"], loop) if b > c])
            if "numba" in s and blas:
                r["numba/blas"] = timing.ratio(s["numba"], s[blas])
            if not tiny:
                log(f"timing {PREFIX + fn} at {p.label}, cold ({self.flush_how})")
                p.fresh_outputs()
                c = timing.measure_cold(self._cold_cases(p, fn), rounds, self.flush)
                cold = {"rounds": rounds, "median_s": {k: timing.median(v) for k, v in c.items()},
                        "samples_s": c, "ratios": {}}
                self._stream_ratios(c, cold["ratios"], self._stream_floor(c))
                entry["cold"] = cold
            self.results["functions"][fn]["shapes"][shape_id] = entry

    def time_all(self):
        for shape_id, N, m, n in SHAPES:
            self.time_shape(shape_id, N, m, n)

    # -- memory -----------------------------------------------------------------------------
    def measure_memory(self):
        rss_ok = memory.rss_supported()
        if not rss_ok:
            self.notes.append("peak RSS cannot be reset on this kernel: memory is tracemalloc only")
        seen = set()
        for (N, m, n) in MEMORY_LADDER:
            N = self._n(N)
            if (N, m, n) in seen:
                continue
            seen.add((N, m, n))
            p = Problem(N, m, n, seed=2)
            log(f"peak memory at {p.label}")
            for fn in FUNCTIONS:
                a = p.args(fn)
                row = {"N": N, "m": m, "n": n, "input_bytes": p.data.nbytes + 2 * p.weight.nbytes}
                np_call = (lambda f=getattr(formulations, fn), a=a: f(*a))
                row["numpy_tracemalloc_bytes"] = memory.peak_tracemalloc(np_call)
                if fn in self.funcs:
                    call = (lambda f=self.funcs[fn], a=a: f(*a))
                    row["module_tracemalloc_bytes"] = memory.peak_tracemalloc(call)
                    row["module_rss_bytes"] = memory.peak_rss(call) if rss_ok else None
                self.results["memory"][fn].append(row)

    # -- sweep ------------------------------------------------------------------------------
    def sweep(self):
        rounds = 3 if self.quick else 7
        for fn in FUNCTIONS:
            (m, n), Ns = SWEEP[fn]
            Ns = sorted({self._n(N) for N in Ns})
            if self.quick:
                Ns = Ns[:4]
            series: dict[str, list] = {}
            for N in Ns:
                p = Problem(N, m, n, seed=3)
                log(f"sweep {PREFIX + fn} at {p.label}")
                cases = self._cases(p, fn, with_floors=False)
                if fn == "weighted_derivs":
                    G = formulations.gradient_matrix(p.model, p.data)
                    for name, f in floors.blas_candidates(G).items():
                        cases[f"BLAS {name}"] = Case(f)
                elif self.helper is not None:
                    cases[STREAM] = Case(self.helper.stream_sum, p.data, p.weight, p.scale)
                else:
                    cases["stream (NumPy)"] = Case(floors.numpy_stream, p.data, p.weight, p.scale)
                s = timing.measure(cases, rounds, self.big_min_time, warm_start=True)
                med = {k: timing.median(v) for k, v in s.items()}
                # one line per limit: the C pass, and syrk (the faster BLAS route without SciPy)
                for prefix, label in (("stream", "streaming pass"), ("BLAS", "BLAS bound")):
                    names = [k for k in med if k.startswith(prefix)]
                    if names:
                        med[label] = med[SYRK] if SYRK in med else min(med[k] for k in names)
                    for k in names:
                        med.pop(k)
                for k, v in med.items():
                    series.setdefault(k, [None] * len(Ns))[Ns.index(N)] = v
            self.results["sweep"][fn] = {"m": m, "n": n, "N": Ns, "median_s": series}

    # -- targets ----------------------------------------------------------------------------
    # what issue 14 measured when it was filed, shown beside each figure
    AT_FILING = {
        ("objective_func", "long"): "2.24", ("update_weights", "long"): "2.49",
        ("objective_func", "p12"): "4.2", ("update_weights", "p12"): "4.1",
        "p64 blas": "2.90", "common pow+blas": "1.75", ("numba", "p12"): "3.97",
        ("numba", "p64"): "4.99", "tiny": "1.30-1.39", "memory": "104 B",
    }
    MEMORY_LIMIT_BYTES = 104

    def evaluate_targets(self):
        T = self.results["targets"]
        F = self.results["functions"]
        A = self.AT_FILING

        def add(target, measured, limit, kind, where, at_filing=None, unit="x"):
            met = None if measured is None else (measured >= limit if kind == ">=" else measured <= limit)
            T.append({"target": target, "where": where, "measured": measured, "limit": limit,
                      "kind": kind, "met": met, "at_filing": at_filing, "unit": unit})

        def where(e, with_p=False):
            return f"({e['N']}, {e['m']}, {e['n']})" + (f" P={e['P']}" if with_p else "")

        for fn in ("objective_func", "update_weights"):
            e = F[fn]["shapes"].get("long")
            if e:
                add(f"{fn}: module / streaming read, cold (DRAM)",
                    e.get("cold", {}).get("ratios", {}).get("module/stream"), 1.25, "<=", where(e))
                add(f"{fn}: module / streaming read, warm", e["ratios"].get("module/stream"), 1.25,
                    "<=", where(e), A[(fn, "long")])
        for fn in ("objective_func", "update_weights"):
            e = F[fn]["shapes"].get("p12")
            if e:
                add(f"{fn}: module / streaming read, warm (in L3)", e["ratios"].get("module/stream"),
                    2.0, "<=", where(e), A[(fn, "p12")])
        d = F["weighted_derivs"]["shapes"]
        if "p64" in d:
            e = d["p64"]
            add(f"weighted_derivs: module / {e['blas_bound'] or 'BLAS syrk'}",
                e["ratios"].get("module/blas"), 2.0, "<=", where(e, True), A["p64 blas"])
        if "common" in d:
            e = d["common"]
            add(f"weighted_derivs: module / (pow per item + {e['blas_bound'] or 'BLAS syrk'})",
                e["ratios"].get("module/(pow+blas)"), 1.0, "<=", where(e, True), A["common pow+blas"])
        for sid in ("p12", "p64"):
            if sid in d:
                e = d[sid]
                add("weighted_derivs: Numba / module", e["ratios"].get("numba/module"), 4.0, ">=",
                    where(e, True), A[("numba", sid)])
        for fn in FUNCTIONS:
            e = F[fn]["shapes"].get("tiny")
            if e:
                add(f"{fn}: tiny call / acquire-and-release floor (net of loop)",
                    e["ratios"].get("module/acquire (net of loop)"), 1.3, "<=", where(e), A["tiny"])
        for fn in FUNCTIONS:
            rows = self.results["memory"][fn]
            vals = [r["module_tracemalloc_bytes"] for r in rows
                    if r.get("module_tracemalloc_bytes") is not None]
            if rows:
                add(f"{fn}: extra memory per call (tracemalloc, max over N)",
                    max(vals) if vals else None, self.MEMORY_LIMIT_BYTES, "<=",
                    f"N up to {max(r['N'] for r in rows)}", A["memory"], unit="B")
        self._pow_note()
        self._bind_notes()

    def _pow_note(self):
        for sid, e in self.results["functions"]["weighted_derivs"]["shapes"].items():
            share = e["ratios"].get("pow/module")
            if share is not None and share >= 0.3:
                med = e["median_s"]
                self.notes.append(
                    f"weighted_derivs at ({e['N']}, {e['m']}, {e['n']}): the one pow per item alone "
                    f"takes {med['pow only'] * 1e3:.3g} ms of the module's {med['module'] * 1e3:.3g} ms "
                    f"({100 * share:.0f}%); the rest of the item is {100 * (1 - share):.0f}%")

    def _bind_notes(self):
        """What sets the pace of the streaming functions: a call whose time barely moves when
        its inputs come from DRAM instead of the caches, while the floor's does, is bound by
        its arithmetic, not by memory."""
        for fn in ("objective_func", "update_weights"):
            for sid in ("long", "p12"):
                e = self.results["functions"][fn]["shapes"].get(sid)
                cold = (e or {}).get("cold", {}).get("median_s", {})
                warm = (e or {}).get("median_s", {})
                if not (cold.get("module") and warm.get("module") and cold.get(STREAM)
                        and warm.get(STREAM)):
                    continue
                per_item = warm["module"] / e["N"] * 1e9
                self.notes.append(
                    f"{fn} at ({e['N']}, {e['m']}, {e['n']}): cold / warm is "
                    f"{cold['module'] / warm['module']:.2f} for the module and "
                    f"{cold[STREAM] / warm[STREAM]:.2f} for the streaming read; the module takes "
                    f"{per_item:.3g} ns per item warm, the read {warm[STREAM] / e['N'] * 1e9:.3g} ns")
        e = self.results["functions"]["weighted_derivs"]["shapes"].get("common")
        med = (e or {}).get("median_s", {})
        if med.get("module") and med.get("pow only") and e.get("blas_bound") in med:
            self.notes.append(
                f"weighted_derivs at ({e['N']}, {e['m']}, {e['n']}): module {med['module'] * 1e3:.3g} ms "
                f"against pow {med['pow only'] * 1e3:.3g} ms + {e['blas_bound']} "
                f"{med[e['blas_bound']] * 1e3:.3g} ms")

    # -- meta -------------------------------------------------------------------------------
    def collect_meta(self, blas_info):
        cpu = timing.cpu_model()
        self.results["meta"] = {
            "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "python": sys.version.split()[0],
            "numpy": np.__version__,
            "numba": getattr(self.numba, "__version__", None),
            "module": getattr(self.module, "__file__", None),
            "cpu": cpu,
            "cpus": os.cpu_count(),
            "quick": self.quick,
            "scale": self.scale,
            "rounds": {"tiny": self.rounds, "large": self.big_rounds, "sweep": 3 if self.quick else 7},
            "blas": blas_info,
            "openblas_env": {k: os.environ[k] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
                             if k in os.environ},
            "sigma": SIGMA,
            "lambda_b": LAMBDA_B,
            "source": _source_commit(),
            "stream_loop": self.helper.stream_kind() if self.helper is not None else "numpy",
            "cold_flush": self.flush_how,
            "last_level_cache_bytes": floors.last_level_cache_bytes(),
            "load_average": _load_average(),
        }


def _source_commit():
    """The checkout's commit, with "+changes" when tracked files differ from it."""
    root = pathlib.Path(__file__).resolve().parent.parent
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=root, capture_output=True,
                              text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=root,
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None
    return (head + ("+changes" if dirty else "")) or None


def _load_average():
    try:
        return list(os.getloadavg())
    except OSError:
        return None


def run(quick=False, scale=1.0, use_numba=True, sweep=True):
    """Runs everything and returns the results dictionary."""
    limiter = None
    blas_info = None
    try:
        from threadpoolctl import threadpool_info, threadpool_limits

        limiter = threadpool_limits(limits=1)
        blas_info = [{k: d.get(k) for k in ("internal_api", "version", "num_threads", "architecture")}
                     for d in threadpool_info()]
    except ImportError:
        blas_info = "threadpoolctl not installed: BLAS limited by OPENBLAS/OMP/MKL_NUM_THREADS=1"
    try:
        s = Suite(quick=quick, scale=scale, use_numba=use_numba)
        if limiter is None:
            s.notes.append(blas_info)
        s.collect_meta(blas_info)
        s.check_agreement()
        s.time_all()
        s.measure_memory()
        if sweep:
            s.sweep()
        s.evaluate_targets()
        s.results["meta"]["load_average_end"] = _load_average()
        return s.results
    finally:
        if limiter is not None:
            limiter.restore_original_limits()
