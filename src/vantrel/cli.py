"""The ``vantrel`` command: robust fits of files from the shell.

::

    vantrel fit data.csv --target y [--sigma S] [--json out.json] [--plot out.png]
    vantrel fit data.npz
    vantrel fit data.npy
    vantrel fit part-*.npy --sigma S [--progress]

A ``.csv`` file has a header row; ``--target`` names the column(s) to predict and
every other column is a regressor; the fit has an intercept per target.  A
``.npz`` file holds ``data`` (N, m, n) in the native layout and optionally
``weight`` (N,) and ``scale`` (N,); a ``.npy`` file holds ``data``.  Several
``.npy``/``.npz`` files are the chunks of one data set, fitted by ``vantrel.fit_chunks``
with one file in memory at a time.

The summary table goes to stdout.  Problems with the command line, the input
or the fit are one ``error: ...`` line on stderr and exit status 2; a failure to
write an output file exits with status 1.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import pathlib
import sys
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NoReturn

import numpy as np

from ._fit import FitResult

USAGE_ERROR = 2
OUTPUT_ERROR = 1


class CommandError(Exception):
    """A problem to report as one ``error:`` line and ``status``."""

    def __init__(self, message: str, status: int = USAGE_ERROR):
        super().__init__(message)
        self.status = status


class _Parser(argparse.ArgumentParser):
    """argparse with its errors as one line: the usage is one ``--help`` away."""

    def error(self, message: str) -> NoReturn:
        raise CommandError(f"{message} (see '{self.prog} --help')")


@dataclass
class Problem:
    """What to fit, read from one file."""

    # Native layout (N, m, n) for .npz/.npy input; the csv path keeps X and Y.
    data: np.ndarray | None = None
    weight: np.ndarray | None = None
    scale: np.ndarray | None = None
    X: np.ndarray | None = None  # (N, d)
    Y: np.ndarray | None = None  # (N, t)
    regressors: tuple[str, ...] = ()
    targets: tuple[str, ...] = ()


# ----------------------------------------------------------------------------
# Arguments


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive finite number, got {text!r}")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    """The parser of the ``vantrel`` command.

    Returns
    -------
    argparse.ArgumentParser
        The parser, with its ``fit`` subcommand; its errors are raised as one-line
        messages rather than printed with the usage.
    """
    from . import __version__

    parser = _Parser(prog="vantrel", description="Robust linear regression with the pseudo-Huber loss.")
    parser.add_argument("--version", action="version", version=f"vantrel {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)
    fit = commands.add_parser(
        "fit", help="fit a .csv, .npz or .npy file and print the summary",
        description="Fit a data file by minimising the pseudo-Huber objective and print the summary table.",
        epilog="A .csv file has a header row; the columns named by --target are predicted from all the "
        "others, with an intercept per target. A .npz file holds 'data' (N, m, n): row j of an item "
        "holds n-1 regressors and then the observed value; optionally 'weight' (N,) and 'scale' (N,). "
        "A .npy file holds 'data'. In --json, row j of A and b belongs to target j, in --target order, "
        "and the columns of A follow the regressors in the order of the header. Several targets are "
        "fitted together, as the rows of one item: the loss of a line of the file is on the norm of its "
        "residuals, with one sigma.",
    )
    fit.add_argument("paths", type=pathlib.Path, nargs="+", metavar="FILE",
                     help="a .csv, .npz or .npy file; or several .npy/.npz files, the chunks of one data set "
                     "fitted one file in memory at a time (no --plot then)")
    fit.add_argument("--target", metavar="COLS", help="for a .csv: the column(s) to predict, comma-separated")
    fit.add_argument("--sigma", type=_positive_float, metavar="S",
                     help="loss scale sigma, in the units of the targets (default: estimated robustly)")
    fit.add_argument("--tol", type=_positive_float, metavar="T",
                     help="relative tolerance that ends the iterations (default: that of vantrel.fit)")
    fit.add_argument("--max-iter", type=_positive_int, metavar="K",
                     help="most iterations (default: that of vantrel.fit)")
    fit.add_argument("--progress", action="store_true",
                     help="show a progress bar of the passes over the items on stderr")
    fit.add_argument("--json", type=pathlib.Path, metavar="OUT", help="also write the fit as JSON to OUT")
    fit.add_argument("--plot", type=pathlib.Path, metavar="OUT",
                     help="also write a PNG plot to OUT (needs matplotlib)")
    return parser


def _fit_options(args: argparse.Namespace) -> dict[str, Any]:
    """The keywords that ``vantrel.fit`` and ``fit_xy`` share (``progress=`` belongs here too).

    Options left out keep the defaults of the fit functions."""
    given = {"tol": args.tol, "max_iter": args.max_iter, "progress": args.progress or None}
    return {key: value for key, value in given.items() if value is not None}


# ----------------------------------------------------------------------------
# Input


def _read_csv(path: pathlib.Path, target: str | None) -> Problem:
    if target is None:
        raise CommandError(f"{path}: a .csv input needs --target, the column(s) to predict")
    with open(path, newline="", encoding="utf-8-sig") as file:
        rows = list(csv.reader(file))
    # Blank lines (a trailing newline or two) carry no item.
    numbered = [(line, row) for line, row in enumerate(rows, start=1) if any(cell.strip() for cell in row)]
    if not numbered:
        raise CommandError(f"{path}: the file is empty; a .csv input needs a header row")
    (_, header), body = numbered[0], numbered[1:]
    columns = [name.strip() for name in header]
    if any(not name for name in columns):
        raise CommandError(f"{path}: the header has an empty column name")
    repeated = sorted({name for name in columns if columns.count(name) > 1})
    if repeated:
        raise CommandError(f"{path}: the header repeats the column(s) {', '.join(repeated)}")
    targets = [name.strip() for name in target.split(",")]
    if any(not name for name in targets) or len(set(targets)) != len(targets):
        raise CommandError(f"--target {target!r}: name each column once, separated by commas")
    unknown = [name for name in targets if name not in columns]
    if unknown:
        raise CommandError(f"--target {', '.join(unknown)}: not a column of {path} "
                           f"(the columns are {', '.join(columns)})")
    if not body:
        raise CommandError(f"{path}: no data rows after the header")
    for line, row in body:
        if len(row) != len(columns):
            raise CommandError(f"{path}, line {line}: {len(row)} value(s) where the header has {len(columns)}")
    try:
        values = np.array([row for _, row in body], dtype=np.float64)
    except ValueError:
        values = None
    if values is None or not np.isfinite(values).all():
        # Find the first culprit for the message; only failures pay for the scan.
        for line, row in body:
            for name, cell in zip(columns, row):
                try:
                    number = float(cell)
                except ValueError:
                    raise CommandError(f"{path}, line {line}, column {name}: not a number: {cell.strip()!r}") \
                        from None
                if not math.isfinite(number):
                    raise CommandError(f"{path}, line {line}, column {name}: not a finite number: "
                                       f"{cell.strip()!r}")
    assert values is not None
    where = [columns.index(name) for name in targets]
    regressors = [name for name in columns if name not in targets]
    return Problem(
        X=np.ascontiguousarray(values[:, [columns.index(name) for name in regressors]]),
        Y=np.ascontiguousarray(values[:, where]),
        regressors=tuple(regressors), targets=tuple(targets),
    )


def _as_float(path: pathlib.Path, key: str, value: np.ndarray) -> np.ndarray:
    if value.dtype == bool or not np.issubdtype(value.dtype, np.number) or np.iscomplexobj(value):
        raise CommandError(f"{path}: '{key}' must hold real numbers, not {value.dtype}")
    return np.asarray(value, dtype=np.float64)


def _read_npz(path: pathlib.Path) -> Problem:
    try:
        with np.load(path, allow_pickle=False) as archive:
            if not isinstance(archive, np.lib.npyio.NpzFile):
                raise CommandError(f"{path}: not an .npz archive")
            arrays = {key: archive[key] for key in archive.files if key in ("data", "weight", "scale")}
    except (OSError, ValueError, EOFError) as err:
        raise CommandError(f"{path}: cannot read it as .npz: {err}") from None
    if "data" not in arrays:
        raise CommandError(f"{path}: an .npz input needs an array named 'data'")
    weight, scale = (_as_float(path, key, arrays[key]) if key in arrays else None for key in ("weight", "scale"))
    return Problem(data=_as_float(path, "data", arrays["data"]), weight=weight, scale=scale)


def _read_npy(path: pathlib.Path) -> Problem:
    try:
        data = np.load(path, allow_pickle=False)
    except (OSError, ValueError, EOFError) as err:
        raise CommandError(f"{path}: cannot read it as .npy: {err}") from None
    if not isinstance(data, np.ndarray):
        raise CommandError(f"{path}: not an .npy file")
    return Problem(data=_as_float(path, "data", data))


READERS = {".csv": "csv", ".npz": "npz", ".npy": "npy"}


def read_problem(path: pathlib.Path, target: str | None) -> Problem:
    """Read ``path`` by its extension; :class:`CommandError` tells what is wrong with it."""
    kind = READERS.get(path.suffix.lower())
    if kind is None:
        raise CommandError(f"{path}: unknown extension {path.suffix!r}; expected .csv, .npz or .npy")
    if not path.exists():
        raise CommandError(f"{path}: no such file")
    if not path.is_file():
        raise CommandError(f"{path}: not a file")
    if kind != "csv" and target is not None:
        raise CommandError(f"--target applies to .csv input only; {path} is in the native layout")
    try:
        if kind == "csv":
            return _read_csv(path, target)
        return _read_npz(path) if kind == "npz" else _read_npy(path)
    except UnicodeDecodeError:
        raise CommandError(f"{path}: not a text file") from None
    except OSError as err:
        raise CommandError(f"{path}: {err.strerror or err}") from None


def _check_output(inputs: pathlib.Path, output: pathlib.Path | None, option: str) -> None:
    """Refuse, before the fit, an output that cannot be written or that would replace the input."""
    if output is None:
        return
    if inputs.exists() and output.exists() and os.path.samefile(inputs, output):
        raise CommandError(f"{option} {output}: that is the input file")
    if output.is_dir():
        raise CommandError(f"{option} {output}: that is a directory")
    if not output.parent.is_dir():
        raise CommandError(f"{option} {output}: no such directory {output.parent}")


# ----------------------------------------------------------------------------
# Fit and outputs


def coefficient_names(regressors: Sequence[str], targets: Sequence[str]) -> list[str]:
    """``target:column`` per coefficient, in the model layout ([A | b] row by row, a row per target)."""
    intercept = "intercept" if "intercept" not in regressors else "(intercept)"
    return [f"{target}:{name}" for target in targets for name in (*regressors, intercept)]


def run_fit(problem: Problem, sigma: float | None,
            options: dict[str, Any]) -> tuple[FitResult, np.ndarray, list[str] | None]:
    """Fit ``problem``; returns the FitResult, its data in the native layout and the coefficient names."""
    if problem.X is not None and problem.Y is not None:
        from ._design import fit_xy

        design = fit_xy(problem.X, problem.Y, sigma=sigma, **options)
        n_items, t = problem.Y.shape
        d = problem.X.shape[1]
        data = np.concatenate([np.broadcast_to(problem.X[:, None, :], (n_items, t, d)), problem.Y[:, :, None]],
                              axis=2)
        return design.result, data, coefficient_names(problem.regressors, problem.targets)
    from ._fit import fit

    assert problem.data is not None
    return fit(problem.data, problem.weight, problem.scale, sigma=sigma, **options), problem.data, None


def _numbers(values: Any) -> Any:
    """Nested lists of floats, with None where JSON has no number (NaN, infinities)."""
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 0:
        value = float(array)
        return value if math.isfinite(value) else None
    return [_numbers(item) for item in array]


def result_json(result: FitResult) -> dict[str, Any]:
    """The fit as the JSON object that ``--json`` writes."""
    return {
        "A": _numbers(result.A), "b": _numbers(result.b),
        "stderr_A": _numbers(result.stderr_A), "stderr_b": _numbers(result.stderr_b),
        "sigma": _numbers(result.sigma), "objective": _numbers(result.objective),
        "n_iter": int(result.n_iter), "converged": bool(result.converged),
    }


def _write(path: pathlib.Path, what: str, write: Any) -> None:
    try:
        write()
    except OSError as err:
        raise CommandError(f"cannot write the {what} to {path}: {err.strerror or err}", OUTPUT_ERROR) from None


def command_fit(args: argparse.Namespace) -> int:
    chunked = len(args.paths) > 1
    args.path = args.paths[0]
    for path in args.paths:
        if chunked and path.suffix.lower() not in (".npy", ".npz"):
            raise CommandError(f"{path}: several files are the chunks of one data set, each .npy or .npz")
        _check_output(path, args.json, "--json")
        _check_output(path, args.plot, "--plot")
    if chunked and (args.target is not None or args.plot is not None):
        raise CommandError(f"{'--target' if args.target is not None else '--plot'} needs a single input file")
    if args.plot is not None:
        from . import _plot

        if not _plot.available():
            raise CommandError(f"--plot: {_plot.MISSING}")
    problem = None if chunked else read_problem(args.path, args.target)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if problem is None:
                from .chunks import fit_chunks

                result, data, names = fit_chunks(args.paths, sigma=args.sigma, **_fit_options(args)), None, None
            else:
                result, data, names = run_fit(problem, args.sigma, _fit_options(args))
        except ValueError as err:
            raise CommandError(str(err)) from None
        except ZeroDivisionError:
            # The native passes divide by (sigma*scale)^2.
            raise CommandError("the fit failed: sigma * scale is so small that its square underflows") from None
        except ArithmeticError as err:
            raise CommandError(f"the fit failed: {err or type(err).__name__}") from None
    for warning in caught:
        print(f"warning: {warning.message}", file=sys.stderr)
    print(result.summary(names))

    if args.json is not None:
        text = json.dumps(result_json(result), indent=2, allow_nan=False) + "\n"
        _write(args.json, "JSON", lambda: args.json.write_text(text, encoding="utf-8"))
    if args.plot is not None and problem is not None and data is not None:
        from . import _plot

        m = data.shape[1]
        if problem.targets:
            labels = (problem.regressors[0] if len(problem.regressors) == 1 else "x", ", ".join(problem.targets))
        else:
            labels = ("x", "y" if m == 1 else f"y, all {m} rows")
        plotted = data
        _write(args.plot, "plot", lambda: _plot.plot_fit(args.plot, plotted, result, title=args.path.name,
                                                          labels=labels))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``vantrel`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments, without the program's name; default ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 after a fit, 2 for a problem with the command line, the input
        or the fit (reported as one ``error:`` line on stderr), 1 when an output file
        cannot be written.
    """
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as stop:  # --help and --version
            return stop.code if isinstance(stop.code, int) else 0
        return command_fit(args)
    except CommandError as err:
        print(f"error: {err}", file=sys.stderr)
        return err.status


if __name__ == "__main__":
    sys.exit(main())
