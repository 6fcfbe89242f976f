"""The ``vantrel`` command: robust fits of files from the shell.

::

    vantrel fit data.csv --target y [--weight w] [--groups g] [--json out.json] [--predict out.csv]
    vantrel fit data.parquet --target y --columns x1,x2 --cov-type HC1
    cat data.csv | vantrel fit - --target y --json -
    vantrel fit part-*.csv --target y              # the files are the chunks of one data set
    vantrel fit data.npz                           # the native layout: 'data' (N, m, n), 'weight', 'scale'
    vantrel predict fit.json new.csv --output pred.csv --keep id   # a saved fit applied to another file

A table (``.csv``, ``.csv.gz``, ``.tsv``, ``.tsv.gz``, ``.parquet``, or ``-`` for CSV on
stdin) has a header row; ``--target`` names the column(s) to predict and, unless
``--columns`` or ``--exclude`` say otherwise, every other column is a regressor.  Tables
are read by pyarrow (the ``cli`` extra).  A ``.npz`` file holds ``data`` (N, m, n) in the
native layout and optionally ``weight`` (N,) and ``scale`` (N,); a ``.npy`` file holds
``data``.  Several files, or ``--chunked``, are fitted by ``vantrel.fit_chunks``: a table
is read once by pyarrow's streaming readers into a spill of memory-mapped chunks in a
temporary directory, which every pass reads.

The summary table goes to stdout, unless ``--json -`` or ``--predict -`` takes it.
Problems with the command line, the input or the fit are one ``error: ...`` line on
stderr and exit status 2; a failure to write an output file exits with status 1.  Input
files are never written, and an output file is written beside its place and renamed into
it: a failure leaves the file that was there as it was.
"""

from __future__ import annotations

import argparse
import contextlib
import inspect
import json
import math
import os
import pathlib
import stat
import sys
import tempfile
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
COV_TYPES = ("HC0", "HC1", "HC2", "HC3", "cluster", "nonrobust")
WEIGHT_TYPES = ("analytic", "frequency")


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


def _non_negative_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0, got {text!r}")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text!r}")
    return value


def _alpha(text: str) -> float:
    value = _positive_float(text)
    if not value < 1:
        raise argparse.ArgumentTypeError(f"must lie strictly between 0 and 1, got {text!r}")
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
                     help="a .csv, .csv.gz, .tsv, .tsv.gz, .parquet, .npz or .npy file, or '-' for CSV on stdin; "
                     "several files of one kind are the chunks of one data set")
    table = fit.add_argument_group("tables")
    table.add_argument("--formula", metavar="F",
                       help="the model as a formula over the table's columns, in place of --target, --columns, "
                       "--exclude and --no-intercept: 'y ~ x1 + np.log(x2) + C(g)', several targets 'y1 + y2 ~ x', "
                       "absorbed fixed effects after '|' ('y ~ x | firm + year'); rows with a missing value are "
                       "left out and counted (needs the formula extra, and the table in memory)")
    table.add_argument("--target", metavar="COLS", help="the column(s) to predict, comma-separated")
    table.add_argument("--columns", metavar="COLS", help="the regressors, comma-separated (default: every other "
                       "column)")
    table.add_argument("--exclude", metavar="COLS", help="columns that are not regressors, comma-separated")
    table.add_argument("--weight", metavar="COL", help="a column of non-negative item weights")
    table.add_argument("--scale", metavar="COL", help="a column of positive noise scales, relative to sigma")
    table.add_argument("--groups", metavar="COLS", help="a column of group labels, for --cov-type cluster, or "
                       "several comma-separated columns for the multiway covariance (a table read in memory)")
    _separator_option(table)
    table.add_argument("--no-intercept", action="store_true", help="fit without an intercept")
    _keep_option(table)
    fit.add_argument("--cov-type", choices=COV_TYPES, default="HC0",
                     help="the covariance of the estimates: HC0 (sandwich, the default), HC1 (its N/(N-P) "
                     "small-sample form), HC2 and HC3 (the sandwich with each item's leverage), cluster (over "
                     "--groups) or nonrobust (model-based)")
    fit.add_argument("--weight-type", choices=WEIGHT_TYPES,
                     help="what --weight means: analytic (the default: precision weights, the standard errors "
                     "unchanged when every weight is multiplied by a constant) or frequency (an integer weight k "
                     "is k copies of the row)")
    fit.add_argument("--use-t", action="store_true",
                     help="p-values and intervals from Student's t law with the residual degrees of freedom, "
                     "rather than the normal law")
    fit.add_argument("--sigma", type=_positive_float, metavar="S",
                     help="loss scale sigma, in the units of the targets (default: estimated robustly)")
    fit.add_argument("--alpha", type=_non_negative_float, metavar="A",
                     help="an L2 penalty: the objective plus A times the sum of the squared coefficients (not the "
                     "intercepts), in the units of the columns, as scikit-learn's HuberRegressor has it (default 0)")
    fit.add_argument("--tol", type=_positive_float, metavar="T",
                     help="the fit ends after a Newton step that moves the fitted values by at most T noise "
                     "scales, in weighted RMS (default 1e-8)")
    fit.add_argument("--max-iter", type=_positive_int, metavar="K", help="most iterations (default 100)")
    fit.add_argument("--chunked", action="store_true",
                     help="for files larger than memory: read a table once, by record batches, into memory-mapped "
                     "chunks in a temporary directory ($TMPDIR) that every pass reads, one chunk in memory at a "
                     "time")
    fit.add_argument("--progress", action="store_true",
                     help="show a progress bar of the passes over the items on stderr")
    fit.add_argument("--json", metavar="OUT", help="also write the fit as JSON to OUT ('-': stdout)")
    fit.add_argument("--predict", metavar="OUT",
                     help="also write each row's fitted values, residuals (observed - fitted), robust weight and "
                     "outlier flag as CSV to OUT ('-': stdout), after the --keep columns")
    fit.add_argument("--plot", metavar="OUT", help="also write a plot to OUT, .png, .svg or .pdf (needs matplotlib)")

    predict = commands.add_parser(
        "predict", help="apply a fit saved by 'vantrel fit --json' to another file",
        description="Write the fitted values of a saved fit on the rows of a table (or a .npz/.npy file), with "
        "their standard errors and confidence intervals where the fit saved its covariance.",
        epilog="The table's columns are matched to the fit's regressors by name, in any order; other columns "
        "are left alone unless --keep copies them. Each target t gives the columns fitted_t and, from the "
        "saved covariance, mean_se_t, mean_ci_lower_t and mean_ci_upper_t (statsmodels' names), under the "
        "law the fit was made with (normal, or Student's t with --use-t).",
    )
    predict.add_argument("fit", metavar="FIT.json", help="a fit written by 'vantrel fit --json'")
    predict.add_argument("data", metavar="DATA", help="a table (.csv, .csv.gz, .tsv, .tsv.gz, .parquet, or '-' for "
                         "CSV on stdin), or a .npz/.npy file in the native layout of a fit of one")
    predict.add_argument("--output", "-o", metavar="OUT", required=True, help="the predictions, as CSV ('-': stdout)")
    _keep_option(predict, fit=False)
    _separator_option(predict)
    predict.add_argument("--alpha", type=_alpha, default=0.05, metavar="A",
                         help="one minus the level of the intervals (default 0.05)")
    return parser


