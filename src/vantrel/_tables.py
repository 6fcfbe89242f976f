"""Reading tabular files for the command line: CSV (plain, gzip-compressed or on stdin) and
Parquet, through pyarrow (the ``cli`` extra).

A file is read in one piece for a fit in memory, or as record batches of pyarrow's
streaming readers for ``fit_chunks``, whose numbers are written once to a :class:`Spill`
of memory-mapped files that every later pass reads; either way every chunk goes through
the same checks, and a problem is a :class:`TableError` naming the file, the column and
the data row (1-based, the header not counted).
"""

from __future__ import annotations

import dataclasses
import importlib
import os
import pathlib
import sys
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

import numpy as np

__all__ = ["TableError", "Columns", "Chunk", "Source", "Spill", "MISSING", "table_kind", "choose_columns",
           "float_view", "from_numpy", "default_separator"]

MISSING = "reading .csv and .parquet files needs pyarrow (pip install 'vantrel[cli]')"
# Bytes of CSV text parsed at a time (on all cores), cut at a line's end: a piece and the
# parser's buffers (a few times its size) stay small beside the numbers, whatever the file's size.
CSV_PIECE = 1 << 22
_HEADER_BLOCK = 1 << 20
# Bytes per block of the streaming CSV reader, and of numbers per file of a spill: a few of
# each are in memory at a time, whatever the input's size.
STREAM_BLOCK = 1 << 22
SPILL_BYTES = 1 << 25
_GZIP_MAGIC = b"\x1f\x8b"
_NOT_NUMERIC_HINT = " (leave it out with --exclude, or choose the regressors with --columns)"


class TableError(Exception):
    """A problem with a tabular input, as one line."""


class _BadCell(Exception):
    """A cell that is not a number, at ``row`` of the piece being read."""

    def __init__(self, row: int, message: str) -> None:
        super().__init__(message)
        self.row, self.message = row, message


def _arrow(*parts: str) -> Any:
    """pyarrow with its CSV reader, and the submodules ``parts`` ("parquet", "compute"):
    each imported only where needed (pyarrow.compute alone takes a tenth of a second)."""
    try:
        import pyarrow
        import pyarrow.csv  # noqa: F401

        for part in parts:
            importlib.import_module(f"pyarrow.{part}")
    except ImportError:
        raise TableError(MISSING) from None
    return pyarrow


def default_separator(path: str) -> str | None:
    """The field separator that a file's name implies: a tab for ``.tsv`` and ``.tsv.gz``."""
    return "\t" if path.lower().endswith((".tsv", ".tsv.gz")) else None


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
    keep: tuple[str, ...] = ()  # copied into the predictions, as they are

    @property
    def numeric(self) -> tuple[str, ...]:
        extra = tuple(c for c in (self.weight, self.scale) if c is not None)
        return self.regressors + self.targets + extra

    @property
    def read(self) -> tuple[str, ...]:
        """Every column taken from the file, each once."""
        others = ([self.groups] if self.groups else []) + [name for name in self.keep if name not in self.numeric]
        return tuple(dict.fromkeys((*self.numeric, *(name for name in others if name is not None))))


def column_names(text: str, option: str, header: Sequence[str], where: str) -> list[str]:
    """The columns of ``header`` that an option's comma-separated ``text`` names."""
    found = [name.strip() for name in text.split(",")]
    if any(not name for name in found) or len(set(found)) != len(found):
        raise TableError(f"{option} {text!r}: name each column once, separated by commas")
    unknown = [name for name in found if name not in header]
    if unknown:
        raise TableError(f"{option} {', '.join(unknown)}: not a column of {where} "
                         f"(the columns are {', '.join(header)}{_separator_hint(header)})")
    return found


