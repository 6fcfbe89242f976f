"""A bit-exact pure-Python model of the module's three function bodies.

Every element is read with ``float(arr[idx])`` and written with ``arr[idx] = v`` at
the moment the native code reads or writes it, every arithmetic operation is one
Python float operation (IEEE double, never fused), and every checked access follows
the module's index rule.  Failures are raised as ``ModelError`` carrying the
exception type, message and the traceback entries the native call would add,
outermost first (as ``support.tb_entries`` returns them).

``check_against_model`` runs a native function and its model on two identical
copies of the arguments and asserts that both end the same way, bit for bit.
"""

import ctypes
import math
import struct

import numpy as np

import support
from support.outcomes import same_float

__all__ = [
    "ModelError",
    "objective",
    "weighted_derivs",
    "update_weights",
    "check_against_model",
    "run_both",
    "pseudo_huber_rho",
    "pseudo_huber_rhop",
    "pseudo_huber_Bterm",
    "c_sqrt",
    "c_pow_m15",
    "same_float",
    "arrange",
]

OUT_OF_BOUNDS = "Out of bounds on buffer access (axis %d)"


class ModelError(Exception):
    """A failure of the modelled call: what the native call raises."""

    def __init__(self, exc_type, message, entries):
        super().__init__(exc_type.__name__, message, entries)
        self.exc_type = exc_type
        self.message = message
        self.entries = list(entries)

    def add_entry(self, name, file, line):
        # Callers add their entry after the callee's; outermost comes first.
        self.entries.insert(0, (name, file, line))


def _raise(exc_type, message, name, file, line):
    raise ModelError(exc_type, message, [(name, file, line)])


# --- C maths -----------------------------------------------------------------


def c_sqrt(x):
    """C sqrt: NaN for a negative argument instead of ValueError."""
    if x < 0.0:
        return math.nan
    return math.sqrt(x)


def c_pow_m15(x):
    """C pow(x, -1.5), without Python's exceptions or complex results."""
    if math.isnan(x):
        return math.nan
    if x == 0.0:
        return math.inf  # pow(+-0, y) for y < 0 and not an odd integer
    if x == math.inf or x == -math.inf:
        return 0.0  # pow(+-inf, y) for y < 0 and not an odd integer
    if x < 0.0:
        return math.nan  # a negative finite base with a non-integer exponent
    try:
        return x ** -1.5  # CPython calls the C library's pow here
    except OverflowError:
        return math.inf


# --- views -------------------------------------------------------------------


class _View:
    """A DoubleView: an array of the declared rank, or None (every extent 0)."""

    __slots__ = ("arr", "shape")

    def __init__(self, arr, rank):
        if arr is None:
            self.arr = None
            self.shape = (0,) * rank
        else:
            if arr.ndim != rank:
                raise TypeError("expected an array of rank %d, got %d" % (rank, arr.ndim))
            self.arr = arr
            self.shape = tuple(int(e) for e in arr.shape)

    def item(self, i):
        """The item view at index i of axis 0 (i within the extent)."""
        v = _View.__new__(_View)
        v.arr = self.arr[i]
        v.shape = self.shape[1:]
        return v

    def get(self, idx):
        return float(self.arr[idx])

    def set(self, idx, value):
        self.arr[idx] = value


def _at(view, idx, site, file, line):
    """Checked access: the normalised index tuple, or the IndexError of the rule."""
    out = []
    failing = -1
    for axis, (i, extent) in enumerate(zip(idx, view.shape)):
        if i < 0:
            i += extent
        if i < 0 or i >= extent:
            failing = axis
        out.append(i)
    if failing >= 0:
        _raise(IndexError, OUT_OF_BOUNDS % failing, site, file, line)
    return tuple(out)


# --- pseudo-Huber terms ------------------------------------------------------


def pseudo_huber_rho(rsqr, inv_var):
    return c_sqrt(1.0 + rsqr * inv_var) - 1.0