def _separator_option(group: Any) -> None:
    group.add_argument("--sep", type=_separator, metavar="C",
                       help="the CSV field separator (default ',', and a tab for .tsv and .tsv.gz)")


def _keep_option(group: Any, fit: bool = True) -> None:
    group.add_argument("--keep", metavar="COLS",
                       help="columns to copy, as they are, into the predictions (keys such as an id), "
                       "comma-separated" + ("; they are not regressors unless --columns names them" if fit else ""))


def _fit_options(args: argparse.Namespace) -> dict[str, Any]:
    """The keywords that every fit function shares; options left out keep their defaults."""
    given = {"tol": args.tol, "max_iter": args.max_iter, "progress": args.progress or None,
             "weight_type": args.weight_type, "use_t": args.use_t or None,
             "alpha": getattr(args, "alpha", None) if args.command == "fit" else None}
    return {key: value for key, value in given.items() if value is not None}


def _call(function: Callable[..., Any], *args: Any, **options: Any) -> Any:
    """``function(*args, **options)``, refusing by name an option this version's fit lacks."""
    known = inspect.signature(function).parameters
    for key in ("weight_type", "use_t", "alpha"):
        if key in options and key not in known:
            raise CommandError(f"--{key.replace('_', '-')}: this build of vantrel's {function.__name__} does not "
                               "take it")
    return function(*args, **options)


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


TABLE_OPTIONS = ("formula", "target", "columns", "exclude", "weight", "scale", "groups", "sep", "no_intercept",
                 "keep")
# What a formula says for itself.
FORMULA_REPLACES = ("target", "columns", "exclude", "no_intercept")


# ----------------------------------------------------------------------------
# Outputs


def _check_outputs(args: argparse.Namespace) -> None:
    """Refuse, before the fit, outputs that cannot be written, that name the same file, or
    that would replace an input."""
    if args.command == "predict":
        given = [("--output", args.output)]
        paths = [args.fit, args.data]
    else:
        given = [("--json", args.json), ("--predict", args.predict), ("--plot", args.plot)]
        paths = args.paths
    outputs = [(option, value) for option, value in given if value is not None]
    to_stdout = [option for option, value in outputs if value == STDOUT]
    if "--plot" in to_stdout:
        raise CommandError("--plot -: a plot is written to a file")
    if len(to_stdout) > 1:
        raise CommandError(f"{' and '.join(to_stdout)} both name stdout ('-'): give one of them a file")
    inputs = [pathlib.Path(p) for p in paths if p != STDOUT]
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
    if getattr(args, "plot", None) is not None:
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