def choose_columns(header: Sequence[str], *, target: str | None, columns: str | None, exclude: str | None,
                   weight: str | None, scale: str | None, groups: str | None, where: str,
                   keep: str | None = None) -> Columns:
    """The :class:`Columns` that the options name, checked against ``header``.  Columns
    to ``keep`` are not regressors unless ``columns`` names them."""

    def names(text: str, option: str) -> list[str]:
        return column_names(text, option, header, where)

    kept = tuple(names(keep, "--keep")) if keep is not None else ()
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
        regressors = [name for name in header if name not in roles and name not in dropped and name not in kept]

    def one(option: str) -> str | None:
        return next((name for name, role in roles.items() if role == option), None)

    return Columns(tuple(targets), tuple(regressors), one("--weight"), one("--scale"), one("--groups"), kept)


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
    keep: Any = None  # a pyarrow Table of the columns to keep, or None


class Source:
    """A tabular input: its header, then its chunks as :class:`Chunk` arrays."""

    def __init__(self, path: str, sep: str | None) -> None:
        self.path = path
        self.label = "stdin" if path == "-" else path
        self.kind = table_kind(path)
        self.sep = sep if sep is not None or self.kind == "parquet" else default_separator(path)
        self._pa = _arrow("parquet") if self.kind == "parquet" else _arrow()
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
        # kept columns as text: copied as they are written
        types = {raw[name]: self._pa.string() for name in columns.read}
        types.update({raw[name]: self._pa.float64() for name in columns.numeric})
        convert = csv.ConvertOptions(include_columns=[raw[name] for name in columns.read], column_types=types,
                                     null_values=[""], strings_can_be_null=False)
        return {"read_options": read, "parse_options": parse, "convert_options": convert}

    def _read_header(self) -> list[str]:
        pa = self._pa
        try:
            if self.kind == "parquet":
                return list(pa.parquet.ParquetFile(self.path).schema_arrow.names)
            # A small block, on one thread: the header is all that is wanted here (a
            # malformed row is reported by the reading of the data, counted there).
            options = self._csv_options(None, _HEADER_BLOCK)
            delimiter = {"delimiter": self.sep} if self.sep is not None else {}
            options["parse_options"] = pa.csv.ParseOptions(invalid_row_handler=lambda row: "skip", **delimiter)
            with pa.csv.open_csv(self._csv_input(), **options) as reader:
                return list(reader.schema.names)
        except pa.ArrowInvalid as err:
            raise TableError(f"{self.label}: {_arrow_message(err)}") from None
        except (OSError, UnicodeDecodeError) as err:
            raise TableError(f"{self.label}: cannot read it: {err}") from None

    def _tables(self, columns: Columns) -> Iterator[Any]:
        pa = self._pa
        raw = dict(zip(self.header, self._raw_names))
        wanted = [raw[name] for name in columns.read]
        if self.kind == "parquet":
            file = pa.parquet.ParquetFile(self.path)
            for group in range(file.num_row_groups):
                yield file.read_row_group(group, columns=wanted)
            return
        for first, piece in self._csv_pieces():
            yield self._parse(piece, first, columns)

    def _csv_pieces(self) -> Iterator[tuple[bool, Any]]:
        """The CSV text in pieces of about CSV_PIECE bytes that end at a line's end (a newline
        inside a quoted field would be cut), the first one with the header."""
        pa = self._pa
        # input_stream decompresses a .gz file, by its name
        stream = pa.BufferReader(self._buffer) if self._buffer is not None else pa.input_stream(self.path)
        first, rest = True, b""
        with stream:
            while True:
                block = stream.read(CSV_PIECE)
                text = rest + block
                cut = len(text) if not block else text.rfind(b"\n") + 1
                if cut == 0 and block:
                    rest = text
                    continue
                piece, rest = text[:cut], text[cut:]
                if piece.strip() or first:
                    yield first, piece
                    first = False
                if not block:
                    return

    def _parse(self, piece: bytes, first: bool, columns: Columns) -> Any:
        pa = self._pa
        options = self._csv_options(columns, None)
        options["read_options"] = pa.csv.ReadOptions(column_names=self._raw_names, skip_rows=1 if first else 0)
        if first and not piece.strip(b"\r\n").count(b"\n"):
            return pa.table({name: pa.array([], pa.float64()) for name in options["convert_options"].include_columns})
        try:
            return pa.csv.read_csv(pa.BufferReader(piece), **options)
        except pa.ArrowInvalid as err:
            self._conversion_error(err, columns, piece, first)
            raise

    def table(self) -> Any:
        """The whole table as pyarrow read it, every column with the type it inferred (an
        empty field is missing), for a formula; the names stripped as in ``header``."""
        pa = self._pa
        try:
            if self.kind == "parquet":
                found = pa.parquet.read_table(self.path)
            else:
                options = self._csv_options(None, None)
                options["convert_options"] = pa.csv.ConvertOptions(null_values=[""], strings_can_be_null=True)
                found = pa.csv.read_csv(self._csv_input(), **options)
        except pa.ArrowInvalid as err:
            raise TableError(f"{self.label}: {_arrow_message(err)}") from None
        except (OSError, UnicodeDecodeError) as err:
            raise TableError(f"{self.label}: cannot read it: {err}") from None
        return found.rename_columns(self.header)

    def read(self, columns: Columns) -> Chunk:
        """The whole table as one :class:`Chunk`, gathered chunk by chunk into arrays made
        for the most rows the file can hold: their tail is never written, so it takes no
        memory, and no chunk is copied twice.  (A compressed file or stdin, of unknown size,
        grows them by doubling.)"""
        capacity = self._row_bound()
        kept: list[Any] = []
        arrays: dict[str, np.ndarray | None] = {}
        labels: dict[Any, int] = {}
        codes: np.ndarray | None = None
        n = 0
        for chunk in self.chunks(columns):
            k = chunk.X.shape[0]
            if n + k > capacity or not arrays:
                capacity = max(capacity, 2 * (n + k), 1 << 12)
                fresh = {name: None if part is None else np.empty((capacity, *part.shape[1:]))
                         for name, part in (("X", chunk.X), ("Y", chunk.Y), ("weight", chunk.weight),
                                            ("scale", chunk.scale))}
                for name, old in arrays.items():
                    if old is not None:
                        fresh[name][:n] = old[:n]  # type: ignore[index]
                arrays = fresh
                if chunk.groups is not None:
                    grown = np.empty(capacity, dtype=np.int64)
                    if codes is not None:
                        grown[:n] = codes[:n]
                    codes = grown
            for name, part in (("X", chunk.X), ("Y", chunk.Y), ("weight", chunk.weight), ("scale", chunk.scale)):
                if part is not None:
                    arrays[name][n : n + k] = part  # type: ignore[index]
            if chunk.groups is not None and codes is not None:
                local, names = chunk.groups
                known = np.array([labels.setdefault(label, len(labels)) for label in names], dtype=np.int64)
                codes[n : n + k] = known[local]
            if chunk.keep is not None:
                kept.append(chunk.keep)
            n += k
        X, Y, weight, scale = (None if arrays[name] is None else arrays[name][:n]  # type: ignore[index]
                               for name in ("X", "Y", "weight", "scale"))
        assert X is not None and Y is not None
        groups = None if codes is None else (codes[:n], list(labels))
        keep = self._pa.concat_tables(kept) if kept else None
        return Chunk(X, Y, weight, scale, groups, keep)

    def _row_bound(self) -> int:
        """The most data rows the file can hold (a row is at least one character and a
        separator per column), or 0 where its size is unknown."""
        if self.kind == "parquet":
            return int(self._pa.parquet.ParquetFile(self.path).metadata.num_rows)
        if self._buffer is not None or self.path.lower().endswith(".gz"):
            return 0
        return os.path.getsize(self.path) // (2 * len(self.header)) + 1

    def chunks(self, columns: Columns) -> Iterator[Chunk]:
        """The arrays of the table chunk by chunk (a Parquet file's row groups, pieces of a
        CSV file's text), checked."""
        return self._checked(self._tables(columns), columns)

    def stream(self, columns: Columns) -> Iterator[Chunk]:
        """The arrays of the table record batch by record batch, from pyarrow's streaming
        readers (``pyarrow.csv.open_csv``, Parquet's ``iter_batches``), checked: a few
        blocks of the file in memory at a time."""
        return self._checked(self._batches(columns), columns)

    def _batches(self, columns: Columns) -> Iterator[Any]:
        pa = self._pa
        raw = dict(zip(self.header, self._raw_names))
        if self.kind == "parquet":
            file = pa.parquet.ParquetFile(self.path)
            for batch in file.iter_batches(columns=[raw[name] for name in columns.read]):
                yield pa.Table.from_batches([batch])
            return
        options = self._csv_options(columns, STREAM_BLOCK)
        options["read_options"] = pa.csv.ReadOptions(block_size=STREAM_BLOCK, column_names=self._raw_names,
                                                     skip_rows=1)
        with pa.csv.open_csv(self._csv_input(), **options) as reader:
            for batch in reader:
                yield pa.Table.from_batches([batch])

    def _checked(self, tables: Iterator[Any], columns: Columns) -> Iterator[Chunk]:
        pa = self._pa
        seen = 0
        while True:
            try:
                table = next(tables)
            except StopIteration:
                break
            except _BadCell as bad:
                raise TableError(f"{self.label}, data row {seen + bad.row + 1}, {bad.message}") from None
            except pa.ArrowInvalid as err:
                # pyarrow counts the lines of a block, or none when it reads blocks in
                # parallel: the row is found by reading the file again, on one thread.
                raise TableError(self._locate(columns) or f"{self.label}: {_arrow_message(err)}") from None
            except OSError as err:
                raise TableError(f"{self.label}: cannot read it: {err}") from None
            chunk = self._arrays(table, columns, seen)
            seen += table.num_rows
            del table
            yield chunk
        if seen == 0:
            raise TableError(f"{self.label}: no data rows after the header")

    def _locate(self, columns: Columns) -> str | None:
        """The first malformed row or cell that is not a number, as a message counting data
        rows, found by reading the CSV text again in order, the numbers as text; None
        where that finds nothing (a problem of another kind)."""
        if self.kind != "csv":
            return None
        pa = self._pa
        found: list[Any] = []

        def bad_row(row: Any) -> str:
            found.append(row)
            return "error"

        raw = dict(zip(self.header, self._raw_names))
        options = self._csv_options(columns, None)
        options["read_options"] = pa.csv.ReadOptions(use_threads=False, block_size=STREAM_BLOCK)
        delimiter = {"delimiter": self.sep} if self.sep is not None else {}
        options["parse_options"] = pa.csv.ParseOptions(invalid_row_handler=bad_row, **delimiter)
        options["convert_options"] = pa.csv.ConvertOptions(
            include_columns=[raw[name] for name in columns.numeric],
            column_types={raw[name]: pa.string() for name in columns.numeric}, strings_can_be_null=False)
        seen = 0
        try:
            with pa.csv.open_csv(self._csv_input(), **options) as reader:
                for batch in reader:
                    for name in columns.numeric:
                        cells = batch.column(raw[name])
                        try:
                            _arrow("compute").compute.cast(cells, pa.float64())
                            continue
                        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                            pass
                        for row, cell in enumerate(cells.to_pylist()):
                            if cell.strip() == "":
                                continue
                            try:
                                float(cell)
                            except ValueError:
                                hint = _NOT_NUMERIC_HINT if name in columns.regressors else ""
                                return (f"{self.label}, data row {seen + row + 1}, column {name}: not a number: "
                                        f"{cell.strip()!r}{hint}")
                    seen += batch.num_rows
        except (pa.ArrowInvalid, OSError):
            pass
        if found and found[0].number is not None:
            row = found[0]
            # pyarrow's row numbers count the header (and skip blank lines, as the data rows do)
            return (f"{self.label}, data row {row.number - 1}: expected {row.expected_columns} columns, got "
                    f"{row.actual_columns}")
        return None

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
        keep = None
        if columns.keep:
            keep = table.select([raw[name] for name in columns.keep]).rename_columns(list(columns.keep))
        if columns.groups is not None:
            values = table.column(raw[columns.groups])
            _arrow("compute")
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
        return Chunk(X, Y, extra["weight"], extra["scale"], groups, keep)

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

    def _conversion_error(self, err: Exception, columns: Columns, piece: bytes, first: bool) -> None:
        """A CSV cell that is not a number: pyarrow names the column, not the row; raises
        ``_BadCell`` with the row counted from the piece's start, where it finds one."""
        if "conversion error" not in _arrow_message(err):
            return
        pa = self._pa
        raw = dict(zip(self.header, self._raw_names))
        options = self._csv_options(None, None)
        options["read_options"] = pa.csv.ReadOptions(column_names=self._raw_names, skip_rows=1 if first else 0)
        options["convert_options"] = pa.csv.ConvertOptions(
            include_columns=[raw[name] for name in columns.numeric],
            column_types={raw[name]: pa.string() for name in columns.numeric}, strings_can_be_null=False)
        table = pa.csv.read_csv(pa.BufferReader(piece), **options)
        for name in columns.numeric:
            for row, cell in enumerate(table.column(raw[name]).to_pylist()):
                if cell.strip() == "":
                    continue
                try:
                    float(cell)
                except ValueError:
                    hint = _NOT_NUMERIC_HINT if name in columns.regressors else ""
                    raise _BadCell(row, f"column {name}: not a number: {cell.strip()!r}{hint}")


