"""The ``vantrel`` command: robust fits of files from the shell.

::

    vantrel fit data.csv --target y [--weight w] [--groups g] [--json out.json] [--predict out.csv]
    vantrel fit data.parquet --target y --columns x1,x2 --cov-type HC1
    cat data.csv | vantrel fit - --target y --json -
    vantrel fit part-*.csv --target y              # the files are the chunks of one data set
    vantrel fit data.npz                           # the native layout: 'data' (N, m, n), 'weight', 'scale'

A table (``.csv``, ``.csv.gz``, ``.tsv``, ``.parquet``, or ``-`` for CSV on stdin) has a
header row; ``--target`` names the column(s) to predict and, unless ``--columns`` or
``--exclude`` say otherwise, every other column is a regressor.  Tables are read by
pyarrow (the ``cli`` extra).  A ``.npz`` file holds ``data`` (N, m, n) in the native layout
and optionally ``weight`` (N,) and ``scale`` (N,); a ``.npy`` file holds ``data``.  Several
files, or ``--chunked``, are fitted by ``vantrel.fit_chunks``, one chunk in memory at a
time (a Parquet file's row groups, a CSV file's blocks).

The summary table goes to stdout, unless ``--json -`` or ``--predict -`` takes it.
Problems with the command line, the input or the fit are one ``error: ...`` line on
stderr and exit status 2; a failure to write an output file exits with status 1.  Input
files are never written.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import sys
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, NoReturn

import numpy as np

from . import _tables
from ._result import FitResult

USAGE_ERROR = 2
OUTPUT_ERROR = 1
STDOUT = "-"
PLOT_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
COV_TYPES = ("HC0", "HC1", "cluster", "nonrobust")


class CommandError(Exception):
    """A problem to report as one ``error:`` line and ``status``."""

    def __init__(self, message: str, status: int = USAGE_ERROR):
        super().__init__(message)
        self.status = status


class _Parser(argparse.ArgumentParser):
    """argparse with its errors as one line: the usage is one ``--help`` away."""

    def error(self, message: str) -> NoReturn:
        raise CommandError(f"{message} (see '{self.prog} --help')")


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


def _separator(text: str) -> str:
    value = {"\\t": "\t", "tab": "\t"}.get(text, text)
    if len(value) != 1:
        raise argparse.ArgumentTypeError(f"one character (or '\\t'), got {text!r}")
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
        "fit", help="fit a table (.csv, .csv.gz, .parquet) or a .npz/.npy file and print the summary",
        description="Fit a data file by minimising the pseudo-Huber objective and print the summary table.",
        epilog="A table has a header row; the columns named by --target are predicted from the regressors "
        "(every other column, or --columns, less --exclude), with an intercept per target unless "
        "--no-intercept. Several targets are fitted together, as the rows of one item: the loss of a line "
        "of the file is on the norm of its residuals, with one sigma. A .npz file holds 'data' (N, m, n): "
        "row j of an item holds n-1 regressors and then the observed value; optionally 'weight' (N,) and "
        "'scale' (N,). A .npy file holds 'data'. Several files are the chunks of one data set, read one at "
        "a time on every pass over the items.",
    )
    fit.add_argument("paths", nargs="+", metavar="FILE",
                     help="a .csv, .csv.gz, .tsv, .parquet, .npz or .npy file, or '-' for CSV on stdin; several "
                     "files of one kind are the chunks of one data set")
    table = fit.add_argument_group("tables")
    table.add_argument("--target", metavar="COLS", help="the column(s) to predict, comma-separated")
    table.add_argument("--columns", metavar="COLS", help="the regressors, comma-separated (default: every other "
                       "column)")
    table.add_argument("--exclude", metavar="COLS", help="columns that are not regressors, comma-separated")
    table.add_argument("--weight", metavar="COL", help="a column of non-negative item weights")
    table.add_argument("--scale", metavar="COL", help="a column of positive noise scales, relative to sigma")
    table.add_argument("--groups", metavar="COL", help="a column of group labels, for --cov-type cluster")
    table.add_argument("--sep", type=_separator, metavar="C", help="the CSV field separator (default ',')")
    table.add_argument("--no-intercept", action="store_true", help="fit without an intercept")
    fit.add_argument("--cov-type", choices=COV_TYPES, default="HC0",
                     help="the covariance of the estimates: HC0 (sandwich, the default), HC1 (its N/(N-P) "
                     "small-sample form), cluster (over --groups) or nonrobust (model-based)")
    fit.add_argument("--sigma", type=_positive_float, metavar="S",
                     help="loss scale sigma, in the units of the targets (default: estimated robustly)")
    fit.add_argument("--tol", type=_positive_float, metavar="T",
                     help="the fit ends after a Newton step that moves the fitted values by at most T noise "
                     "scales, in weighted RMS (default 1e-8)")
    fit.add_argument("--max-iter", type=_positive_int, metavar="K", help="most iterations (default 100)")
    fit.add_argument("--chunked", action="store_true",
                     help="read the input a chunk at a time on every pass (Parquet row groups, CSV blocks): for "
                     "files larger than memory")
    fit.add_argument("--progress", action="store_true",
                     help="show a progress bar of the passes over the items on stderr")
    fit.add_argument("--json", metavar="OUT", help="also write the fit as JSON to OUT ('-': stdout)")
    fit.add_argument("--predict", metavar="OUT",
                     help="also write each row's fitted values, residuals (observed - fitted), robust weight and "
                     "outlier flag as CSV to OUT ('-': stdout)")
    fit.add_argument("--plot", metavar="OUT", help="also write a plot to OUT, .png, .svg or .pdf (needs matplotlib)")
    return parser


def _fit_options(args: argparse.Namespace) -> dict[str, Any]:
    """The keywords that every fit function shares; options left out keep their defaults."""
    given = {"tol": args.tol, "max_iter": args.max_iter, "progress": args.progress or None}
    return {key: value for key, value in given.items() if value is not None}


# ----------------------------------------------------------------------------
# Native-layout input


@dataclass
class Native:
    """Data in the native layout, read from one .npz or .npy file."""

    data: np.ndarray
    weight: np.ndarray | None = None
    scale: np.ndarray | None = None
    groups: np.ndarray | None = None


def _as_float(path: pathlib.Path, key: str, value: np.ndarray) -> np.ndarray:
    if value.dtype == bool or not np.issubdtype(value.dtype, np.number) or np.iscomplexobj(value):
        raise CommandError(f"{path}: '{key}' must hold real numbers, not {value.dtype}")
    return np.asarray(value, dtype=np.float64)


def _read_npz(path: pathlib.Path) -> Native:
    try:
        with np.load(path, allow_pickle=False) as archive:
            if not isinstance(archive, np.lib.npyio.NpzFile):
                raise CommandError(f"{path}: not an .npz archive")
            arrays = {key: archive[key] for key in archive.files if key in ("data", "weight", "scale", "groups")}
    except (OSError, ValueError, EOFError) as err:
        raise CommandError(f"{path}: cannot read it as .npz: {err}") from None
    if "data" not in arrays:
        raise CommandError(f"{path}: an .npz input needs an array named 'data'")
    weight, scale = (_as_float(path, key, arrays[key]) if key in arrays else None for key in ("weight", "scale"))
    return Native(_as_float(path, "data", arrays["data"]), weight, scale, arrays.get("groups"))


def _read_npy(path: pathlib.Path) -> Native:
    try:
        data = np.load(path, allow_pickle=False)
    except (OSError, ValueError, EOFError) as err:
        raise CommandError(f"{path}: cannot read it as .npy: {err}") from None
    if not isinstance(data, np.ndarray):
        raise CommandError(f"{path}: not an .npy file")
    return Native(_as_float(path, "data", data))


def read_native(path: pathlib.Path) -> Native:
    """Read a .npz or .npy file; :class:`CommandError` tells what is wrong with it."""
    if not path.exists():
        raise CommandError(f"{path}: no such file")
    if not path.is_file():
        raise CommandError(f"{path}: not a file")
    return _read_npz(path) if path.suffix.lower() == ".npz" else _read_npy(path)


def _kind(path: str) -> str:
    kind = _tables.table_kind(path)
    if kind is not None:
        return "table"
    if pathlib.Path(path).suffix.lower() in (".npz", ".npy"):
        return "native"
    raise CommandError(f"{path}: unknown extension {pathlib.Path(path).suffix!r}; expected .csv, .csv.gz, .tsv, "
                       ".parquet, .npz or .npy (or '-' for CSV on stdin)")


TABLE_OPTIONS = ("target", "columns", "exclude", "weight", "scale", "groups", "sep", "no_intercept")


# ----------------------------------------------------------------------------
# Outputs


def _check_outputs(args: argparse.Namespace) -> None:
    """Refuse, before the fit, outputs that cannot be written, that name the same file, or
    that would replace an input."""
    outputs = [(option, value) for option, value in (("--json", args.json), ("--predict", args.predict),
                                                      ("--plot", args.plot)) if value is not None]
    to_stdout = [option for option, value in outputs if value == STDOUT]
    if "--plot" in to_stdout:
        raise CommandError("--plot -: a plot is written to a file")
    if len(to_stdout) > 1:
        raise CommandError(f"{' and '.join(to_stdout)} both name stdout ('-'): give one of them a file")
    inputs = [pathlib.Path(p) for p in args.paths if p != STDOUT]
    seen: dict[str, str] = {}
    for option, value in outputs:
        if value == STDOUT:
            continue
        path = pathlib.Path(value)
        key = os.path.realpath(path)
        if key in seen:
            raise CommandError(f"{option} {value}: {seen[key]} names that file too")
        seen[key] = option
        for source in inputs:
            if key == os.path.realpath(source) or (source.exists() and path.exists()
                                                   and os.path.samefile(source, path)):
                raise CommandError(f"{option} {value}: that is an input file")
        if path.is_dir():
            raise CommandError(f"{option} {value}: that is a directory")
        if not path.parent.is_dir():
            raise CommandError(f"{option} {value}: no such directory {path.parent}")
    if args.plot is not None:
        suffix = pathlib.Path(args.plot).suffix.lower()
        if suffix not in PLOT_FORMATS:
            raise CommandError(f"--plot {args.plot}: unknown format {suffix or '(no suffix)'!r}; "
                               "name a .png, .svg or .pdf file")
        from . import _plot

        if not _plot.available():
            raise CommandError(f"--plot: {_plot.MISSING}")


def coefficient_names(regressors: Sequence[str], targets: Sequence[str]) -> list[str]:
    """``target:column`` per coefficient, in the model layout ([A | b] row by row, a row per target)."""
    intercept = "intercept" if "intercept" not in regressors else "(intercept)"
    return [f"{target}:{name}" for target in targets for name in (*regressors, intercept)]


def _numbers(values: Any) -> Any:
    """Nested lists of floats, with None where JSON has no number (NaN, infinities)."""
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 0:
        value = float(array)
        return value if math.isfinite(value) else None
    return [_numbers(item) for item in array]


def result_json(result: FitResult, names: Sequence[str] | None = None, targets: Sequence[str] = (),
                regressors: Sequence[str] = ()) -> dict[str, Any]:
    """The fit as the JSON object that ``--json`` writes."""
    names = list(names) if names is not None else _default_names(result)
    outliers = result.outliers
    return {
        "names": names, "targets": list(targets), "regressors": list(regressors),
        "params": _numbers(result.params), "bse": _numbers(result.bse), "tvalues": _numbers(result.tvalues),
        "pvalues": _numbers(result.pvalues), "conf_int": _numbers(result.conf_int()), "cov_type": result.cov_type,
        "A": _numbers(result.A), "b": _numbers(result.b),
        "stderr_A": _numbers(result.stderr_A), "stderr_b": _numbers(result.stderr_b),
        "sigma": _numbers(result.sigma), "objective": _numbers(result.objective), "rsquared": _numbers(result.rsquared),
        "n_iter": int(result.n_iter), "converged": bool(result.converged),
        "nobs": int(result.nobs), "df_model": result.df_model, "df_resid": result.df_resid,
        "n_outliers": None if outliers is None else int(outliers.sum()), "n_groups": result.n_groups,
    }


def _default_names(result: FitResult) -> list[str]:
    from ._result import coefficient_names as native_names

    return native_names(*result.shape)


def _write(path: str, what: str, write: Callable[[], object]) -> None:
    try:
        write()
    except OSError as err:
        raise CommandError(f"cannot write the {what} to {path}: {err.strerror or err}", OUTPUT_ERROR) from None


class _Predictions:
    """Writes each row's fitted values, residuals, robust weight and outlier flag, a chunk at a time."""

    def __init__(self, target: str, names: Sequence[str], result: FitResult) -> None:
        pa = _tables._arrow()
        self._pa = pa
        self.result = result
        t = len(names)
        self.columns = ([f"fitted_{n}" for n in names] + [f"resid_{n}" for n in names]
                        + ["robust_weight", "outlier"])
        self._schema = pa.schema([(c, pa.float64()) for c in self.columns[: 2 * t + 1]]
                                 + [("outlier", pa.bool_())])
        self.target = target
        self._sink: Any = None
        self._writer: Any = None
        self._open()

    def _open(self) -> None:
        pa = self._pa
        self._sink = pa.output_stream(sys.stdout.buffer) if self.target == STDOUT else pa.OSFile(self.target, "wb")
        self._writer = pa.csv.CSVWriter(self._sink, self._schema)

    def add(self, X: np.ndarray, Y: np.ndarray, scale: np.ndarray | None) -> None:
        """Items of regressors X (k, t, d), a row per target, and observations Y (k, t), with
        their noise scales."""
        res = self.result
        fitted = np.einsum("ijk,jk->ij", X, res.A) + res.b
        resid = Y - fitted
        norm2 = np.einsum("ij,ij->i", resid, resid)
        noise = res.sigma if scale is None else res.sigma * scale
        weight = 1.0 / np.sqrt(1.0 + norm2 / (noise * noise))
        pa = self._pa
        columns = [fitted[:, j] for j in range(fitted.shape[1])] + [resid[:, j] for j in range(resid.shape[1])]
        arrays = [_tables.from_numpy(c) for c in (*columns, weight, weight < res.outlier_threshold)]
        self._writer.write_table(pa.Table.from_arrays(arrays, schema=self._schema))

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()
            self._writer = None
        if self._sink is not None and self.target != STDOUT:
            self._sink.close()
        elif self._sink is not None:
            self._sink.flush()
        self._sink = None