def pseudo_huber_rhop(rsqr, inv_var):
    """The first-order term; raises ModelError where the kernel fails."""
    s = c_sqrt(1.0 + rsqr * inv_var)
    if s == 0.0:
        _raise(ZeroDivisionError, "float division", *support.kernel_entry("rhop", "zero_division"))
    return inv_var / s


def pseudo_huber_Bterm(rsqr, inv_var):
    p = c_pow_m15(1.0 + rsqr * inv_var)
    return ((-inv_var) * inv_var) * p


# --- linear regressor kernels ------------------------------------------------

_RES = support.RESIDUAL_KERNEL
_GRAD = support.GRAD_KERNEL
_SUMS = support.SUMS_KERNEL
_KF = support.KERNEL_FILE


def _calc_residual(model, item, residual):
    m, n = item.shape
    if m <= 0:
        return 0.0
    dim = n - 1
    for j in range(m):
        rj = _at(residual, (j,), _RES, _KF, 9)
        residual.set(rj, 0.0)
        for k in range(dim):
            mi = _at(model, (j * n + k,), _RES, _KF, 11)
            xi = _at(item, (j, k), _RES, _KF, 11)
            residual.set(rj, residual.get(rj) + model.get(mi) * item.get(xi))
        mi = _at(model, (j * n + dim,), _RES, _KF, 13)
        xi = _at(item, (j, dim), _RES, _KF, 13)
        residual.set(rj, residual.get(rj) + (model.get(mi) - item.get(xi)))
    rsqr = 0.0
    for j in range(m):
        r = residual.get((j,))  # read back: the index passed its check above
        rsqr = rsqr + r * r
    return rsqr


def _calc_grad(item, residual, grad):
    m, n = item.shape
    if m <= 0:
        return
    dim = n - 1
    for j in range(m):
        for k in range(dim):
            xi = _at(item, (j, k), _GRAD, _KF, 27)
            ri = _at(residual, (j,), _GRAD, _KF, 27)
            gi = _at(grad, (j, k), _GRAD, _KF, 27)
            grad.set(gi, item.get(xi) * residual.get(ri))
        ri = _at(residual, (j,), _GRAD, _KF, 29)
        gi = _at(grad, (j, dim), _GRAD, _KF, 29)
        grad.set(gi, residual.get(ri))


def _add_to(target, idx, term, line):
    """target[idx] += term, with the target checked after the operands."""
    t = _at(target, idx, _SUMS, _KF, line)
    target.set(t, target.get(t) + term)


def _increment_sums(lambda_b, item, grad, rhop, Bterm, w, atot, AlBtot):
    m, n = item.shape
    if m <= 0:
        return
    dim = n - 1

    def g(j, k, line):
        return grad.get(_at(grad, (j, k), _SUMS, _KF, line))

    def x(j, k, line):
        return item.get(_at(item, (j, k), _SUMS, _KF, line))

    for j in range(m):
        offset = j * (dim + 1)
        for k in range(dim):
            term = (w * rhop) * g(j, k, 42)
            _add_to(atot, (offset + k,), term, 42)
            for l in range(k, dim):
                gk, gl = g(j, k, 44), g(j, l, 44)
                xk, xl = x(j, k, 44), x(j, l, 44)
                term = ((((lambda_b * Bterm) * gk) * gl) + ((rhop * xk) * xl)) * w
                _add_to(AlBtot, (offset + k, offset + l), term, 44)
            gk, gd = g(j, k, 46), g(j, dim, 46)
            xk = x(j, k, 46)
            term = ((((lambda_b * Bterm) * gk) * gd) + (rhop * xk)) * w
            _add_to(AlBtot, (offset + k, offset + dim), term, 46)
        term = (w * rhop) * g(j, dim, 48)
        _add_to(atot, (offset + dim,), term, 48)
        gd = g(j, dim, 49)
        term = ((((lambda_b * Bterm) * gd) * gd) + rhop) * w
        _add_to(AlBtot, (offset + dim, offset + dim), term, 49)
        for jp in range(j + 1, m):
            offsetp = jp * (dim + 1)
            c = (lambda_b * w) * Bterm
            for k in range(dim):
                for l in range(dim):
                    term = (c * g(j, k, 54)) * g(jp, l, 54)
                    _add_to(AlBtot, (offset + k, offsetp + l), term, 54)
                term = (c * g(j, k, 56)) * g(jp, dim, 56)
                _add_to(AlBtot, (offset + k, offsetp + dim), term, 56)
            for l in range(dim):
                term = (c * g(j, dim, 59)) * g(jp, l, 59)
                _add_to(AlBtot, (offset + dim, offsetp + l), term, 59)
            term = (c * g(j, dim, 61)) * g(jp, dim, 61)
            _add_to(AlBtot, (offset + dim, offsetp + dim), term, 61)


