"""The printed table, the JSON file and the plot of time against N."""

from __future__ import annotations

import json
import pathlib

MiB = 1 << 20


def fmt_time(s):
    if s is None:
        return "-"
    for unit, f in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= f:
            return f"{s / f:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def fmt_ratio(x):
    return "-" if x is None else f"{x:.2f}x"


def fmt_bytes(b):
    if b is None:
        return "-"
    if b >= MiB:
        return f"{b / MiB:.2f} MiB"
    if b >= 1024:
        return f"{b / 1024:.1f} KiB"
    return f"{b} B"


def _table(header, rows):
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).rjust(w) if i else str(c).ljust(w)  # noqa: E731
                               for i, (c, w) in enumerate(zip(r, widths)))
    out = [line(header), "  ".join("-" * w for w in widths)]
    out += [line(r) for r in rows]
    return "\n".join(out)


def _fmt_target(t):
    v = t["measured"]
    if v is None:
        return "-"
    return fmt_bytes(round(v)) if t.get("unit") == "B" else f"{v:.2f}x"


def _fmt_limit(t):
    return f"{t['kind']} " + (fmt_bytes(t["limit"]) if t.get("unit") == "B" else f"{t['limit']:g}")


VERDICTS = {True: "met", False: "MISSED", None: "not measured"}


def target_rows(results):
    """The target table as rows of strings: figure, where, at filing, measured, needs, verdict."""
    return [[t["target"], t["where"], t.get("at_filing") or "-", _fmt_target(t), _fmt_limit(t),
             VERDICTS[t["met"]]] for t in results["targets"]]


TARGET_HEADER = ["target", "where", "at filing", "measured", "needs", "verdict"]


def _function_table(fn, f):
    derivs = fn == "weighted_derivs"
    update = fn == "update_weights"
    header = ["shape", "module", "numpy", "numba", "stream"]
    header += ["stream+write"] if update else []
    header += ["syrk", "pow only"] if derivs else []
    header += ["acquire", "numpy/mod", "numba/mod", "mod/stream"]
    header += ["mod/stream+write"] if update else []
    header += ["mod/syrk", "pow/mod", "mod/(pow+syrk)"] if derivs else []
    header += ["mod/acquire (net)"]
    rows = []
    for sid, e in f["shapes"].items():
        med, r = e["median_s"], e["ratios"]
        row = [f"{sid} ({e['N']}, {e['m']}, {e['n']})", fmt_time(med.get("module")),
               fmt_time(med.get("numpy")), fmt_time(med.get("numba")),
               fmt_time(med.get(e["stream_floor"])) if e["stream_floor"] else "-"]
        row += [fmt_time(med.get("stream+write (C)"))] if update else []
        if derivs:
            row += [fmt_time(med.get(e["blas_bound"])) if e["blas_bound"] else "-",
                    fmt_time(med.get("pow only"))]
        row += [fmt_time(med.get("acquire+release")), fmt_ratio(r.get("numpy/module")),
                fmt_ratio(r.get("numba/module")), fmt_ratio(r.get("module/stream"))]
        row += [fmt_ratio(r.get("module/stream+write"))] if update else []
        if derivs:
            row += [fmt_ratio(r.get("module/blas")), fmt_ratio(r.get("pow/module")),
                    fmt_ratio(r.get("module/(pow+blas)"))]
        acq = r.get("module/acquire")
        net = r.get("module/acquire (net of loop)")
        row += [f"{fmt_ratio(net)} ({fmt_ratio(acq)} raw)" if acq is not None else "-"]
        rows.append(row)
    return _table(header, rows)


def _cold_table(fn, f):
    update = fn == "update_weights"
    header = ["shape (cold)", "module", "stream"] + (["stream+write"] if update else [])
    header += ["mod/stream"] + (["mod/stream+write"] if update else [])
    header += ["warm mod/stream"]
    rows = []
    for sid, e in f["shapes"].items():
        c = e.get("cold")
        if not c:
            continue
        med, r = c["median_s"], c["ratios"]
        floor = "stream (C)" if "stream (C)" in med else "stream (NumPy)"
        row = [f"{sid} ({e['N']}, {e['m']}, {e['n']})", fmt_time(med.get("module")),
               fmt_time(med.get(floor))]
        row += [fmt_time(med.get("stream+write (C)"))] if update else []
        row += [fmt_ratio(r.get("module/stream"))]
        row += [fmt_ratio(r.get("module/stream+write"))] if update else []
        row += [fmt_ratio(e["ratios"].get("module/stream"))]
        rows.append(row)
    return _table(header, rows) if rows else None


