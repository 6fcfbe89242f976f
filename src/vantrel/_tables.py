"""Reading tabular files for the command line: CSV (plain, gzip-compressed or on stdin) and
Parquet, through pyarrow (the ``cli`` extra).

A file is read in one piece for a fit in memory, or a chunk at a time (a Parquet file's
row groups, a CSV file's blocks) for ``fit_chunks``; either way every chunk goes through
the same checks, and a problem is a :class:`TableError` naming the file, the column and
the data row.
"""

from __future__ import annotations

import dataclasses
import pathlib
import sys
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

__all__ = ["TableError", "Columns", "Chunk", "Source", "MISSING", "table_kind", "choose_columns", "float_view",
           "from_numpy"]

MISSING = "reading .csv and .parquet files needs pyarrow (pip install 'vantrel[cli]')"
# Bytes of CSV text per chunk when a CSV file is read a chunk at a time.
CSV_BLOCK = 1 << 26
_HEADER_BLOCK = 1 << 20
_GZIP_MAGIC = b"\x1f\x8b"
_NOT_NUMERIC_HINT = " (leave it out with --exclude, or choose the regressors with --columns)"


class TableError(Exception):
    """A problem with a tabular input, as one line."""


def _arrow() -> Any:
    try:
        import pyarrow  # type: ignore[import-untyped]
        import pyarrow.compute  # type: ignore[import-untyped]  # noqa: F401
        import pyarrow.csv  # type: ignore[import-untyped]  # noqa: F401
        import pyarrow.parquet  # type: ignore[import-untyped]  # noqa: F401
    except ImportError:
        raise TableError(MISSING) from None
    return pyarrow


def table_kind(path: str) -> str | None:
    """'csv' or 'parquet' by the name's suffix (``-`` is CSV on stdin), else None."""
    name = path.lower()
    if path == "-" or name.endswith((".csv", ".csv.gz", ".tsv", ".tsv.gz")):
        return "csv"
    if name.endswith((".parquet", ".pq")):
        return "parquet"
    return None


@dataclasses.dataclass(frozen=True)
class Columns:
    """The columns a fit takes from a table, by name."""

    targets: tuple[str, ...]
    regressors: tuple[str, ...]
    weight: str | None = None
    scale: str | None = None
    groups: str | None = None

    @property
    def numeric(self) -> tuple[str, ...]:
        extra = tuple(c for c in (self.weight, self.scale) if c is not None)
        return self.regressors + self.targets + extra


def choose_columns(header: Sequence[str], *, target: str | None, columns: str | None, exclude: str | None,
                   weight: str | None, scale: str | None, groups: str | None, where: str) -> Columns:
    """The :class:`Columns` that the options name, checked against ``header``."""

    def names(text: str, option: str) -> list[str]:
        found = [name.strip() for name in text.split(",")]
        if any(not name for name in found) or len(set(found)) != len(found):
            raise TableError(f"{option} {text!r}: name each column once, separated by commas")
        unknown = [name for name in found if name not in header]
        if unknown:
            raise TableError(f"{option} {', '.join(unknown)}: not a column of {where} "
                             f"(the columns are {', '.join(header)}{_separator_hint(header)})")
        return found

    if target is None:
        raise TableError(f"{where}: a table needs --target, the column(s) to predict")
    targets = names(target, "--target")
    roles: dict[str, str] = {name: "--target" for name in targets}
    for option, value in (("--weight", weight), ("--scale", scale), ("--groups", groups)):
        if value is None:
            continue
        (name,) = names(value, option) if "," not in value else (None,)
        if name is None:
            raise TableError(f"{option} {value!r}: one column")
        if name in roles:
            raise TableError(f"{option} {name}: that column is already {roles[name]}")
        roles[name] = option
    if columns is not None and exclude is not None:
        raise TableError("--columns and --exclude: give one of them")
    if columns is not None:
        regressors = names(columns, "--columns")
        taken = [name for name in regressors if name in roles]
        if taken:
            raise TableError(f"--columns {taken[0]}: that column is already {roles[taken[0]]}")
    else:
        dropped = set(names(exclude, "--exclude")) if exclude is not None else set()
        regressors = [name for name in header if name not in roles and name not in dropped]

    def one(option: str) -> str | None:
        return next((name for name, role in roles.items() if role == option), None)

    return Columns(tuple(targets), tuple(regressors), one("--weight"), one("--scale"), one("--groups"))