# --- entry points ------------------------------------------------------------

_FF = support.FAST_FILE


def _index_error(name, line):
    _raise(IndexError, OUT_OF_BOUNDS % 0, name, _FF, line)


def _zero_division(name, line):
    _raise(ZeroDivisionError, "float division", name, _FF, line)


def _in_range(i, view):
    return i < view.shape[0]


def objective(sigma, model, data, weight, scale, residual):
    """The objective's value; mutates ``residual`` as the native call does."""
    name = support.OBJECTIVE
    model, data = _View(model, 1), _View(data, 3)
    weight, scale, residual = _View(weight, 1), _View(scale, 1), _View(residual, 1)
    tot = 0.0
    for i in range(data.shape[0]):
        item = data.item(i)
        try:
            rsqr = _calc_residual(model, item, residual)
        except ModelError as e:
            e.add_entry(name, _FF, 16)
            raise
        if not _in_range(i, scale):
            _index_error(name, 17)
        this_sigma = sigma * scale.get((i,))
        d = this_sigma * this_sigma
        if d == 0.0:
            _zero_division(name, 18)
        inv_var = 1.0 / d
        if not _in_range(i, weight):
            _index_error(name, 19)
        tot = tot + weight.get((i,)) * pseudo_huber_rho(rsqr, inv_var)
    return tot


def update_weights(sigma, model, data, weight, scale, residual, new_weight):
    """Writes ``new_weight`` (and ``residual``) as the native call does; returns None."""
    name = support.UPDATE
    model, data = _View(model, 1), _View(data, 3)
    weight, scale = _View(weight, 1), _View(scale, 1)
    residual, new_weight = _View(residual, 1), _View(new_weight, 1)
    for i in range(data.shape[0]):
        item = data.item(i)
        try:
            rsqr = _calc_residual(model, item, residual)
        except ModelError as e:
            e.add_entry(name, _FF, 53)
            raise
        if not _in_range(i, scale):
            _index_error(name, 54)
        this_sigma = sigma * scale.get((i,))
        t = this_sigma * this_sigma
        if t == 0.0:
            _zero_division(name, 55)
        inv_var = 1.0 / t
        if not _in_range(i, weight):
            _index_error(name, 56)
        try:
            r = pseudo_huber_rhop(rsqr, inv_var)
        except ModelError as e:
            e.add_entry(name, _FF, 56)
            raise
        if not _in_range(i, new_weight):
            _index_error(name, 56)
        new_weight.set((i,), weight.get((i,)) * r)
    return None