def text(results):
    out = []
    meta = results["meta"]
    out.append(f"vantrel native benchmarks  python {meta['python']}  numpy {meta['numpy']}  "
               f"numba {meta['numba'] or 'not installed'}  cpu {meta['cpu']} ({meta['cpus']} cpus)  "
               f"source {meta.get('source') or '?'}")
    out.append(f"medians over {meta['rounds']['large']} rounds (tiny calls: {meta['rounds']['tiny']}); "
               "ratios are medians of per-round ratios, measured side by side"
               + ("; QUICK run" if meta["quick"] else "")
               + (f"; N scaled by {meta['scale']}" if meta["scale"] != 1.0 else ""))
    out.append(f"streaming loop: {meta.get('stream_loop')}; cold rounds: {meta.get('cold_flush')}")
    ag = results["agreement"]
    out.append("agreement with the NumPy formulations (relative max error <= "
               f"{ag.get('tolerance')}): {'ok' if ag.get('ok') else 'NOT OK, see notes'}")
    for fn, f in results["functions"].items():
        out.append("")
        out.append(f["name"])
        out.append(_function_table(fn, f))
        cold = _cold_table(fn, f)
        if cold:
            out.append("")
            out.append(cold)
    out.append("")
    out.append("time per call. warm: batches of calls, each after one untimed call of its own, so "
               "the inputs are wherever that call leaves them (in L3 when they fit); cold: each call "
               "alone, after every array it touches was evicted from the caches. "
               "stream = the C loop that reads data, weight and scale once (eight accumulators); "
               "stream+write = that, then one store per item; syrk = single-threaded BLAS dsyrk of "
               "the (N, P) gradients; pow only = pow(1 + rsqr*inv_var, -1.5) for every item, in C; "
               "acquire = converting the doubles and acquiring and releasing the same buffers "
               "(net: less one empty loop iteration on both sides)")
    out.append("")
    out.append("peak extra memory of one call")
    rows = []
    for fn, lst in results["memory"].items():
        for row in lst:
            rows.append([f"{fn} ({row['N']}, {row['m']}, {row['n']})",
                         fmt_bytes(row.get("module_tracemalloc_bytes")),
                         fmt_bytes(row.get("module_rss_bytes")),
                         fmt_bytes(row.get("numpy_tracemalloc_bytes")),
                         fmt_bytes(row.get("input_bytes"))])
    out.append(_table(["call", "module (tracemalloc)", "module (RSS)", "numpy (tracemalloc)",
                       "inputs"], rows))
    out.append("")
    out.append("targets")
    out.append(_table(TARGET_HEADER, target_rows(results)))
    if results["notes"]:
        out.append("")
        out.append("notes")
        out += [f"- {n}" for n in results["notes"]]
    return "\n".join(out)


def markdown_targets(results):
    """The target table in Markdown, as benchmarks/README.md shows it."""
    rows = target_rows(results)
    out = ["| " + " | ".join(TARGET_HEADER) + " |", "|---|---|--:|--:|--:|---|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def write_json(results, path: pathlib.Path):
    path.write_text(json.dumps(results, indent=1, sort_keys=False) + "\n")


def plot(results, path: pathlib.Path):
    """Time per call against N, one panel per function, one line per competitor.
    Returns None, or the reason why no plot was made."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed: no plot"
    sweep = results["sweep"]
    if not sweep:
        return "no sweep was run: no plot"
    fig, axes = plt.subplots(1, len(sweep), figsize=(5.2 * len(sweep), 4.4), squeeze=False)
    styles = {"module": ("C0", "o", "-"), "numpy": ("C1", "s", "-"), "numba": ("C2", "^", "-"),
              "streaming pass": ("0.4", "", "--"), "BLAS bound": ("0.4", "", ":")}
    for ax, (fn, s) in zip(axes[0], sweep.items()):
        for name, ys in s["median_s"].items():
            pts = [(n, y) for n, y in zip(s["N"], ys) if y]
            if not pts:
                continue
            c, mk, ls = styles.get(name, ("C3", "x", "-"))
            ax.plot([p[0] for p in pts], [p[1] for p in pts], color=c, marker=mk, linestyle=ls,
                    label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel(f"N (items of {s['m']} x {s['n']})")
        ax.set_ylabel("time per call (s)")
        ax.set_title(fn)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle("linear_regressor_pseudo_huber_fast: median time per call, BLAS on one thread")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return None
