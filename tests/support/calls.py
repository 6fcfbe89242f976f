"""Every path of a call of the three functions, as a table of cases, and the kinds of
exporter that can hold its arrays.

``CASES`` has each success path, each row of each failure table of the bodies and
kernels, each kind of rejection at the boundary (at the last array parameter, so that all
earlier ones are held) and a wrong rank at every array parameter, as rows
``(id, kind, changes, expected, line, call)``: the example's arguments changed by
``changes``, the exception type expected (None: success), its outermost traceback line,
and how to call (None: any of ``routes(kind)``).  ``build`` makes the arguments of a case
with the arrays held by one kind of exporter of ``CONTAINERS``.
"""

import array

import numpy as np

from .exporters import PyExporter, hostile_exporter, raise_
from .functions import ARG_LINE, BIND_LINE, LAST, NAMES, PARAMS, RANK, STEP_LINE
from .functions import two_item_example as example

try:
    import _testbuffer
except ImportError:  # a build of CPython without its test modules
    _testbuffer = None

try:
    _hx = hostile_exporter()
except Exception:  # noqa: BLE001 - no meson or no compiler: that container is left out
    _hx = None


class As:
    """An argument passed as it is, not put into the case's kind of exporter."""

    def __init__(self, obj):
        self.obj = obj


class RaisingFloat:
    def __float__(self):
        raise ArithmeticError("no float today")


class RaisingIndex:
    def __index__(self):
        raise ArithmeticError("no index today")


# --- the cases ----------------------------------------------------------------------------

CASES = []


def case(id, kind, expected=None, line=None, call=None, **changes):
    """A call of ``kind`` with the example's arguments changed by ``changes``; ``expected``
    is the exception type (None: success) and ``line`` its outermost traceback line."""
    CASES.append((id, kind, changes, expected, line, call))


def zeros(*shape):
    return np.zeros(shape)


for kind in NAMES:
    case(kind + ": plain", kind)
    case(kind + ": no items", kind, data=zeros(0, 2, 2))
    case(kind + ": items of no rows", kind, data=zeros(2, 0, 2))
    case(kind + ": every array None", kind, **{p: None for p in PARAMS[kind] if p in RANK})

for kind, step in STEP_LINE.items():
    res_line, scale_line = step["residual"], step["scale"]
    zero_line, weight_line = step["zero_division"], step["weight"]
    case(kind + ": residual short", kind, IndexError, res_line, residual=zeros(1))
    case(kind + ": residual None", kind, IndexError, res_line, residual=None)
    case(kind + ": model short of a coefficient", kind, IndexError, res_line, model=zeros(2))
    case(kind + ": model short of an intercept", kind, IndexError, res_line, model=zeros(3))
    case(kind + ": items of no columns", kind, IndexError, res_line, data=zeros(2, 2, 0))
    case(kind + ": scale short", kind, IndexError, scale_line, scale=np.ones(1))
    case(kind + ": scale None", kind, IndexError, scale_line, scale=None)
    case(kind + ": sigma 0", kind, ZeroDivisionError, zero_line, sigma=0.0)
    case(kind + ": a scale 0", kind, ZeroDivisionError, zero_line, scale=np.array([2.0, 0.0]))
    case(kind + ": square underflows", kind, ZeroDivisionError, zero_line, sigma=1e-200)
    case(kind + ": weight short", kind, IndexError, weight_line, weight=np.ones(1))
    case(kind + ": weight None", kind, IndexError, weight_line, weight=None)

case("derivs: lambda_b 0", "derivs", lambda_b=0.0)
case("derivs: no items, mirrored", "derivs", data=zeros(0, 2, 2),
     AlBtot=np.arange(16.0).reshape(4, 4))