def weighted_derivs(sigma, lambda_b, model, data, weight, scale, residual, grad, atot, AlBtot):
    """Accumulates into ``atot`` and ``AlBtot`` as the native call does; returns None."""
    name = support.DERIVS
    model, data = _View(model, 1), _View(data, 3)
    weight, scale, residual = _View(weight, 1), _View(scale, 1), _View(residual, 1)
    grad, atot, AlBtot = _View(grad, 2), _View(atot, 1), _View(AlBtot, 2)
    N, m, n = data.shape
    for i in range(N):
        item = data.item(i)
        try:
            rsqr = _calc_residual(model, item, residual)
        except ModelError as e:
            e.add_entry(name, _FF, 31)
            raise
        try:
            _calc_grad(item, residual, grad)
        except ModelError as e:
            e.add_entry(name, _FF, 32)
            raise
        if not _in_range(i, scale):
            _index_error(name, 33)
        this_sigma = sigma * scale.get((i,))
        d = this_sigma * this_sigma
        if d == 0.0:
            _zero_division(name, 34)
        inv_var = 1.0 / d
        try:
            rhop = pseudo_huber_rhop(rsqr, inv_var)
        except ModelError as e:
            e.add_entry(name, _FF, 35)
            raise
        Bterm = pseudo_huber_Bterm(rsqr, inv_var)  # never fails: no exception pending
        if not _in_range(i, weight):
            _index_error(name, 37)
        w = weight.get((i,))
        try:
            _increment_sums(lambda_b, item, grad, rhop, Bterm, w, atot, AlBtot)
        except ModelError as e:
            e.add_entry(name, _FF, 37)
            raise
    P = m * n
    for k in range(P):
        for l in range(k + 1, P):
            src = _at(AlBtot, (k, l), name, _FF, 44)
            v = AlBtot.get(src)
            dst = _at(AlBtot, (l, k), name, _FF, 44)
            AlBtot.set(dst, v)
    return None


# --- comparing a native call with the model ----------------------------------


# NaN payloads and signs are not compared yet: the module's NaNs differ from the model's
# in sign and payload (a default NaN where the model passes one on, and the reverse).
NAN_PAYLOADS = False


def _span(a):
    """[lo, hi) byte addresses that the elements of a non-empty array occupy."""
    ptr = a.__array_interface__["data"][0]
    lo = hi = ptr
    for extent, stride in zip(a.shape, a.strides):
        reach = (extent - 1) * stride
        if reach < 0:
            lo += reach
        else:
            hi += reach
    return lo, hi + a.itemsize


def _copy_args(args):
    """A copy of ``args`` whose arrays have fresh memory with the same shapes, byte
    strides, alignment and aliasing as the originals.  Also returns the memory
    groups: (fresh byte buffer, [argument positions]) for each set of arrays whose
    memory overlaps."""
    out = list(args)
    spans = []
    for pos, a in enumerate(args):
        if isinstance(a, np.ndarray):
            if a.size == 0:
                out[pos] = np.empty(a.shape, dtype=a.dtype)
            else:
                spans.append((*_span(a), pos))
    spans.sort()
    groups = []
    for lo, hi, pos in spans:
        if groups and lo < groups[-1][1]:
            groups[-1][1] = max(groups[-1][1], hi)
            groups[-1][2].append(pos)
        else:
            groups.append([lo, hi, [pos]])
    memory = []
    for lo, hi, members in groups:
        size = hi - lo
        raw = np.empty(size + 16, dtype=np.uint8)
        start = (lo - raw.__array_interface__["data"][0]) % 16  # same alignment as before
        buf = raw[start:start + size]
        buf[:] = np.frombuffer(ctypes.string_at(lo, size), dtype=np.uint8)
        for pos in members:
            a = args[pos]
            ptr = a.__array_interface__["data"][0]
            out[pos] = np.ndarray(a.shape, dtype=a.dtype, buffer=buf, offset=ptr - lo,
                                  strides=a.strides)
        memory.append((buf, members))
    return out, memory


def _describe_arg(a):
    if isinstance(a, np.ndarray):
        return "array(shape=%s, strides=%s)" % (a.shape, a.strides)
    return repr(a)


def _hex(x):
    return "%r (%s)" % (float(x), struct.pack("<d", x).hex())


def _assert_same_arrays(native_args, model_args, native_mem, model_mem, names, nan_payloads):
    problems = []
    for pos, (na, ma) in enumerate(zip(native_args, model_args)):
        if not isinstance(na, np.ndarray) or na.size == 0:
            continue
        nbits, mbits = na.view(np.uint64), ma.view(np.uint64)
        both_nan = np.isnan(na) & np.isnan(ma) & (not nan_payloads)
        differ = (nbits != mbits) & ~both_nan
        if differ.any():
            where = [tuple(int(v) for v in idx) for idx in np.argwhere(differ)[:6]]
            problems.append("%s differs at %s: native %s, model %s" % (
                names[pos], where, [_hex(na[w]) for w in where], [_hex(ma[w]) for w in where]))
        # NaNs need not share payloads: make them alike before comparing raw memory.
        na[both_nan] = math.nan
        ma[both_nan] = math.nan
    assert not problems, "; ".join(problems)
    for (nbuf, members), (mbuf, _) in zip(native_mem, model_mem):
        assert bytes(nbuf) == bytes(mbuf), (
            "memory around %s differs outside the elements compared" % [names[p] for p in members])


