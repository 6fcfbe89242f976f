"""Progress of a fit: a bar of the items of each pass, with the iteration, the objective at
the sigma in force and sigma itself, marked where it was just updated (the objective's
scale changes with sigma, so only values at one sigma compare).

tqdm draws it when it is installed (the ``progress`` extra); otherwise one plain line per
iteration goes to stderr.
"""

from __future__ import annotations

import sys
import time
from typing import Any


class Progress:
    """Counts the items of every pass over the data; silent unless ``enabled``."""

    def __init__(self, n_items: int, enabled: bool, desc: str = "vantrel fit", sigma_unit: float = 1.0) -> None:
        self.n_items = n_items
        # The solver may work on scaled data: sigma is shown in the data's own units.
        self.sigma_unit = float(sigma_unit)
        self.enabled = bool(enabled)
        self.iteration = 0
        self.objective = float("nan")
        self.sigma: float | None = None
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
            # SI prefixes (1.00M) only where the counts are large: small ones stay integers.
            self._bar = tqdm(total=n_items, desc=desc, unit="item", unit_scale=n_items >= 100_000, leave=False,
                             file=sys.stderr)

    def start_pass(self, what: str) -> None:
        if self._bar is not None:
            self._bar.reset(total=self.n_items)
            self._bar.set_description(f"iteration {self.iteration}: {what}", refresh=False)

    def advance(self, items: int) -> None:
        self._items += items
        if self._bar is not None:
            self._bar.update(items)

    def end_iteration(self, iteration: int, objective: float, sigma: float) -> None:
        """After an iteration (and sigma's update, if any): ``objective`` at ``sigma``."""
        updated = self.sigma is not None and sigma != self.sigma
        self.iteration, self.objective, self.sigma = iteration, objective, sigma
        if not self.enabled:
            return
        seconds = time.perf_counter() - self._began
        rate = self._items / seconds if seconds > 0 else float("inf")
        mark = " (updated)" if updated else ""
        sigma = sigma * self.sigma_unit
        if self._bar is not None:
            self._bar.set_postfix_str(f"objective={objective:.10g}, sigma={sigma:.6g}{mark}", refresh=True)
        else:
            print(f"vantrel: iteration {iteration}, objective {objective:.12g} at sigma {sigma:.6g}{mark}, "
                  f"{rate:,.0f} items/s", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