class Spill:
    """The numbers of a table in the native layout of ``vantrel.fit``, written once, chunk
    after chunk, to ``.npy`` files in ``folder`` and memory-mapped by every later pass: the
    text is parsed once, and only a chunk of at most ``SPILL_BYTES`` of numbers (and the
    kept columns of one chunk) is in memory at a time."""

    def __init__(self, folder: str | os.PathLike[str], columns: Columns) -> None:
        self.folder = pathlib.Path(folder)
        self.columns = columns
        t, d = len(columns.targets), len(columns.regressors)
        self._shape = (t, d + 1)
        self._capacity = max(1, SPILL_BYTES // (8 * t * (d + 1)))
        self.parts: list[int] = []  # rows per file
        self.labels: dict[Any, int] = {}  # group label -> code, over every chunk
        self._rows = 0
        self._data = np.empty((0, t, d + 1))
        self._weight: np.ndarray | None = None
        self._scale: np.ndarray | None = None
        self._codes: np.ndarray | None = None
        self._keep: list[Any] = []

    @property
    def n_items(self) -> int:
        return sum(self.parts) + self._rows

    def add_all(self, chunks: Iterable[Chunk]) -> None:
        for chunk in chunks:
            self.add(chunk)
        self.close()

    def add(self, chunk: Chunk) -> None:
        """Take a checked chunk's rows, writing a file whenever ``SPILL_BYTES`` are held."""
        k = chunk.X.shape[0]
        start = 0
        codes = None
        if chunk.groups is not None:
            local, names = chunk.groups
            known = np.array([self.labels.setdefault(label, len(self.labels)) for label in names], dtype=np.int64)
            codes = known[local]
        while start < k:
            if self._rows == 0:
                self._open(chunk)
            take = min(k - start, self._capacity - self._rows)
            a, b, at = start, start + take, self._rows
            d = self._shape[1] - 1
            self._data[at : at + take, :, :d] = chunk.X[a:b, None, :]
            self._data[at : at + take, :, d] = chunk.Y[a:b]
            for mine, theirs in ((self._weight, chunk.weight), (self._scale, chunk.scale), (self._codes, codes)):
                if mine is not None and theirs is not None:
                    mine[at : at + take] = theirs[a:b]
            if chunk.keep is not None:
                self._keep.append(chunk.keep.slice(a, take))
            self._rows += take
            start = b
            if self._rows == self._capacity:
                self._flush()

    def close(self) -> None:
        if self._rows:
            self._flush()
        self._data = np.empty((0, *self._shape))

    def _open(self, chunk: Chunk) -> None:
        if self._data.shape[0] != self._capacity:
            self._data = np.empty((self._capacity, *self._shape))
            self._weight = None if chunk.weight is None else np.empty(self._capacity)
            self._scale = None if chunk.scale is None else np.empty(self._capacity)
            self._codes = None if chunk.groups is None else np.empty(self._capacity, dtype=np.int64)

    def _path(self, part: int, name: str) -> pathlib.Path:
        return self.folder / f"{part}.{name}.npy"

    def _flush(self) -> None:
        part, n = len(self.parts), self._rows
        for name, values in (("data", self._data), ("weight", self._weight), ("scale", self._scale),
                             ("groups", self._codes)):
            if values is not None:
                np.save(self._path(part, name), values[:n])
        if self._keep:
            pa = _arrow()
            import pyarrow.ipc  # noqa: F401

            table = pa.concat_tables(self._keep)
            with pa.OSFile(str(self.folder / f"{part}.keep.arrow"), "wb") as sink:
                with pa.ipc.new_file(sink, table.schema) as writer:
                    writer.write_table(table)
            self._keep = []
        self.parts.append(n)
        self._rows = 0

    def _load(self, part: int, name: str) -> np.ndarray | None:
        path = self._path(part, name)
        # copy-on-write maps: the passes may want writable arrays, and nothing is written back
        return np.load(path, mmap_mode="c") if path.exists() else None

    def items(self) -> Iterator[tuple[np.ndarray, np.ndarray | None, np.ndarray | None, np.ndarray | None]]:
        """The chunks as ``fit_chunks`` takes them: (data, weight, scale, group codes)."""
        for part in range(len(self.parts)):
            data = self._load(part, "data")
            assert data is not None
            yield data, self._load(part, "weight"), self._load(part, "scale"), self._load(part, "groups")
            del data

    def rows(self) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray | None, Any]]:
        """Per chunk: the regressors once per target (k, t, d), the observations (k, t),
        the scales and the kept columns."""
        d = self._shape[1] - 1
        for part in range(len(self.parts)):
            data = self._load(part, "data")
            assert data is not None
            keep = None
            path = self.folder / f"{part}.keep.arrow"
            if path.exists():
                pa = _arrow()
                import pyarrow.ipc  # noqa: F401

                with pa.OSFile(str(path)) as source:
                    keep = pa.ipc.open_file(source).read_all()
            yield data[:, :, :d], data[:, :, d], self._load(part, "scale"), keep
            del data, keep


def float_view(piece: Any) -> np.ndarray:
    """A pyarrow array of numbers without nulls as float64 NumPy values (a view where it is
    float64 already).  Its own ``to_numpy`` would import pandas, half a second."""
    pa = _arrow()
    if piece.type != pa.float64():
        piece = _arrow("compute").compute.cast(piece, pa.float64())
    return np.frombuffer(piece.buffers()[1], np.float64, count=len(piece), offset=8 * piece.offset)


def from_numpy(values: np.ndarray) -> Any:
    """A pyarrow array viewing a contiguous float64 or bool NumPy array (without pandas)."""
    pa = _arrow()
    values = np.ascontiguousarray(values)
    if values.dtype == np.bool_:
        bits = np.packbits(values, bitorder="little")  # Arrow's booleans: one bit each, lowest first
        return pa.Array.from_buffers(pa.bool_(), len(values), [None, pa.py_buffer(bits)])
    return pa.Array.from_buffers(pa.float64(), len(values), [None, pa.py_buffer(np.asarray(values, np.float64))])


def _arrow_message(err: Exception) -> str:
    text = str(err).strip().splitlines()[0] if str(err).strip() else type(err).__name__
    return text.replace("CSV parse error: ", "")
