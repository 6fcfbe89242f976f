"""Block sources: where a data set's items are, handed out as blocks in a fixed order.

A source knows its items and nothing of what is summed over them: the pass layer
(``_engine_passes.BlockPasses``) asks it for its blocks, one pass at a time, and merges
the engine's sums over each: an array in memory is one block (the engine splits it into
its own fixed leaves); the chunks' blocks are placed (``Block.first``), and their sums
joined in the engine's own tree, so that they give the bits of one call over all the items.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Iterator
from typing import Any, Protocol, Union

import numpy as np

from ._passes import Groups

Array = np.ndarray[Any, Any]

# The native layout (N, m, n), or (X (N, n - 1), Y (N, m)).
Items = Union[Array, tuple[Array, Array]]


def unit_vector(n_items: int) -> Array:
    """n ones that cost no memory (one value, stride 0): the default weight and scale."""
    out: Array = np.broadcast_to(np.float64(1.0), (n_items,))
    return out


def items_shape(items: Items) -> tuple[int, int, int]:
    """(N, m, n) of a source."""
    if isinstance(items, tuple):
        x, y = items
        return x.shape[0], y.shape[1], x.shape[1] + 1
    n_items, m, n = items.shape
    return n_items, m, n


def native_block(items: Items, a: int, b: int, shift: Array | None = None) -> Array:
    """Items [a, b) in the native layout, less ``shift`` (m, n) where given: the source
    itself where it is an array and no shift is asked, else a block-sized temporary."""
    if isinstance(items, tuple):
        x, y = items
        d = x.shape[1]
        out = np.empty((b - a, y.shape[1], d + 1))
        out[:, :, :d] = x[a:b, None, :]
        out[:, :, d] = y[a:b]
    elif shift is None:
        return items[a:b]
    else:
        out = np.array(items[a:b], dtype=np.float64)
    if shift is not None:
        out -= shift
    return out


def taken(items: Items, take: slice | Array) -> Items:
    """The items at ``take`` (a view for a slice, a copy for indices), in their layout."""
    if isinstance(items, tuple):
        return items[0][take], items[1][take]
    return items[take]


def target_items(items: Items) -> Items:
    """The targets alone, a view (n = 1: the engine reads them strided)."""
    if isinstance(items, tuple):
        x, y = items
        return x[:, :0], y
    return items[:, :, -1:]


@dataclasses.dataclass(frozen=True)
class Block:
    """One block of a source's items as the engine reads them: ``items`` in either layout,
    less ``shift`` (m, n) where given (the engine subtracts it as it reads), with their
    weights, scales and, where the pass asked for them, their groups' codes.  ``read`` is
    how many items of the source it stands for (its items of weight zero, which a source
    may leave out, included).  ``first``, where given, is where the block's items start
    among the source's items of positive weight (on an engine block): the pass layer then
    sums the block node by node of the engine's tree over those items."""

    items: Items
    weight: Array
    scale: Array
    shift: Array | None
    codes: Array | None
    read: int
    first: int | None = None

    @property
    def count(self) -> int:
        return items_shape(self.items)[0]


# After each block of a pass the source may ask whether the sums are still finite, to name
# a block that changed since the first pass.
Watch = Callable[[], bool]


class Source(Protocol):
    """Where the items are: their blocks in a fixed order, and what only the source knows.

    Attributes
    ----------
    n_items : int
        N, every item (those of weight zero included).
    shape : tuple of int
        (m, n) of an item as read.
    largest : int
        The items of the largest block: the size of a pass's per-block buffers.
    holds_items : bool
        Whether the source is in memory, so that a pass can keep N numbers an item.
    unit_weights, unit_scale : bool
        Whether every weight (every scale) is one.
    group_count : int or None
        The groups whose codes the blocks carry, where the source was given groups.
    ways : ndarray or None
        With several groupings, each group's cell in each (``Groups.ways``).
    shift : ndarray or None
        (m, n), subtracted from every item's entries as they are read.
    """

    n_items: int
    shape: tuple[int, int]
    largest: int
    holds_items: bool
    unit_weights: bool
    unit_scale: bool
    group_count: int | None
    ways: Array | None
    shift: Array | None

    def blocks(self, grouped: bool, watch: Watch | None = None) -> Iterator[Block]:
        """The blocks of one pass, in the source's order (with ``grouped``, their codes)."""
        ...

    def centred(self, shift: Array) -> Source:
        """The same items less ``shift`` (m, n), on top of the source's own."""
        ...

    def targets(self) -> Source:
        """The same items with their targets alone (n = 1)."""
        ...

    def sample(self, stride: int, n_positive: int) -> MemorySource | None:
        """Every ``stride``-th item of positive weight (``n_positive`` of them in all) where
        the source can hand them out without a pass (None: the pass layer gathers them)."""
        ...


class MemorySource:
    """Items in memory, as one block: the native layout or (X, Y), read in place; ``shift``
    (m, n), where given, is subtracted as the engine reads them; ``unit`` the vector that
    ``weight`` or ``scale`` is where they are all ones."""

    holds_items = True

    def __init__(self, items: Items, weight: Array, scale: Array, unit: Array | None = None,
                 groups: Groups | None = None, shift: Array | None = None) -> None:
        self.items = items
        self.n_items, m, n = items_shape(items)
        self.shape = (m, n)
        self.largest = self.n_items
        self.weight, self.scale = weight, scale
        self.unit = unit if unit is not None else unit_vector(self.n_items)
        self.unit_weights = weight is self.unit
        self.unit_scale = scale is self.unit
        self.groups = groups
        self.group_count = None if groups is None else groups.count
        self.ways = None if groups is None else groups.ways
        self.shift = shift

    def blocks(self, grouped: bool, watch: Watch | None = None) -> Iterator[Block]:
        codes = self.groups.codes if grouped and self.groups is not None else None
        yield Block(self.items, self.weight, self.scale, self.shift, codes, self.n_items)

    def centred(self, shift: Array) -> MemorySource:
        total = shift if self.shift is None else self.shift + shift
        return MemorySource(self.items, self.weight, self.scale, self.unit, self.groups, total)

    def targets(self) -> MemorySource:
        shift = None if self.shift is None else self.shift[:, -1:].copy()
        return MemorySource(target_items(self.items), self.weight, self.scale, self.unit, None, shift)

    def positive(self, n_positive: int) -> slice | Array:
        """Where the items of positive weight are: every item, or their indices."""
        if self.unit_weights or n_positive == self.n_items:
            return slice(None)
        return np.flatnonzero(self.weight > 0)

    def sample(self, stride: int, n_positive: int) -> MemorySource:
        """A view of every ``stride``-th item where every item counts, else a copy in the
        native layout of every ``stride``-th item of positive weight (a few percent of the
        data), read less the same shift."""
        where = self.positive(n_positive)
        take: slice | Array = slice(None, None, stride) if isinstance(where, slice) else where[::stride]
        items = taken(self.items, take)
        if not isinstance(take, slice):
            items = np.ascontiguousarray(native_block(items, 0, items_shape(items)[0]))
        elif not isinstance(items, tuple) and abs(items.strides[0]) >= 4096:
            # items a page apart or more cost a miss each, pass after pass: a copy (the
            # sample holds at most about 2^18 of them there) costs that once
            items = np.ascontiguousarray(items)
        unit = unit_vector(items_shape(items)[0])
        weight = unit if self.unit_weights else self.weight[take]
        scale = unit if self.unit_scale else self.scale[take]
        return MemorySource(items, weight, scale, unit, shift=self.shift)