def _jsonable(value: Any) -> Any:
    """``value`` in JSON's types: arrays and NumPy scalars as numbers (None for NaN and the
    infinities), containers item by item."""
    if isinstance(value, dict):
        return {str(key): _jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(item) for item in value]
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating, np.ndarray)):
        array = np.asarray(value)
        if array.dtype.kind in "biu":
            return array.tolist()
        if array.dtype.kind == "f":
            return _numbers(array)
        return _jsonable(array.tolist())
    return value if value is None or isinstance(value, str) else str(value)


def result_json(result: FitResult, names: Sequence[str] | None = None, targets: Sequence[str] = (),
                regressors: Sequence[str] = ()) -> dict[str, Any]:
    """The fit as the JSON object that ``--json`` writes: the names, the estimates, their
    covariance and the facts of the fit (and, where the result has one, ``to_dict``'s own
    entries, from which ``FitResult.from_dict`` makes it again)."""
    names = list(names) if names is not None else _default_names(result)
    outliers = result.outliers
    written = {
        "names": names, "targets": list(targets), "regressors": list(regressors),
        "params": _numbers(result.params), "bse": _numbers(result.bse), "tvalues": _numbers(result.tvalues),
        "pvalues": _numbers(result.pvalues), "conf_int": _numbers(result.conf_int()), "cov_type": result.cov_type,
        "cov_params": _numbers(result.cov_params()),
        "A": _numbers(result.A), "b": _numbers(result.b),
        "stderr_A": _numbers(result.stderr_A), "stderr_b": _numbers(result.stderr_b),
        "sigma": _numbers(result.sigma), "objective": _numbers(result.objective), "rsquared": _numbers(result.rsquared),
        "n_iter": int(result.n_iter), "converged": bool(result.converged),
        "nobs": int(result.nobs), "df_model": result.df_model, "df_resid": result.df_resid,
        "n_outliers": None if outliers is None else int(outliers.sum()), "n_groups": result.n_groups,
        "use_t": bool(getattr(result, "use_t", False)),
    }
    to_dict = getattr(result, "to_dict", None)
    if callable(to_dict):
        # the result's own record wins, but for the command's names of the coefficients
        own = _jsonable(to_dict())
        own.pop("names", None)
        written.update(own)
    return written


def _default_names(result: FitResult) -> list[str]:
    from ._result import coefficient_names as native_names

    return native_names(*result.shape)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def _replacing(path: str) -> Iterator[str]:
    """A new file beside ``path`` to write in the block, renamed onto ``path`` when the
    block ends, removed when it fails: the file that was there is never left truncated."""
    target = os.path.realpath(path)  # through a symbolic link, to the file it names
    fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".partial",
                                     dir=os.path.dirname(target))
    os.close(fd)
    try:
        yield temporary
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)  # the replaced file's permissions
        except FileNotFoundError:
            mode = 0o666 & ~_umask()
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _write(path: str, what: str, write: Callable[[str], object]) -> None:
    """``write`` a file to take the place of ``path`` (see ``_replacing``)."""
    try:
        with _replacing(path) as temporary:
            write(temporary)
    except OSError as err:
        raise CommandError(f"cannot write the {what} to {path}: {err.strerror or err}", OUTPUT_ERROR) from None


class _CsvOut:
    """CSV written a chunk at a time: the kept columns as they were read, then the computed
    ones (floats, and booleans as true/false)."""

    def __init__(self, target: str) -> None:
        self._pa = _tables._arrow()
        self.target = target
        self._sink: Any = None
        self._writer: Any = None

    def add(self, keep: Any, columns: Sequence[tuple[str, np.ndarray]]) -> None:
        pa = self._pa
        arrays = [_tables.from_numpy(values) for _, values in columns]
        names = [name for name, _ in columns]
        if keep is not None:
            arrays = list(keep.columns) + arrays
            names = list(keep.column_names) + names
        table = pa.Table.from_arrays(arrays, names=names)
        if self._writer is None:
            self._sink = pa.output_stream(sys.stdout.buffer) if self.target == STDOUT else pa.OSFile(self.target, "wb")
            self._writer = pa.csv.CSVWriter(self._sink, table.schema)
        self._writer.write_table(table)

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()
            self._writer = None
        if self._sink is not None and self.target != STDOUT:
            self._sink.close()
        elif self._sink is not None:
            self._sink.flush()
        self._sink = None