def _separator_hint(header: Sequence[str]) -> str:
    if len(header) == 1:
        for sep in (";", "\t", "|"):
            if sep in header[0]:
                return f"; is the separator {sep!r}? see --sep"
    return ""


@dataclasses.dataclass
class Chunk:
    """The arrays of one chunk of a table: X (k, d), Y (k, t), and the optional columns."""

    X: np.ndarray
    Y: np.ndarray
    weight: np.ndarray | None
    scale: np.ndarray | None
    groups: tuple[np.ndarray, list[Any]] | None  # (k,) codes into the chunk's labels


class Source:
    """A tabular input: its header, then its chunks as :class:`Chunk` arrays."""

    def __init__(self, path: str, sep: str | None) -> None:
        self.path = path
        self.label = "stdin" if path == "-" else path
        self.kind = table_kind(path)
        self.sep = sep
        self._pa = _arrow()
        self._buffer: Any = None
        if self.kind == "parquet" and sep is not None:
            raise TableError(f"--sep applies to CSV input; {self.label} is Parquet")
        if path == "-":
            raw = sys.stdin.buffer.read()
            self._buffer = self._pa.py_buffer(raw)
            if raw[:2] == _GZIP_MAGIC:
                self._buffer = self._pa.input_stream(self._buffer, compression="gzip").read_buffer()
        elif not pathlib.Path(path).exists():
            raise TableError(f"{path}: no such file")
        elif not pathlib.Path(path).is_file():
            raise TableError(f"{path}: not a file")
        self._raw_names = self._read_header()
        self.header = [name.strip() for name in self._raw_names]
        if any(not name for name in self.header):
            raise TableError(f"{self.label}: the header has an empty column name")
        repeated = sorted({name for name in self.header if self.header.count(name) > 1})
        if repeated:
            raise TableError(f"{self.label}: the header repeats the column(s) {', '.join(repeated)}")

    # -- pyarrow's readers

    def _csv_input(self) -> Any:
        return self._pa.BufferReader(self._buffer) if self._buffer is not None else self.path

    def _csv_options(self, columns: Columns | None, block: int | None) -> dict[str, Any]:
        csv = self._pa.csv
        read = csv.ReadOptions(block_size=block, use_threads=block > _HEADER_BLOCK) if block else csv.ReadOptions()
        parse = csv.ParseOptions(delimiter=self.sep) if self.sep is not None else csv.ParseOptions()
        if columns is None:
            return {"read_options": read, "parse_options": parse}
        raw = dict(zip(self.header, self._raw_names))
        types = {raw[name]: self._pa.float64() for name in columns.numeric}
        if columns.groups is not None:
            types[raw[columns.groups]] = self._pa.string()
        convert = csv.ConvertOptions(include_columns=[raw[name] for name in (*columns.numeric, *(
            [columns.groups] if columns.groups else []))], column_types=types, null_values=[""],
            strings_can_be_null=False)
        return {"read_options": read, "parse_options": parse, "convert_options": convert}

    def _read_header(self) -> list[str]:
        pa = self._pa
        try:
            if self.kind == "parquet":
                return list(pa.parquet.ParquetFile(self.path).schema_arrow.names)
            # A small block, on one thread: the header is all that is wanted here.
            with pa.csv.open_csv(self._csv_input(), **self._csv_options(None, _HEADER_BLOCK)) as reader:
                return list(reader.schema.names)
        except pa.ArrowInvalid as err:
            raise TableError(f"{self.label}: {_arrow_message(err)}") from None
        except (OSError, UnicodeDecodeError) as err:
            raise TableError(f"{self.label}: cannot read it: {err}") from None

    def _tables(self, columns: Columns, chunked: bool) -> Iterator[Any]:
        pa = self._pa
        raw = dict(zip(self.header, self._raw_names))
        wanted = [raw[name] for name in (*columns.numeric, *([columns.groups] if columns.groups else []))]
        if self.kind == "parquet":
            file = pa.parquet.ParquetFile(self.path)
            if chunked:
                for group in range(file.num_row_groups):
                    yield file.read_row_group(group, columns=wanted)
            else:
                yield file.read(columns=wanted)
            return
        options = self._csv_options(columns, CSV_BLOCK if chunked else None)
        if chunked:
            with pa.csv.open_csv(self._csv_input(), **options) as reader:
                for batch in reader:
                    yield pa.Table.from_batches([batch])
        else:
            yield pa.csv.read_csv(self._csv_input(), **options)

    def chunks(self, columns: Columns, *, chunked: bool) -> Iterator[Chunk]:
        """The arrays of the table, in one chunk or chunk by chunk, checked."""
        pa = self._pa
        seen = 0
        tables = self._tables(columns, chunked)
        while True:
            try:
                table = next(tables)
            except StopIteration:
                break
            except pa.ArrowInvalid as err:
                raise TableError(self._conversion_error(err, columns)) from None
            except OSError as err:
                raise TableError(f"{self.label}: cannot read it: {err}") from None
            chunk = self._arrays(table, columns, seen)
            seen += table.num_rows
            del table
            yield chunk
        if seen == 0:
            raise TableError(f"{self.label}: no data rows after the header")

    # -- checks

    def _arrays(self, table: Any, columns: Columns, offset: int) -> Chunk:
        pa = self._pa
        k = table.num_rows
        raw = dict(zip(self.header, self._raw_names))

        def column(name: str, out: np.ndarray) -> None:
            values = table.column(raw[name])
            kind = values.type
            if not (pa.types.is_floating(kind) or pa.types.is_integer(kind)):
                self._not_numeric(values, name, columns, offset)
            if values.null_count:
                row = int(np.flatnonzero(values.is_null().to_numpy(zero_copy_only=False))[0])
                raise TableError(f"{self.label}, data row {offset + row + 1}, column {name}: an empty cell")
            # Chunk by chunk: ChunkedArray.to_numpy is many times slower for the many
            # blocks of a threaded CSV read.
            start = 0
            for piece in values.chunks:
                out[start : start + len(piece)] = float_view(piece)
                start += len(piece)
            if not np.isfinite(out).all():
                row = int(np.flatnonzero(~np.isfinite(out))[0])
                raise TableError(f"{self.label}, data row {offset + row + 1}, column {name}: "
                                 f"not a finite number: {float(out[row])!r}")

        X = np.empty((k, len(columns.regressors)))
        Y = np.empty((k, len(columns.targets)))
        for j, name in enumerate(columns.regressors):
            column(name, X[:, j])
        for j, name in enumerate(columns.targets):
            column(name, Y[:, j])
        extra: dict[str, np.ndarray | None] = {}
        for role in ("weight", "scale"):
            name = getattr(columns, role)
            extra[role] = None
            if name is not None:
                values = extra[role] = np.empty(k)
                column(name, values)
                bad = values < 0 if role == "weight" else values <= 0
                if bad.any():
                    row = int(np.flatnonzero(bad)[0])
                    need = "non-negative" if role == "weight" else "positive"
                    raise TableError(f"{self.label}, data row {offset + row + 1}, column {name}: a {role} must be "
                                     f"{need}, got {float(values[row])!r}")
        groups = None
        if columns.groups is not None:
            values = table.column(raw[columns.groups])
            empty = values.is_null()
            if pa.types.is_string(values.type) or pa.types.is_large_string(values.type):
                empty = pa.compute.or_(empty, pa.compute.equal(pa.compute.utf8_trim_whitespace(values), ""))
            if pa.compute.any(empty).as_py():
                row = int(pa.compute.index(empty, True).as_py())
                raise TableError(f"{self.label}, data row {offset + row + 1}, column {columns.groups}: "
                                 "an empty cell")
            encoded = pa.compute.dictionary_encode(values).combine_chunks()
            indices = pa.compute.cast(encoded.indices, pa.int64())
            codes = np.frombuffer(indices.buffers()[1], np.int64, count=len(indices), offset=8 * indices.offset)
            groups = (codes, encoded.dictionary.to_pylist())
        return Chunk(X, Y, extra["weight"], extra["scale"], groups)

    def _not_numeric(self, values: Any, name: str, columns: Columns, offset: int) -> None:
        """Raise the error for a column that is not numbers, naming the first cell that is not."""
        cells = values.to_pylist()
        for row, cell in enumerate(cells):
            try:
                float(cell)
            except (TypeError, ValueError):
                break
        else:
            row, cell = 0, cells[0] if cells else ""
        hint = _NOT_NUMERIC_HINT if name in columns.regressors else ""
        raise TableError(f"{self.label}, data row {offset + row + 1}, column {name}: not a number: "
                         f"{str(cell).strip()!r}{hint}")

    def _conversion_error(self, err: Exception, columns: Columns) -> str:
        """A CSV cell that is not a number: pyarrow names the column, not the row; find it."""
        message = _arrow_message(err)
        if "conversion error" not in message or self.kind != "csv":
            return f"{self.label}: {message}"
        pa = self._pa
        raw = dict(zip(self.header, self._raw_names))
        rows = 0
        options = self._csv_options(None, CSV_BLOCK)
        options["convert_options"] = pa.csv.ConvertOptions(
            include_columns=[raw[name] for name in columns.numeric],
            column_types={raw[name]: pa.string() for name in columns.numeric}, strings_can_be_null=False)
        try:
            with pa.csv.open_csv(self._csv_input(), **options) as reader:
                for batch in reader:
                    for name in columns.numeric:
                        strings = batch.column(raw[name])
                        for row, cell in enumerate(strings.to_pylist()):
                            if cell.strip() == "":
                                continue
                            try:
                                float(cell)
                            except ValueError:
                                hint = _NOT_NUMERIC_HINT if name in columns.regressors else ""
                                return (f"{self.label}, data row {rows + row + 1}, column {name}: not a number: "
                                        f"{cell.strip()!r}{hint}")
                    rows += batch.num_rows
        except pa.ArrowInvalid:
            pass
        return f"{self.label}: {message}"


def float_view(piece: Any) -> np.ndarray:
    """A pyarrow array of numbers without nulls as float64 NumPy values (a view where it is
    float64 already).  Its own ``to_numpy`` would import pandas, half a second."""
    pa = _arrow()
    piece = pa.compute.cast(piece, pa.float64())
    return np.frombuffer(piece.buffers()[1], np.float64, count=len(piece), offset=8 * piece.offset)


def from_numpy(values: np.ndarray) -> Any:
    """A pyarrow array viewing a contiguous float64 or bool NumPy array (without pandas)."""
    pa = _arrow()
    values = np.ascontiguousarray(values)
    if values.dtype == np.bool_:
        raw = pa.Array.from_buffers(pa.uint8(), len(values), [None, pa.py_buffer(values.view(np.uint8))])
        return pa.compute.cast(raw, pa.bool_())
    return pa.Array.from_buffers(pa.float64(), len(values), [None, pa.py_buffer(np.asarray(values, np.float64))])


def _arrow_message(err: Exception) -> str:
    text = str(err).strip().splitlines()[0] if str(err).strip() else type(err).__name__
    return text.replace("CSV parse error: ", "")