# ----------------------------------------------------------------------------
# Fits


Rows = tuple[np.ndarray, np.ndarray, "np.ndarray | None"]


@dataclass
class Fitted:
    """A fit and what its outputs need."""

    result: FitResult
    names: list[str] | None
    targets: tuple[str, ...] = ()
    regressors: tuple[str, ...] = ()
    # Regressors (k, t, d), observations (k, t) and scales per chunk, for --predict; the
    # native-layout data, for --plot.
    rows: Callable[[], Iterator[Rows]] | None = None
    data: np.ndarray | None = None


def _native_rows(native: Native) -> Callable[[], Iterator[Rows]]:
    """A native-layout fit's items, a line of predictions each: its m rows side by side."""

    def rows() -> Iterator[Rows]:
        yield native.data[:, :, :-1], native.data[:, :, -1], native.scale

    return rows


def _fit_native(args: argparse.Namespace, options: dict[str, Any]) -> Fitted:
    given = [name for name in TABLE_OPTIONS if getattr(args, name) not in (None, False)]
    if given:
        raise CommandError(f"--{given[0].replace('_', '-')} applies to tables (.csv, .parquet); "
                           f"{args.paths[0]} is in the native layout")
    if len(args.paths) > 1 or args.chunked:
        if args.plot is not None or args.predict is not None:
            raise CommandError(f"{'--plot' if args.plot else '--predict'} needs a single input read in memory")
        from .chunks import fit_chunks

        return Fitted(fit_chunks(args.paths, sigma=args.sigma, cov_type=args.cov_type, **options), None)
    from ._fit import fit

    native = read_native(pathlib.Path(args.paths[0]))
    if args.cov_type == "cluster" and native.groups is None:
        raise CommandError(f"--cov-type cluster needs each item's group: a 'groups' array in {args.paths[0]}, or a "
                           "table with --groups COL")
    result = fit(native.data, native.weight, native.scale, sigma=args.sigma, cov_type=args.cov_type,
                 groups=native.groups if args.cov_type == "cluster" else None, **options)
    return Fitted(result, None, rows=_native_rows(native), data=native.data)


