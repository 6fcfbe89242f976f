"""Progress of a fit: a bar of the items of each pass, with the iteration and the objective.

tqdm draws it when it is installed (the ``progress`` extra); otherwise one plain line per
iteration goes to stderr.
"""

from __future__ import annotations

import sys
import time
from typing import Any


class Progress:
    """Counts the items of every pass over the data; silent unless ``enabled``."""

    def __init__(self, n_items: int, enabled: bool, desc: str = "vantrel fit") -> None:
        self.n_items = n_items
        self.enabled = bool(enabled)
        self.iteration = 0
        self.objective = float("nan")
        self._bar: Any = None
        self._plain = False
        self._began = time.perf_counter()
        self._items = 0
        if not self.enabled:
            return
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped]
        except ImportError:
            self._plain = True
        else:
            self._bar = tqdm(total=n_items, desc=desc, unit="item", unit_scale=True, leave=False,
                             file=sys.stderr)

    def start_pass(self, what: str) -> None:
        if self._bar is not None:
            self._bar.reset(total=self.n_items)
            self._bar.set_description(f"iteration {self.iteration}: {what}", refresh=False)

    def advance(self, items: int) -> None:
        self._items += items
        if self._bar is not None:
            self._bar.update(items)

    def end_iteration(self, iteration: int, objective: float) -> None:
        self.iteration, self.objective = iteration, objective
        if not self.enabled:
            return
        seconds = time.perf_counter() - self._began
        rate = self._items / seconds if seconds > 0 else float("inf")
        if self._bar is not None:
            self._bar.set_postfix(objective=f"{objective:.10g}", refresh=True)
        else:
            print(f"vantrel: iteration {iteration}, objective {objective:.12g}, "
                  f"{rate:,.0f} items/s", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