def prediction_columns(targets: Sequence[str]) -> list[str]:
    """The columns that ``fit --predict`` writes after the kept ones."""
    return [f"fitted_{n}" for n in targets] + [f"resid_{n}" for n in targets] + ["robust_weight", "outlier"]


def _fit_rows(result: FitResult, targets: Sequence[str], X: np.ndarray, Y: np.ndarray,
              scale: np.ndarray | None) -> list[tuple[str, np.ndarray]]:
    """Items of regressors X (k, t, d), a row per target, and observations Y (k, t): each
    row's fitted values, residuals, robust weight and outlier flag."""
    fitted = np.einsum("ijk,jk->ij", X, result.A) + result.b
    resid = Y - fitted
    norm2 = np.einsum("ij,ij->i", resid, resid)
    noise = result.sigma if scale is None else result.sigma * scale
    weight = 1.0 / np.sqrt(1.0 + norm2 / (noise * noise))
    values = [fitted[:, j] for j in range(fitted.shape[1])] + [resid[:, j] for j in range(resid.shape[1])]
    return list(zip(prediction_columns(targets), [*values, weight, weight < result.outlier_threshold]))


# ----------------------------------------------------------------------------
# Fits


# Per chunk: regressors (k, t, d), observations (k, t), scales and the kept columns.
Rows = tuple[np.ndarray, np.ndarray, "np.ndarray | None", Any]


@dataclass
class Fitted:
    """A fit and what its outputs need."""

    result: FitResult
    names: list[str] | None
    targets: tuple[str, ...] = ()
    regressors: tuple[str, ...] = ()
    # The rows per chunk, for --predict; the native-layout data, for --plot.
    rows: Callable[[], Iterator[Rows]] | None = None
    data: np.ndarray | None = None
    # A formula fit's prediction columns, from its result (its rows are not re-read).
    columns: Callable[[], list[tuple[str, np.ndarray]]] | None = None
    # The formula of a formula fit, and its terms (which are not columns of the table).
    formula: str | None = None
    terms: tuple[str, ...] = ()


def _native_rows(native: Native) -> Callable[[], Iterator[Rows]]:
    """A native-layout fit's items, a line of predictions each: its m rows side by side."""

    def rows() -> Iterator[Rows]:
        yield native.data[:, :, :-1], native.data[:, :, -1], native.scale, None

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

        return Fitted(_call(fit_chunks, args.paths, sigma=args.sigma, cov_type=args.cov_type, **options), None)
    from ._fit import fit

    native = read_native(pathlib.Path(args.paths[0]))
    if args.cov_type == "cluster" and native.groups is None:
        raise CommandError(f"--cov-type cluster needs each item's group: a 'groups' array in {args.paths[0]}, or a "
                           "table with --groups COL")
    result = _call(fit, native.data, native.weight, native.scale, sigma=args.sigma, cov_type=args.cov_type,
                   groups=native.groups if args.cov_type == "cluster" else None, **options)
    return Fitted(result, None, rows=_native_rows(native), data=native.data)


def _sources(paths: Sequence[str], sep: str | None) -> list[_tables.Source]:
    try:
        return [_tables.Source(path, sep) for path in paths]
    except _tables.TableError as err:
        raise CommandError(str(err)) from None