def _fit_table(args: argparse.Namespace, options: dict[str, Any]) -> Fitted:
    if args.cov_type == "cluster" and args.groups is None:
        raise CommandError("--cov-type cluster needs --groups COL, the column of group labels")
    if args.groups is not None and args.cov_type != "cluster":
        raise CommandError("--groups applies to --cov-type cluster")
    try:
        sources = [_tables.Source(path, args.sep) for path in args.paths]
        first = sources[0]
        columns = _tables.choose_columns(first.header, target=args.target, columns=args.columns,
                                         exclude=args.exclude, weight=args.weight, scale=args.scale,
                                         groups=args.groups, where=first.label)
        for other in sources[1:]:
            missing = [name for name in (*columns.numeric, *([columns.groups] if columns.groups else []))
                       if name not in other.header]
            if missing:
                raise _tables.TableError(f"{other.label}: no column {missing[0]}, which {first.label} has")
    except _tables.TableError as err:
        raise CommandError(str(err)) from None
    chunked = len(sources) > 1 or args.chunked
    names = coefficient_names(columns.regressors, columns.targets)
    if args.plot is not None and chunked:
        raise CommandError("--plot needs a single input read in memory")

    def chunks() -> Iterator[_tables.Chunk]:
        for source in sources:
            yield from source.chunks(columns)

    if chunked:
        if args.no_intercept:
            raise CommandError("--no-intercept needs a single input read in memory")
        from .chunks import fit_chunks

        def native() -> Iterator[tuple[np.ndarray, np.ndarray | None, np.ndarray | None, Any]]:
            for chunk in chunks():
                yield _native_layout(chunk.X, chunk.Y), chunk.weight, chunk.scale, _labels(chunk)

        try:
            result = fit_chunks(native, sigma=args.sigma, cov_type=args.cov_type, **options)
        except _tables.TableError as err:
            raise CommandError(str(err)) from None

        def rows() -> Iterator[Rows]:
            for chunk in chunks():
                yield _per_target(chunk), chunk.Y, chunk.scale

        return Fitted(result, names, columns.targets, columns.regressors, rows=rows)

    try:
        chunk = first.read(columns)
    except _tables.TableError as err:
        raise CommandError(str(err)) from None
    from ._design import fit_xy

    design = fit_xy(chunk.X, chunk.Y, chunk.weight, chunk.scale, sigma=args.sigma,
                    fit_intercept=not args.no_intercept, cov_type=args.cov_type,
                    groups=None if chunk.groups is None else chunk.groups[0], **options)

    def one() -> Iterator[Rows]:
        yield _per_target(chunk), chunk.Y, chunk.scale

    data = _native_layout(chunk.X, chunk.Y) if args.plot is not None else None
    return Fitted(design.result, names, columns.targets, columns.regressors, rows=one, data=data)


