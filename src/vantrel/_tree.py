"""The engine's tree, block by block: how sums over parts of the items join to the bits of
one engine call over them all.

The engine cuts the items of a call into blocks of ``BLOCK_ITEMS``, each summed alike
wherever it lies, and joins them in a fixed tree of fan-out ``TREE_FANOUT``, whose node
(level l, index j) holds blocks [j F^l, (j + 1) F^l): the sum of its children left to
right, the first copied.  An engine call over a node's items alone gives that node's sums.
So a part of the items that starts on an engine block sums the nodes that tile it
(``nodes``), and the nodes of all parts join to the root exactly as in one call over them
all (``collapse``, ``root``, or ``Tree`` as the parts come).
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np

from . import _engine

# A node of the tree: (level, index); (-1, key) for a part of unknown place.
Node = tuple[int, int]


def _leaves(n_total: int | None) -> float:
    size = _engine.BLOCK_ITEMS
    return float("inf") if n_total is None else -(-n_total // size)


def nodes(first: int, k: int, n_total: int | None) -> Iterator[tuple[int, int, int, int]]:
    """(level, index, a, b) of the tree's largest nodes that tile items [first, first + k)
    of ``n_total`` (``first`` on an engine block), [a, b) their items within the part.
    With ``n_total`` None (not known yet) the nodes are whole ones, but for the part's
    last engine block: they join all the same once it is known."""
    size, fan = _engine.BLOCK_ITEMS, _engine.TREE_FANOUT
    leaves = _leaves(n_total)
    end_item = first + k if n_total is None else n_total
    x, end = first // size, -(-(first + k) // size)
    while x < end:
        level, width = 0, 1
        while width < leaves and x % (width * fan) == 0 and min(x + width * fan, leaves) <= end:
            level, width = level + 1, width * fan
        stop = int(min(x + width, leaves))
        yield level, x // width, x * size - first, min(stop * size, end_item) - first
        x = stop


def calls(first: int, k: int, n_total: int | None) -> Iterator[tuple[int, int, int, int, int]]:
    """(level, index, count, a, b): the engine calls that give the nodes of ``nodes``,
    siblings that start their parent joined into one call (``count`` of them, the first at
    ``index``): the engine sums them left to right, the first copied, as their parent
    begins, which the rest of its children then continue."""
    fan = _engine.TREE_FANOUT
    run: list[int] | None = None  # [level, index, count, a, b]
    for level, j, a, b in nodes(first, k, n_total):
        if run is not None and level == run[0] and j == run[1] + run[2] and run[1] % fan == 0:
            run[2] += 1
            run[4] = b
            continue
        if run is not None:
            yield run[0], run[1], run[2], run[3], run[4]
        run = [level, j, 1, a, b]
    if run is not None:
        yield run[0], run[1], run[2], run[3], run[4]


def added(values: list[list[Any]]) -> list[Any]:
    """The children's values (each a list of floats and arrays) summed left to right, the
    first copied: the engine's order."""
    total = [v.copy() if isinstance(v, np.ndarray) else v for v in values[0]]
    for child in values[1:]:
        total = [t + v for t, v in zip(total, child)]
    return total


def collapse(parts: dict[Node, Any], n_total: int) -> dict[Node, Any]:
    """Every node whose children are all at hand, in their place: the sum of the children
    left to right, the first copied (the engine's order), each a flat vector.  Parts of
    unknown place (level -1) are added in their order."""
    if any(level < 0 for level, _ in parts):
        order = sorted(parts)
        total = parts[order[0]].copy()
        for key in order[1:]:
            total = total + parts[key]
        return {order[0]: total}
    fan = _engine.TREE_FANOUT
    leaves = -(-n_total // _engine.BLOCK_ITEMS)
    parts = dict(parts)
    level, width = 0, 1
    while width < leaves:
        parents = sorted({j // fan for lv, j in parts if lv == level})
        for parent in parents:
            children = [(level, parent * fan + c) for c in range(fan) if (parent * fan + c) * width < leaves]
            if all(child in parts for child in children):
                total = parts.pop(children[0]).copy()
                for child in children[1:]:
                    total = total + parts.pop(child)
                parts[(level + 1, parent)] = total
        level, width = level + 1, width * fan
    return parts


def root(parts: dict[Node, Any], n_total: int) -> Any:
    """The tree's root from nodes that tile every item."""
    (value,) = collapse(parts, n_total).values()
    return value


class Tree:
    """Nodes' values (lists of floats and arrays) joined as they come, in the items'
    order: a node's parent is formed as soon as its last child is at hand, so that at most
    F - 1 nodes a level wait; ``root`` joins the rest once the items' count is known.  A
    value may stand for ``count`` siblings that start their parent (``calls``)."""

    def __init__(self) -> None:
        self.waiting: dict[Node, list[Any]] = {}
        self.covers: dict[Node, int] = {}

    def _children(self, level: int, parent: int, stop: int) -> list[Node] | None:
        """The waiting entries that make up node (level + 1, parent)'s children below
        index ``stop`` of level ``level``, in order, or None where one is missing."""
        fan = _engine.TREE_FANOUT
        out, j = [], parent * fan
        while j < stop:
            if (level, j) not in self.waiting:
                return None
            out.append((level, j))
            j += self.covers.get((level, j), 1)
        return out

    def _join(self, level: int, parent: int, children: list[Node]) -> None:
        values = added([self.waiting.pop(child) for child in children])
        for child in children:
            self.covers.pop(child, None)
        self.waiting[(level + 1, parent)] = values

    def add(self, level: int, j: int, values: list[Any], count: int = 1) -> None:
        fan = _engine.TREE_FANOUT
        self.waiting[(level, j)] = values
        if count > 1:
            self.covers[(level, j)] = count
        while True:
            parent = j // fan
            children = self._children(level, parent, (parent + 1) * fan)
            if children is None:
                return
            self._join(level, parent, children)
            level, j = level + 1, parent

    def finite(self) -> bool:
        """Whether every waiting node's first value is finite."""
        return all(bool(np.isfinite(values[0]).all()) for values in self.waiting.values())

    def root(self, n_total: int) -> list[Any] | None:
        """The values of every item (None where no node came)."""
        if not self.waiting:
            return None
        fan = _engine.TREE_FANOUT
        leaves = -(-n_total // _engine.BLOCK_ITEMS)
        level, width = 0, 1
        while width < leaves:
            for parent in sorted({j // fan for lv, j in self.waiting if lv == level}):
                stop = min((parent + 1) * fan, -(-leaves // width))
                children = self._children(level, parent, stop)
                if children is not None:
                    self._join(level, parent, children)
            level, width = level + 1, width * fan
        (values,) = self.waiting.values()
        out: list[Any] = values
        self.waiting, self.covers = {}, {}
        return out