case("derivs: grad short of rows", "derivs", IndexError, STEP_LINE["derivs"]["grad"], grad=zeros(1, 2))
case("derivs: grad short of columns", "derivs", IndexError, STEP_LINE["derivs"]["grad"], grad=zeros(2, 1))
case("derivs: grad None", "derivs", IndexError, STEP_LINE["derivs"]["grad"], grad=None)
case("derivs: atot short", "derivs", IndexError, STEP_LINE["derivs"]["sums"], atot=zeros(3))
case("derivs: atot None", "derivs", IndexError, STEP_LINE["derivs"]["sums"], atot=None)
for shape in [(1, 1), (1, 2), (2, 2), (2, 3), (4, 3)]:
    case("derivs: AlBtot %dx%d" % shape, "derivs", IndexError, STEP_LINE["derivs"]["sums"], AlBtot=zeros(*shape))
case("derivs: AlBtot None", "derivs", IndexError, STEP_LINE["derivs"]["sums"], AlBtot=None)
case("derivs: coupling of one column", "derivs", IndexError, STEP_LINE["derivs"]["sums"],
     data=np.ones((2, 2, 1)), model=np.ones(2), AlBtot=zeros(1, 1))
case("derivs: mirroring short", "derivs", IndexError, STEP_LINE["derivs"]["mirror"], data=zeros(0, 2, 2), AlBtot=None)
case("derivs: mirroring short of a column", "derivs", IndexError, STEP_LINE["derivs"]["mirror"], data=zeros(0, 2, 2),
     AlBtot=zeros(4, 3))
case("update: new_weight short", "update", IndexError, STEP_LINE["update"]["new_weight"], new_weight=zeros(1))
case("update: new_weight None", "update", IndexError, STEP_LINE["update"]["new_weight"], new_weight=None)
case("update: weight updated in place", "update", new_weight="weight")


def literal_call(kind, names, extra=""):
    """A call with keyword names spelled in the source: the fast convention."""
    src = "lambda f, a: f(%s%s)" % (", ".join("%s=a[%r]" % (p, p) for p in names), extra)
    return eval(src)


for kind, params in PARAMS.items():
    bl, last = BIND_LINE[kind], LAST[kind]
    case(kind + ": one positional short", kind, TypeError, bl,
         call=lambda f, a, p=params: f(*[a[k] for k in p[:-1]]))
    case(kind + ": one positional too many", kind, TypeError, bl,
         call=lambda f, a, p=params: f(*[a[k] for k in p], None))
    case(kind + ": a keyword repeats a position", kind, TypeError, bl,
         call=lambda f, a, p=params: f(*[a[k] for k in p], sigma=1.0))
    case(kind + ": an unexpected keyword", kind, TypeError, bl,
         call=lambda f, a, p=params: f(*[a[k] for k in p[:-1]], bogus=1.0))
    case(kind + ": an unexpected keyword by name", kind, TypeError, bl,
         call=literal_call(kind, params[:-1], ", Sigma=1.0"))
    case(kind + ": a parameter left unbound", kind, TypeError, bl,
         call=literal_call(kind, params[2:]))
    case(kind + ": a key that is not a string", kind, TypeError, None,
         call=lambda f, a, p=params: f(*[a[k] for k in p[:-1]], **{1: 2}))
    sl = ARG_LINE[kind]["sigma"]
    case(kind + ": sigma a string", kind, TypeError, sl, sigma="1.5")
    case(kind + ": sigma's __float__ raises", kind, ArithmeticError, sl, sigma=As(RaisingFloat()))
    if kind == "derivs":
        case("derivs: lambda_b's __index__ raises", kind, ArithmeticError, ARG_LINE["derivs"]["lambda_b"],
             lambda_b=As(RaisingIndex()))
    al = ARG_LINE[kind][last]
    shape = example(kind)[last].shape
    rejections = {
        "no buffer": (TypeError, As([0.0] * 4)),
        "read-only": (BufferError, As(b"\0" * 32)),
        "read-only array": (ValueError, As(np.zeros(shape)[...])),
        "wrong format": (ValueError, As(np.zeros(shape, dtype=np.int64))),
        "big-endian": (ValueError, As(np.zeros(shape, dtype=">f8"))),
        "__buffer__ raises": (ValueError,
                              As(PyExporter(lambda flags: raise_(ValueError("no buffer"))))),
    }
    rejections["read-only array"][1].obj.flags.writeable = False
    if _hx is not None:
        def bad(**kw):
            desc = dict(format=b"d", ndim=len(shape), shape=list(shape),
                        strides=list(np.zeros(shape).strides))
            desc.update(kw)
            return As(_hx.Exporter(8 * int(np.prod(shape)), **desc))
        rejections["item size"] = (ValueError, bad(itemsize=4))
        rejections["sub-offsets without strides"] = (ValueError, bad(suboffsets=[-1] * len(shape),
                                                                     strides=None))
        rejections["needs a sub-offset"] = (ValueError, bad(suboffsets=[0] * len(shape)))
        rejections["exporter refuses"] = (BufferError, bad(fail=1))
    for what, (exc, obj) in rejections.items():
        case("%s: %s %s" % (kind, last, what), kind, exc, al, **{last: obj})
    for p in params:
        if p in RANK:
            case("%s: %s of the wrong rank" % (kind, p), kind, ValueError, ARG_LINE[kind][p],
                 **{p: np.zeros((2,) * (RANK[p] % 3 + 1))})