def _fit_table(args: argparse.Namespace, options: dict[str, Any], stack: contextlib.ExitStack) -> Fitted:
    if args.cov_type == "cluster" and args.groups is None:
        raise CommandError("--cov-type cluster needs --groups COL, the column of group labels")
    if args.groups is not None and args.cov_type != "cluster":
        raise CommandError("--groups applies to --cov-type cluster")
    sources = _sources(args.paths, args.sep)
    first = sources[0]
    # Several --groups columns (the multiway covariance) are read apart, as labels.
    ways: list[str] = []
    if args.groups is not None and "," in args.groups:
        try:
            ways = _tables.column_names(args.groups, "--groups", first.header, first.label)
        except _tables.TableError as err:
            raise CommandError(str(err)) from None
        if len(sources) > 1 or args.chunked:
            raise CommandError("--groups with several columns needs a single table read in memory")
    try:
        columns = _tables.choose_columns(first.header, target=args.target, columns=args.columns,
                                         exclude=args.exclude if not ways else ",".join(dict.fromkeys(
                                             [*(n.strip() for n in (args.exclude or "").split(",") if n.strip()),
                                              *(w for w in ways if args.columns is None)])) or None,
                                         weight=args.weight, scale=args.scale,
                                         groups=None if ways else args.groups, where=first.label, keep=args.keep)
        for other in sources[1:]:
            missing = [name for name in columns.read if name not in other.header]
            if missing:
                raise _tables.TableError(f"{other.label}: no column {missing[0]}, which {first.label} has")
    except _tables.TableError as err:
        raise CommandError(str(err)) from None
    if args.predict is not None:
        clash = [name for name in columns.keep if name in prediction_columns(columns.targets)]
        if clash:
            raise CommandError(f"--keep {clash[0]}: the predictions have a column of that name")
    chunked = len(sources) > 1 or args.chunked
    names = coefficient_names(columns.regressors, columns.targets)
    if args.plot is not None and chunked:
        raise CommandError("--plot needs a single input read in memory")

    if chunked:
        if args.no_intercept:
            raise CommandError("--no-intercept needs a single input read in memory")
        from .chunks import fit_chunks

        # The text is parsed once, into memory-mapped chunks that every pass reads.
        try:
            spill = _tables.Spill(stack.enter_context(tempfile.TemporaryDirectory(prefix="vantrel-")), columns)
            for source in sources:
                for chunk in source.stream(columns):
                    spill.add(chunk)
            spill.close()
        except _tables.TableError as err:
            raise CommandError(str(err)) from None
        except OSError as err:
            raise CommandError(f"--chunked: cannot write the numbers to a temporary directory in "
                               f"{tempfile.gettempdir()}: {err.strerror or err} (TMPDIR chooses another)",
                               OUTPUT_ERROR) from None
        if "feature_names" in inspect.signature(fit_chunks).parameters:
            # the columns' names reach the fit's own warnings too
            options = {**options, "feature_names": columns.regressors, "target_names": columns.targets}
        result = _call(fit_chunks, spill.items, sigma=args.sigma, cov_type=args.cov_type, **options)
        return Fitted(_named(result, columns), names, columns.targets, columns.regressors, rows=spill.rows)

    try:
        chunk = first.read(columns)
    except _tables.TableError as err:
        raise CommandError(str(err)) from None
    from ._design import fit_xy

    if "feature_names" in inspect.signature(fit_xy).parameters:
        # the columns' names reach the fit's own warnings too
        options = {**options, "feature_names": columns.regressors, "target_names": columns.targets}
    groups: Any = None if chunk.groups is None else chunk.groups[0]
    if ways:
        try:
            labels = first.table().select(ways)
        except _tables.TableError as err:
            raise CommandError(str(err)) from None
        groups = np.stack([np.asarray(column.dictionary_encode().combine_chunks().indices, dtype=np.int64)
                           for column in labels.columns], axis=1)
    design = _call(fit_xy, chunk.X, chunk.Y, chunk.weight, chunk.scale, sigma=args.sigma,
                   fit_intercept=not args.no_intercept, cov_type=args.cov_type, groups=groups, **options)

    def one() -> Iterator[Rows]:
        yield _per_target(chunk), chunk.Y, chunk.scale, chunk.keep

    data = _native_layout(chunk.X, chunk.Y) if args.plot is not None else None
    return Fitted(_named(design.result, columns), names, columns.targets, columns.regressors, rows=one, data=data)


def _fit_formula(args: argparse.Namespace, options: dict[str, Any]) -> Fitted:
    """A fit of ``--formula`` over one table read whole into a DataFrame."""
    given = [name for name in FORMULA_REPLACES if getattr(args, name) not in (None, False)]
    if given:
        raise CommandError(f"--{given[0].replace('_', '-')}: --formula names the targets and the terms itself")
    if len(args.paths) > 1 or args.chunked:
        raise CommandError("--formula needs a single table read in memory (not --chunked, nor several files)")
    if args.plot is not None:
        raise CommandError("--plot applies to fits of --target and --columns, not --formula")
    if args.cov_type == "cluster" and args.groups is None:
        raise CommandError("--cov-type cluster needs --groups COL, the column(s) of group labels")
    if args.groups is not None and args.cov_type != "cluster":
        raise CommandError("--groups applies to --cov-type cluster")
    try:
        table = _sources(args.paths, args.sep)[0].table()
    except _tables.TableError as err:
        raise CommandError(str(err)) from None
    header, where = table.column_names, args.paths[0]
    try:
        keep = _tables.column_names(args.keep, "--keep", header, where) if args.keep else []
        groups: Any = None if args.groups is None else _tables.column_names(args.groups, "--groups", header, where)
        for option, name in (("--weight", args.weight), ("--scale", args.scale)):
            if name is not None:
                _tables.column_names(name, option, header, where)
    except _tables.TableError as err:
        raise CommandError(str(err)) from None
    if groups is not None and len(groups) == 1:
        groups = groups[0]
    try:
        from .formula import fit_formula
    except ImportError as err:
        raise CommandError(f"--formula: {err}") from None
    # One line of predictions per row: with --predict a missing value is refused, not dropped.
    missing = "raise" if args.predict is not None else "drop"
    with _as_command_errors():
        try:
            frame = table.to_pandas()
        except Exception as err:  # pyarrow's conversions raise their own types
            raise CommandError(f"{args.paths[0]}: cannot convert the table for --formula: {err}") from None
        result = _call(fit_formula, args.formula, frame, weight=args.weight, scale=args.scale, sigma=args.sigma,
                       cov_type=args.cov_type, groups=groups, missing=missing, **options)
    per_target = len(result.param_names) // result.shape[0]
    targets = tuple(name.split(":", 1)[0] for name in result.param_names[::per_target])
    kept = None
    if keep:
        pa = _tables._arrow()
        kept = pa.Table.from_arrays([column.cast(pa.string()) for column in table.select(keep).columns], names=keep)

    def rows() -> Iterator[Rows]:
        # the result holds each row's fitted values: the regressors are not needed again
        yield np.empty((0,)), np.empty((0,)), None, kept

    regressors = tuple(name.split(":", 1)[1] for name in result.param_names[:per_target])
    return Fitted(result, list(result.param_names), targets, rows=rows, columns=_formula_rows(result, targets),
                  formula=args.formula, terms=regressors)