def _labels(chunk: _tables.Chunk) -> np.ndarray | None:
    """A chunk's group labels, item by item (the codes of chunks differ from chunk to chunk)."""
    if chunk.groups is None:
        return None
    codes, labels = chunk.groups
    items: np.ndarray = np.asarray(labels)[codes]
    return items


def _per_target(chunk: _tables.Chunk) -> np.ndarray:
    """The regressors once per target, as a view: (k, t, d)."""
    k, d = chunk.X.shape
    return np.broadcast_to(chunk.X[:, None, :], (k, chunk.Y.shape[1], d))


def _native_layout(X: np.ndarray, Y: np.ndarray) -> np.ndarray:
    """Items of t rows [X | y_j], one per target: the layout of ``vantrel.fit``."""
    k, d = X.shape
    t = Y.shape[1]
    data = np.empty((k, t, d + 1))
    data[:, :, :d] = X[:, None, :]
    data[:, :, d] = Y
    return data


def command_fit(args: argparse.Namespace) -> int:
    kinds = {_kind(path) for path in args.paths}
    if len(kinds) > 1:
        raise CommandError("the inputs mix tables and native-layout files: give files of one kind")
    if args.paths.count(STDOUT) > 1 or (STDOUT in args.paths and len(args.paths) > 1):
        raise CommandError("'-' (stdin) is the only input when it is given")
    _check_outputs(args)
    options = _fit_options(args)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            fitted = _fit_native(args, options) if kinds == {"native"} else _fit_table(args, options)
        except ValueError as err:
            raise CommandError(str(err)) from None
        except ZeroDivisionError:
            # The native passes divide by (sigma*scale)^2.
            raise CommandError("the fit failed: sigma * scale is so small that its square underflows") from None
        except ArithmeticError as err:
            raise CommandError(f"the fit failed: {err or type(err).__name__}") from None
    for warning in caught:
        print(f"warning: {warning.message}", file=sys.stderr)
    result = fitted.result
    if STDOUT not in (args.json, args.predict):
        print(result.summary(fitted.names))

    if args.json is not None:
        text = json.dumps(result_json(result, fitted.names, fitted.targets, fitted.regressors), indent=2,
                          allow_nan=False) + "\n"
        if args.json == STDOUT:
            sys.stdout.write(text)
        else:
            _write(args.json, "JSON", lambda: pathlib.Path(args.json).write_text(text, encoding="utf-8"))
    if args.predict is not None and fitted.rows is not None:
        targets = fitted.targets or tuple(f"y{j}" if result.shape[0] > 1 else "y" for j in range(result.shape[0]))
        _write_predictions(args.predict, targets, fitted)
    if args.plot is not None and fitted.data is not None:
        _write_plot(args, fitted)
    return 0