# --- kinds of exporter ----------------------------------------------------------------------


def as_array(a):
    if a.ndim == 1:
        return array.array("d", a.tolist())
    if _testbuffer is None:
        return a.copy()
    return _testbuffer.ndarray(a.ravel().tolist() or [0.0], shape=list(a.shape), format="d",
                               flags=_testbuffer.ND_WRITABLE)


def as_memoryview(a):
    if a.size == 0:
        return a.copy()  # a memoryview can not be cast to a shape with a zero in it
    return memoryview(bytearray(a.tobytes())).cast("d", list(a.shape))


def as_exporter(a):
    e = _hx.Exporter(max(a.nbytes, 8), format=b"d", ndim=a.ndim, shape=list(a.shape),
                     strides=list(a.strides))
    e.fill(a.tobytes())
    return e


CONTAINERS = {"numpy": lambda a: a.copy(), "array": as_array, "memoryview": as_memoryview,
              "exporter": as_exporter}


def build(kind, changes, container):
    args = example(kind)
    for k, v in changes.items():
        args[k] = v
    out = {}
    for k, v in args.items():
        if isinstance(v, As):
            out[k] = v.obj
        elif isinstance(v, np.ndarray):
            out[k] = CONTAINERS[container](v)
        elif isinstance(v, str) and v in args:
            continue  # an alias, resolved below
        else:
            out[k] = v
    for k, v in args.items():
        if isinstance(v, str) and v in args and k in RANK:
            out[k] = out[v]
    return {p: out[p] for p in PARAMS[kind]}


def routes(kind):
    params = PARAMS[kind]
    by_name = literal_call(kind, params)
    return [lambda f, a: f(*a.values()), lambda f, a: f(**a), by_name]


def released(obj):
    """Raises unless no export of ``obj`` is outstanding (for a memoryview: releases it)."""
    if isinstance(obj, array.array):
        obj.append(0.0)
        obj.pop()
    elif _testbuffer is not None and isinstance(obj, _testbuffer.ndarray):
        obj.push([0.0], shape=[1], format="d")
        obj.pop()
    elif isinstance(obj, memoryview):
        base = obj.obj
        obj.release()
        if isinstance(base, bytearray):
            base.append(0)
            base.pop()
    elif _hx is not None and isinstance(obj, _hx.Exporter):
        exports, gets, releases = obj.counts
        assert exports == 0, "%d exports outstanding" % exports
    elif isinstance(obj, PyExporter):
        assert obj.gets == obj.releases or obj.releases == 0