def _formula_rows(result: FitResult, targets: Sequence[str]) -> Callable[[], list[tuple[str, np.ndarray]]]:
    """A formula fit's predictions, from the result's own per-item values."""

    def columns() -> list[tuple[str, np.ndarray]]:
        assert result.fittedvalues is not None and result.resid is not None  # an in-memory fit keeps them
        fitted = np.reshape(result.fittedvalues, (result.n_items, -1))
        resid = np.reshape(result.resid, (result.n_items, -1))
        weight = result.weights if result.weights is not None else np.full(result.n_items, np.nan)
        values = [fitted[:, j] for j in range(fitted.shape[1])] + [resid[:, j] for j in range(resid.shape[1])]
        return list(zip(prediction_columns(targets), [*values, weight, weight < result.outlier_threshold]))

    return columns


def _named(result: FitResult, columns: _tables.Columns) -> FitResult:
    """The result named after the table's columns, where results take names."""
    with_names = getattr(result, "with_names", None)
    if not callable(with_names):
        return result
    named: FitResult = with_names(list(columns.regressors), list(columns.targets))
    return named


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


def _check_inputs(paths: Sequence[str]) -> set[str]:
    kinds = {_kind(path) for path in paths}
    if len(kinds) > 1:
        raise CommandError("the inputs mix tables and native-layout files: give files of one kind")
    if list(paths).count(STDOUT) > 1 or (STDOUT in paths and len(paths) > 1):
        raise CommandError("'-' (stdin) is the only input when it is given")
    return kinds


@contextlib.contextmanager
def _as_command_errors() -> Iterator[None]:
    """Errors of the input or the arithmetic, as the command's one-line errors."""
    try:
        yield
    except ValueError as err:
        raise CommandError(str(err)) from None
    except ZeroDivisionError:
        # The native passes divide by (sigma*scale)^2.
        raise CommandError("the fit failed: sigma * scale is so small that its square underflows") from None
    except ArithmeticError as err:
        raise CommandError(f"the fit failed: {err or type(err).__name__}") from None


def command_fit(args: argparse.Namespace) -> int:
    kinds = _check_inputs(args.paths)
    _check_outputs(args)
    options = _fit_options(args)
    with contextlib.ExitStack() as stack:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with _as_command_errors():
                if args.formula is not None and kinds == {"native"}:
                    raise CommandError(f"--formula applies to tables (.csv, .parquet); {args.paths[0]} is in the "
                                       "native layout")
                fitted = (_fit_native(args, options) if kinds == {"native"}
                          else _fit_formula(args, options) if args.formula is not None
                          else _fit_table(args, options, stack))
        for warning in caught:
            print(f"warning: {warning.message}", file=sys.stderr)
        result = fitted.result
        if STDOUT not in (args.json, args.predict):
            print(result.summary(fitted.names))

        if args.json is not None:
            record = result_json(result, fitted.names, fitted.targets, fitted.regressors)
            if fitted.formula is not None:
                record.update(formula=fitted.formula, terms=list(fitted.terms))
            text = json.dumps(record, indent=2, allow_nan=False) + "\n"
            if args.json == STDOUT:
                sys.stdout.write(text)
            else:
                _write(args.json, "JSON", lambda path: pathlib.Path(path).write_text(text, encoding="utf-8"))
        if args.predict is not None and fitted.rows is not None:
            targets = fitted.targets or tuple(f"y{j}" if result.shape[0] > 1 else "y" for j in range(result.shape[0]))
            rows, own = fitted.rows, fitted.columns

            def fill(out: _CsvOut) -> None:
                for X, Y, scale, keep in rows():
                    out.add(keep, own() if own is not None else _fit_rows(result, targets, X, Y, scale))

            _write_csv(args.predict, "predictions", fill)
        if args.plot is not None and fitted.data is not None:
            _write_plot(args, fitted)
    return 0