def _write_predictions(target: str, targets: Sequence[str], fitted: Fitted) -> None:
    rows = fitted.rows
    assert rows is not None

    def write() -> None:
        writer = _Predictions(target, targets, fitted.result)
        try:
            for X, Y, scale in rows():
                writer.add(X, Y, scale)
        finally:
            writer.close()

    try:
        _write(target, "predictions", write)
    except _tables.TableError as err:
        raise CommandError(str(err)) from None


def _write_plot(args: argparse.Namespace, fitted: Fitted) -> None:
    from . import _plot

    data = fitted.data
    assert data is not None
    m = data.shape[1]
    if fitted.targets:
        labels = (fitted.regressors[0] if len(fitted.regressors) == 1 else "x", ", ".join(fitted.targets))
    else:
        labels = ("x", "y" if m == 1 else f"y, all {m} rows")
    title = "stdin" if args.paths[0] == STDOUT else pathlib.Path(args.paths[0]).name
    fmt = PLOT_FORMATS[pathlib.Path(args.plot).suffix.lower()]
    _write(args.plot, "plot", lambda: _plot.plot_fit(args.plot, data, fitted.result, title=title, labels=labels,
                                                      format=fmt))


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
    except BrokenPipeError:
        # stdout closed early (| head): nothing more to say there, and no traceback at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return OUTPUT_ERROR


if __name__ == "__main__":
    sys.exit(main())