def check_against_model(native_fn, model_fn, *args, nan_payloads=NAN_PAYLOADS):
    """Runs ``native_fn`` and ``model_fn`` on two copies of ``args`` (positional) and
    asserts the same result bits or the same exception (type, message, traceback
    entries) and the same final contents of every array.  Returns what the native
    call returned or raised."""
    return run_both(native_fn, model_fn, *args, nan_payloads=nan_payloads)[0]


def run_both(native_fn, model_fn, *args, nan_payloads=NAN_PAYLOADS):
    """As ``check_against_model``, but returns (native outcome, the native call's
    copy of ``args``) so that a test can look at the arrays the native call left."""
    native_args, native_mem = _copy_args(args)
    model_args, model_mem = _copy_args(args)
    names = ["arg%d %s" % (i, _describe_arg(a)) for i, a in enumerate(args)]

    native_exc = native_result = None
    try:
        native_result = native_fn(*native_args)
    except Exception as e:  # noqa: BLE001 - any exception is an outcome to compare
        native_exc = e
    model_exc = model_result = None
    try:
        model_result = model_fn(*model_args)
    except ModelError as e:
        model_exc = e

    if model_exc is None:
        assert native_exc is None, "native raised %r (entries %s), model returned %r" % (
            native_exc, support.tb_entries(native_exc), model_result)
        if model_result is None:
            assert native_result is None, "native returned %r, model None" % (native_result,)
        else:
            assert type(native_result) is float, "native returned %r" % (native_result,)
            assert same_float(native_result, model_result, nan_payloads), (
                "native returned %s, model %s" % (_hex(native_result), _hex(model_result)))
    else:
        assert native_exc is not None, "native returned %r, model raised %s %r %s" % (
            native_result, model_exc.exc_type.__name__, model_exc.message, model_exc.entries)
        got = (type(native_exc), str(native_exc), support.tb_entries(native_exc))
        want = (model_exc.exc_type, model_exc.message, model_exc.entries)
        assert got == want, "native raised %s, model %s" % (got, want)

    _assert_same_arrays(native_args, model_args, native_mem, model_mem, names, nan_payloads)
    return (native_exc if native_exc is not None else native_result), native_args


# --- array layouts -----------------------------------------------------------

LAYOUTS = ("C", "F", "reversed", "step", "odd", "zero")


def arrange(values, layout):
    """A writable float64 array equal to ``values`` (for "zero": to its first
    entry along axis 0, repeated) in the given memory layout:

    "C" contiguous; "F" Fortran order; "reversed" negative strides on every axis;
    "step" every other element of a larger buffer; "odd" byte strides that are not
    multiples of 8 at an unaligned start; "zero" stride 0 along axis 0."""
    values = np.asarray(values, dtype=np.float64)
    shape = values.shape
    if layout == "C":
        return values.copy()
    if layout == "F":
        return np.asfortranarray(values.copy())
    if layout == "reversed":
        rev = tuple(slice(None, None, -1) for _ in shape)
        base = np.ascontiguousarray(values[rev])
        return base[rev]
    if layout == "step":
        big = np.full(tuple(2 * e + 1 for e in shape), -777.0)
        view = big[tuple(slice(1, None, 2) for _ in shape)]
        view[...] = values
        return view
    if layout == "odd":
        strides = []
        acc = 12
        for e in reversed(shape):
            strides.insert(0, acc)
            acc *= max(e, 1)
        buf = np.zeros(acc + 24, dtype=np.uint8)
        arr = np.ndarray(shape, dtype=np.float64, buffer=buf, offset=3, strides=tuple(strides))
        arr[...] = values
        return arr
    if layout == "zero":
        if shape[0] == 0:
            return values.copy()
        base = np.ascontiguousarray(values[:1]).copy()
        return np.lib.stride_tricks.as_strided(base, shape, (0,) + base.strides[1:],
                                               writeable=True)
    raise ValueError(layout)