def _write_csv(target: str, what: str, fill: Callable[[_CsvOut], object]) -> None:
    """CSV to ``target`` (a file, or stdout), by ``fill`` adding its chunks."""

    def write(path: str) -> None:
        out = _CsvOut(path)
        try:
            fill(out)
        finally:
            out.close()

    try:
        if target == STDOUT:
            write(STDOUT)
        else:
            _write(target, what, write)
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
    _write(args.plot, "plot", lambda path: _plot.plot_fit(path, data, fitted.result, title=title, labels=labels,
                                                           format=fmt))


# ----------------------------------------------------------------------------
# predict


@dataclass
class SavedFit:
    """What ``predict`` needs of a fit saved by ``--json``."""

    A: np.ndarray  # (m, n - 1)
    b: np.ndarray  # (m,)
    cov: np.ndarray | None  # (P, P), or None where the file has none
    targets: tuple[str, ...]
    regressors: tuple[str, ...]
    use_t: bool
    df_resid: float


def _matrix(value: Any, shape: tuple[int, ...], key: str, where: str) -> np.ndarray:
    try:
        array = np.array([[math.nan if v is None else v for v in row] for row in value] if len(shape) == 2
                         else [math.nan if v is None else v for v in value], dtype=np.float64)
    except (TypeError, ValueError):
        raise CommandError(f"{where}: '{key}' must be numbers") from None
    if array.shape != shape:
        raise CommandError(f"{where}: '{key}' must have shape {shape}, got {array.shape}")
    return array


def read_fit(path: str) -> SavedFit:
    """A fit saved by ``vantrel fit --json``, checked."""
    where = "stdin" if path == STDOUT else path
    try:
        text = sys.stdin.read() if path == STDOUT else pathlib.Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        raise CommandError(f"{where}: no such file") from None
    except (OSError, UnicodeDecodeError) as err:
        raise CommandError(f"{where}: cannot read it: {err}") from None
    try:
        saved = json.loads(text)
    except json.JSONDecodeError as err:
        raise CommandError(f"{where}: not JSON ({err.msg}, line {err.lineno}): write it with 'vantrel fit "
                           "--json'") from None
    if not isinstance(saved, dict) or not {"A", "b"} <= set(saved):
        raise CommandError(f"{where}: not a fit written by 'vantrel fit --json' (it has no 'A' and 'b')")
    try:
        b = np.array([math.nan if v is None else v for v in saved["b"]], dtype=np.float64)
        m = b.size
        A = np.array([[math.nan if v is None else v for v in row] for row in saved["A"]], dtype=np.float64)
    except (TypeError, ValueError):
        raise CommandError(f"{where}: 'A' and 'b' must be numbers") from None
    if A.ndim != 2 or A.shape[0] != m or m == 0:
        raise CommandError(f"{where}: 'A' must have a row per entry of 'b', got shapes {A.shape} and {b.shape}")
    if not (np.isfinite(A).all() and np.isfinite(b).all()):
        raise CommandError(f"{where}: the fit's 'A' and 'b' must be finite")
    if saved.get("formula") is not None:
        raise CommandError(f"{where}: a fit of the formula {saved['formula']!r}, whose terms are not columns of a "
                           "table: vantrel predict applies fits of --target and --columns")
    regressors = tuple(str(name) for name in saved.get("regressors") or ())
    targets = tuple(str(name) for name in saved.get("targets") or ())
    if regressors and len(regressors) != A.shape[1]:
        raise CommandError(f"{where}: {len(regressors)} regressors for {A.shape[1]} columns of 'A'")
    if targets and len(targets) != m:
        raise CommandError(f"{where}: {len(targets)} targets for {m} rows of 'A'")
    p = A.size + m
    cov = _matrix(saved["cov_params"], (p, p), "cov_params", where) if saved.get("cov_params") is not None else None
    df = saved.get("df_resid")
    return SavedFit(A, b, cov, targets, regressors, bool(saved.get("use_t", False)),
                    float(df) if isinstance(df, (int, float)) else math.nan)


def _quantile(alpha: float, saved: SavedFit) -> float:
    """The half-width of a two-sided 1 - alpha interval, in standard errors, under the law
    of the saved fit."""
    from . import _stats

    if not saved.use_t:
        return _stats.normal_quantile2(alpha)
    if not saved.df_resid > 0:
        raise CommandError("the fit uses Student's t law, but its 'df_resid' is not positive")
    return _stats.t_quantile2(alpha, saved.df_resid)


