"""Helpers shared by the tests (imported as ``support``).

- ``functions``: names, parameters, ranks and traceback lines of the three functions;
- ``outcomes``: traceback entries, outcomes of calls and their comparison bit for bit;
- ``layouts``: memory layouts of arrays, up to pages that may not be touched;
- ``exporters``: the C, ctypes and ``__buffer__`` exporters;
- ``builds``: test builds of the module and the test extensions, made by meson;
- ``calls``: every path of a call as a table of cases, and the exporters to hold them.
"""

from .builds import NATIVE_SRC, ROOT, build_variant, load_variant
from .exporters import hostile_exporter
from .functions import (ARG_LINE, BIND_LINE, DERIVS, DOTTED, FAST_FILE, GRAD_KERNEL, HUBER_FILE,
                        KERNEL_FILE, KERNEL_LINE, LAST, MODULE, NAMES, NATIVE_PREFIX, OBJECTIVE,
                        PARAMS, RANK, RESIDUAL_KERNEL, RHOP_KERNEL, STEP_LINE, SUMS_KERNEL,
                        UPDATE, kernel_entry, step_entry, two_item_example, worked_example)
from .outcomes import assert_failure, bits, outcome, run_python, same_float, tb_entries

__all__ = [
    "ARG_LINE", "BIND_LINE", "DERIVS", "DOTTED", "FAST_FILE", "GRAD_KERNEL", "HUBER_FILE",
    "KERNEL_FILE", "KERNEL_LINE", "LAST", "MODULE", "NAMES", "NATIVE_PREFIX", "NATIVE_SRC",
    "OBJECTIVE", "ROOT",
    "PARAMS", "RANK", "RESIDUAL_KERNEL", "RHOP_KERNEL", "STEP_LINE", "SUMS_KERNEL", "UPDATE",
    "assert_failure", "bits", "build_variant", "hostile_exporter", "kernel_entry",
    "load_variant", "outcome", "run_python", "same_float", "step_entry", "tb_entries",
    "two_item_example", "worked_example",
]