# --- random arguments --------------------------------------------------------

SPECIALS = (0.0, -0.0, math.inf, -math.inf, math.nan)


def random_array(rng, shape, special=0.05, specials=SPECIALS, none=0.05, layouts=LAYOUTS):
    """None (with probability ``none``) or an array of ``shape`` in a random layout,
    with normal values of which a fraction ``special`` is drawn from ``specials``."""
    if rng.random() < none:
        return None
    values = rng.normal(0.0, 2.0, size=shape)
    mask = rng.random(shape) < special
    values[mask] = rng.choice(np.array(specials, dtype=np.float64), size=int(mask.sum()))
    layout = layouts[rng.integers(len(layouts))]
    if layout == "F" and len(shape) < 2:
        layout = "C"
    return arrange(values, layout)


def random_extent(rng, needed, short=0.1):
    """``needed``, or now and then one or two short of it, or a little above it."""
    r = rng.random()
    if r < short:
        return max(0, needed - 1 - int(rng.integers(0, 2)))
    if r < short + 0.25:
        return needed + 1 + int(rng.integers(0, 2))
    return needed


def random_scalar(rng, specials=(0.0, -1.0, math.inf, math.nan, 1e-170, -3.0), special=0.1):
    if rng.random() < special:
        return float(specials[rng.integers(len(specials))])
    return float(rng.uniform(0.2, 3.0))


SCALE_SPECIALS = (0.0, math.nan, math.inf, 1e-170, -1e-200)


class RandomDraw:
    """The random choices of one generated call.  Mostly small cases full of odd
    layouts, None arrays, short arrays and special values; about a third are larger
    and well formed (contiguous, full-sized, few special values), the calls that a
    fast path would take, with a failure now and then part-way through."""

    def __init__(self, rng):
        self.rng = rng
        self.big = rng.random() < 0.3
        if self.big:
            self.N = int(rng.integers(4, 48))
            self.m, self.n = (int(v) for v in rng.integers(1, 4, size=2))
            self.layouts, self.none, self.short, self.scale_special = ("C",), 0.0, 0.02, 0.01
        else:
            self.N, self.m, self.n = (int(v) for v in rng.integers(0, 4, size=3))
            self.layouts, self.none, self.short, self.scale_special = LAYOUTS, 0.05, 0.1, 0.15

    def array(self, shape, special=0.05, specials=SPECIALS, none=None):
        return random_array(self.rng, shape, special, specials,
                            self.none if none is None else none, self.layouts)

    def extent(self, needed):
        return random_extent(self.rng, needed, self.short)

    def vector(self, needed, **kw):
        return self.array((self.extent(needed),), **kw)

    def data(self):
        """The data set (None now and then, which makes N = m = n = 0)."""
        data = self.array((self.N, self.m, self.n), none=self.none * 0.6)
        if data is None:
            self.N = self.m = self.n = 0
        return data

    def scale(self):
        return self.vector(self.N, special=self.scale_special, specials=SCALE_SPECIALS)

    def scalar(self, specials=(0.0, -1.0, math.inf, math.nan, 1e-170, -3.0)):
        return random_scalar(self.rng, specials, special=0.02 if self.big else 0.1)


def check_random_cases(native_fn, model_fn, random_args, seed, count):
    """check_against_model over ``count`` argument sets drawn by ``random_args`` from
    generators seeded [seed, case]; returns the set of outcome type names seen."""
    seen = set()
    for case in range(count):
        args = random_args(np.random.default_rng([seed, case]))
        try:
            outcome = check_against_model(native_fn, model_fn, *args)
        except AssertionError as e:
            raise AssertionError("case %d: %s" % (case, e)) from None
        seen.add(type(outcome).__name__)
    return seen