def _predicted(saved: SavedFit, targets: Sequence[str], X: np.ndarray, half: float) -> list[tuple[str, np.ndarray]]:
    """Regressors X (k, m, d): each target's fitted value and, with the covariance, its
    standard error and interval."""
    m, d = saved.A.shape
    fitted = np.einsum("ijk,jk->ij", X, saved.A) + saved.b
    columns = []
    for j, name in enumerate(targets):
        columns.append((f"fitted_{name}", fitted[:, j]))
        if saved.cov is None:
            continue
        block = saved.cov[j * (d + 1) : (j + 1) * (d + 1), j * (d + 1) : (j + 1) * (d + 1)]
        x = X[:, j, :]
        # x^T C x over [x | 1], without a copy of the items
        variance = (np.einsum("ik,kl,il->i", x, block[:d, :d], x) + 2 * (x @ block[:d, d]) + block[d, d])
        se = np.sqrt(np.maximum(variance, 0.0))
        columns += [(f"mean_se_{name}", se), (f"mean_ci_lower_{name}", fitted[:, j] - half * se),
                    (f"mean_ci_upper_{name}", fitted[:, j] + half * se)]
    return columns


def command_predict(args: argparse.Namespace) -> int:
    kind = _check_inputs([args.data]).pop()
    if args.fit == STDOUT and args.data == STDOUT:
        raise CommandError("FIT.json and DATA both name stdin ('-'): give one of them a file")
    _check_outputs(args)
    saved = read_fit(args.fit)
    m, d = saved.A.shape
    half = _quantile(args.alpha, saved) if saved.cov is not None else math.nan
    targets = saved.targets or tuple(f"y{j}" if m > 1 else "y" for j in range(m))
    if kind == "native":
        if args.keep is not None or args.sep is not None:
            raise CommandError(f"--{'keep' if args.keep is not None else 'sep'} applies to tables (.csv, .parquet); "
                               f"{args.data} is in the native layout")
        native = read_native(pathlib.Path(args.data))
        X = native.data
        if X.ndim != 3 or X.shape[1] != m or X.shape[2] not in (d, d + 1):
            raise CommandError(f"{args.data}: 'data' must have shape (N, {m}, {d}) or (N, {m}, {d + 1}) for this "
                               f"fit, got {X.shape}")
        if not np.isfinite(X[:, :, :d]).all():
            item = int(np.flatnonzero(~np.isfinite(X[:, :, :d]).all(axis=(1, 2)))[0])
            raise CommandError(f"{args.data}: 'data' holds a value that is not finite in item {item}")
        _write_csv(args.output, "predictions",
                   lambda out: out.add(None, _predicted(saved, targets, X[:, :, :d], half)))
        return 0
    if not saved.regressors and d > 0:
        raise CommandError(f"{args.fit}: the fit names no regressors (a fit of a native-layout file): predict "
                           "from a .npz or .npy file")
    (source,) = _sources([args.data], args.sep)
    missing = [name for name in saved.regressors if name not in source.header]
    if missing:
        raise CommandError(f"{source.label}: no column {missing[0]}, a regressor of the fit "
                           f"(the columns are {', '.join(source.header)})")
    try:
        keep = tuple(_tables.choose_columns(source.header, target=saved.regressors[0] if saved.regressors else
                                            source.header[0], columns=None, exclude=None, weight=None, scale=None,
                                            groups=None, where=source.label, keep=args.keep).keep)
    except _tables.TableError as err:
        raise CommandError(str(err)) from None
    names = [name for t in targets for name in (f"fitted_{t}", f"mean_se_{t}", f"mean_ci_lower_{t}",
                                                f"mean_ci_upper_{t}")]
    clash = [name for name in keep if name in names]
    if clash:
        raise CommandError(f"--keep {clash[0]}: the predictions have a column of that name")
    columns = _tables.Columns(targets=(), regressors=saved.regressors, keep=keep)

    def fill(out: _CsvOut) -> None:
        for chunk in source.stream(columns):
            X = np.broadcast_to(chunk.X[:, None, :], (chunk.X.shape[0], m, d))
            out.add(chunk.keep, _predicted(saved, targets, X, half))

    _write_csv(args.output, "predictions", fill)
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
        The exit status: 0 after a fit or predictions, 2 for a problem with the command line, the input
        or the fit (reported as one ``error:`` line on stderr), 1 when an output file
        cannot be written.
    """
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as stop:  # --help and --version
            return stop.code if isinstance(stop.code, int) else 0
        return command_predict(args) if args.command == "predict" else command_fit(args)
    except CommandError as err:
        print(f"error: {err}", file=sys.stderr)
        return err.status
    except BrokenPipeError:
        # stdout closed early (| head): nothing more to say there, and no traceback at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return OUTPUT_ERROR


if __name__ == "__main__":
    sys.exit(main())
