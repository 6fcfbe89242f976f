"""Binding of positional and keyword arguments, and conversion of the scalar arguments."""

import functools
import gc
import math
import sys
import traceback

import numpy as np
import pytest

import support

NAMES, DOTTED, PARAMS, BIND_LINE = support.NAMES, support.DOTTED, support.PARAMS, support.BIND_LINE
SCALAR_LINE = {(kind, p): support.ARG_LINE[kind][p] for kind in PARAMS for p in ("sigma", "lambda_b")
               if p in PARAMS[kind]}
example = support.two_item_example


def outcome(result, args):
    """Everything a call produced, bit for bit: its result and every array argument."""
    arrays = tuple((k, v.tobytes()) for k, v in args.items() if isinstance(v, np.ndarray))
    return (np.float64(result).tobytes() if isinstance(result, float) else result), arrays


def call_literal(f, args, kwargs):
    """``f(*args, **kwargs)`` spelled out in source, so that the interpreter passes the
    keywords as a tuple of names (the fast convention), in the order given."""
    src = "f(%s)" % ", ".join([f"a[{i}]" for i in range(len(args))]
                              + [f"{k}=v[{i}]" for i, k in enumerate(kwargs)])
    return eval(src, {"f": f, "a": args, "v": list(kwargs.values())})


ROUTES = {
    "names": call_literal,
    "dict": lambda f, a, kw: f(*a, **kw),
    "partial": lambda f, a, kw: functools.partial(f, *a, **kw)(),
    "tp_call": lambda f, a, kw: type(f).__call__(f, *a, **kw),
}


@pytest.fixture(params=sorted(ROUTES))
def route(request):
    return ROUTES[request.param]


def split(kind, npos, keywords, extra=None):
    """The example's first ``npos`` values by position (values beyond the parameters are
    ``extra``) and the named ones by keyword, in the order named."""
    args = example(kind)
    values = list(args.values())
    pos = [values[i] if i < len(values) else extra for i in range(npos)]
    return pos, {k: args.get(k, 1.0) for k in keywords}


def count_msg(kind, given):
    return "%s() takes exactly %d positional arguments (%d given)" % (
        NAMES[kind], len(PARAMS[kind]), given)


def multiple_msg(kind, kw):
    return "%s() got multiple values for keyword argument '%s'" % (NAMES[kind], kw)


def unexpected_msg(kind, kw):
    return "%s() got an unexpected keyword argument '%s'" % (NAMES[kind], kw)


ALL_BUT_SIGMA = PARAMS["objective"][1:]
BIND_ERRORS = [
    # kind, positionals, keywords (in call order), expected message
    ("objective", 5, (), count_msg("objective", 5)),
    ("objective", 7, (), count_msg("objective", 7)),
    ("objective", 0, (), count_msg("objective", 0)),
    ("objective", 7, ("sigma",), count_msg("objective", 7)),
    ("objective", 0, ("sigma",), count_msg("objective", 1)),
    ("objective", 0, ("model",), count_msg("objective", 0)),
    ("objective", 0, ALL_BUT_SIGMA, count_msg("objective", 0)),
    ("objective", 2, ("residual", "scale", "weight"), count_msg("objective", 2)),
    ("objective", 0, ("residual", "sigma", "data", "model", "scale"), count_msg("objective", 3)),
    ("objective", 6, ("sigma",), multiple_msg("objective", "sigma")),
    ("objective", 1, ("sigma",), multiple_msg("objective", "sigma")),
    ("objective", 3, ("weight", "model"), multiple_msg("objective", "model")),
    ("objective", 0, ("Sigma",), unexpected_msg("objective", "Sigma")),
    ("objective", 5, ("RESIDUAL",), unexpected_msg("objective", "RESIDUAL")),
    # the first keyword that fails decides; a keyword error comes before the count
    ("objective", 1, ("bogus", "sigma"), unexpected_msg("objective", "bogus")),
    ("objective", 1, ("sigma", "bogus"), multiple_msg("objective", "sigma")),
    ("objective", 0, ("model", "bogus"), unexpected_msg("objective", "bogus")),
    ("derivs", 9, (), count_msg("derivs", 9)),
    ("derivs", 11, (), count_msg("derivs", 11)),
    ("derivs", 0, ("sigma",), count_msg("derivs", 1)),
    ("derivs", 0, ("lambda_b",), count_msg("derivs", 0)),
    ("derivs", 9, ("atot",), multiple_msg("derivs", "atot")),
    ("derivs", 9, ("albtot",), unexpected_msg("derivs", "albtot")),
    ("update", 6, (), count_msg("update", 6)),
    ("update", 8, (), count_msg("update", 8)),
    ("update", 0, ("sigma",), count_msg("update", 1)),
    ("update", 6, ("new_weight", "sigma"), multiple_msg("update", "sigma")),
    ("update", 6, ("new_weights",), unexpected_msg("update", "new_weights")),
]


@pytest.mark.parametrize("kind, npos, keywords, message", BIND_ERRORS)
def test_binding_errors(m, route, kind, npos, keywords, message):
    pos, kw = split(kind, npos, keywords)
    args = dict(zip(PARAMS[kind], pos)) | kw
    before = outcome(None, {k: v for k, v in args.items() if isinstance(v, np.ndarray)})
    with pytest.raises(TypeError) as info:
        route(getattr(m, NAMES[kind]), pos, kw)
    assert str(info.value) == message
    assert support.tb_entries(info.value) == [(DOTTED[kind], support.FAST_FILE, BIND_LINE[kind])]
    # binding failed, so the body never ran
    assert outcome(None, {k: v for k, v in args.items() if isinstance(v, np.ndarray)}) == before


class KeySub(str):
    pass


class LyingKey(str):
    """Text equal to a parameter name, but it claims to equal nothing."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


@pytest.mark.parametrize("make", [
    lambda s: "".join(list(s)),     # equal text, not the interned name
    KeySub,
    LyingKey,
], ids=["fresh-str", "str-subclass", "subclass-with-eq"])
def test_keyword_names_compare_as_text(m, make):
    kind, f = "objective", m.linear_regressor_pseudo_huber_objective_func
    args = example(kind)
    expected = outcome(f(*args.values()), args)
    args = example(kind)
    assert outcome(f(**{make(k): v for k, v in args.items()}), args) == expected

    with pytest.raises(TypeError) as info:
        f(*list(example(kind).values())[:5], **{make("Residual"): None})
    assert str(info.value) == unexpected_msg(kind, "Residual")


def permutations_of(kind):
    names = PARAMS[kind]
    shuffled = list(names)
    np.random.default_rng(len(names)).shuffle(shuffled)
    return [(0, names), (0, names[::-1]), (0, tuple(shuffled)), (2, names[:1:-1])]


@pytest.mark.parametrize("kind", sorted(PARAMS))
def test_keywords_in_any_order_bind_as_positions(m, route, kind):
    f = getattr(m, NAMES[kind])
    args = example(kind)
    expected = outcome(f(*args.values()), args)
    for npos, order in permutations_of(kind):
        args = example(kind)
        values = list(args.values())
        got = route(f, values[:npos], {k: args[k] for k in order})
        assert outcome(got, args) == expected, (npos, order)


@pytest.mark.parametrize("call", [
    lambda f, a: f(*a, **{1: 2}),
    lambda f, a: f(*a, **{"residual": None, ("x",): 2}),
    lambda f, a: type(f).__call__(f, *a, **{1: 2}),
    lambda f, a: functools.partial(f, *a, **{2.5: 2})(),
], ids=["star-star", "after-a-name", "tp_call", "partial"])
def test_non_string_keyword_refused_before_the_function(m, call):
    args = example("objective")
    before = outcome(None, args)
    with pytest.raises(TypeError) as info:
        call(m.linear_regressor_pseudo_huber_objective_func, list(args.values())[:5])
    assert str(info.value) == "keywords must be strings"
    assert support.tb_entries(info.value) == []
    assert outcome(None, args) == before


def test_empty_keyword_dict_is_no_keywords(m, route):
    args = example("update")
    with pytest.raises(TypeError) as info:
        route(m.linear_regressor_pseudo_huber_update_weights, list(args.values())[:6], {})
    assert str(info.value) == count_msg("update", 6)


# ---- conversion of sigma and lambda_b ----------------------------------------------------

class FloatSub(float):
    def __float__(self):            # never consulted: a float subclass gives its own value
        return 5.0


class HasFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class HasIndex:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


SCALARS = sorted(SCALAR_LINE)


def run(m, kind, **override):
    args = example(kind) | override
    return outcome(getattr(m, NAMES[kind])(*args.values()), args)


@pytest.mark.parametrize("kind, param", SCALARS)
@pytest.mark.parametrize("value, same_as", [
    (2, 2.0),
    (True, 1.0),
    (FloatSub(2.0), 2.0),
    (HasFloat(2.0), 2.0),
    (HasIndex(2), 2.0),
    (-1.0, -1.0),
    (HasFloat(-1.0), -1.0),         # -1.0 from a conversion without an error is a value
    (HasIndex(-1), -1.0),
], ids=["int", "bool", "float-subclass", "__float__", "__index__", "minus-one",
        "__float__-minus-one", "__index__-minus-one"])
def test_scalar_conversions(m, kind, param, value, same_as):
    expected = run(m, kind, **{param: same_as})
    assert run(m, kind, **{param: value}) == expected
    assert run(m, kind, **{param: 3.0 * same_as}) != expected   # the value does matter


class Refuses:
    def __init__(self):
        self.error = LookupError("no float here")

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("kind, param", SCALARS)
@pytest.mark.parametrize("value, exc_type, message", [
    ("2.0", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
    (object(), TypeError, "must be real number, not object"),
    (10 ** 400, OverflowError, "int too large to convert to float"),
    (Refuses, LookupError, "no float here"),
], ids=["str", "None", "object", "huge-int", "raising-__float__"])
def test_scalar_conversion_errors(m, kind, param, value, exc_type, message):
    if value is Refuses:
        value = Refuses()           # a fresh exception each time, with a fresh traceback
    args = example(kind) | {param: value}
    before = outcome(None, args)
    with pytest.raises(exc_type) as info:
        getattr(m, NAMES[kind])(*args.values())
    assert str(info.value) == message
    if isinstance(value, Refuses):
        assert info.value is value.error
    assert support.tb_entries(info.value) == [
        (DOTTED[kind], support.FAST_FILE, SCALAR_LINE[kind, param])]
    assert outcome(None, args) == before


def test_no_range_test_on_scalars(m):
    f = m.linear_regressor_pseudo_huber_objective_func
    assert math.isnan(f(*(example("objective") | {"sigma": math.nan}).values()))
    assert f(*(example("objective") | {"sigma": math.inf}).values()) == 0.0
    assert f(*(example("objective") | {"sigma": -math.inf}).values()) == 0.0

    args = example("derivs") | {"lambda_b": math.nan}
    m.linear_regressor_pseudo_huber_weighted_derivs(*args.values())
    assert np.isnan(args["AlBtot"]).all() and np.isfinite(args["atot"]).all()

    # a zero sigma is refused by the body's division, not by the conversion
    for kind, line in [("objective", 18), ("derivs", 34), ("update", 55)]:
        with pytest.raises(ZeroDivisionError, match="^float division$") as info:
            getattr(m, NAMES[kind])(*(example(kind) | {"sigma": 0.0}).values())
        assert support.tb_entries(info.value) == [(DOTTED[kind], support.FAST_FILE, line)]


def test_stages_run_in_order(m):
    """Binding, then the doubles, then the arrays in parameter order: the earliest
    failing stage decides the error."""
    f = m.linear_regressor_pseudo_huber_objective_func

    def error(*args, **kwargs):
        with pytest.raises(Exception) as info:
            f(*args, **kwargs)
        return type(info.value), str(info.value), support.tb_entries(info.value)

    bad_model, bad_residual = np.zeros((1, 1)), np.zeros((1, 1))
    assert error(None, bad_model, None, None, None, bad_residual, bogus=1)[1] == \
        unexpected_msg("objective", "bogus")
    assert error("x", bad_model, None, None, None, bad_residual)[::2] == \
        (TypeError, [(support.OBJECTIVE, support.FAST_FILE, 8)])
    assert error(1.0, bad_model, None, None, None, bad_residual) == (
        ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)",
        [(support.OBJECTIVE, support.FAST_FILE, 9)])
    assert error(1.0, None, np.zeros(2), None, None, bad_residual) == (
        ValueError, "Buffer has wrong number of dimensions (expected 3, got 1)",
        [(support.OBJECTIVE, support.FAST_FILE, 10)])

    g = m.linear_regressor_pseudo_huber_weighted_derivs
    with pytest.raises(TypeError, match="not str") as info:
        g(1.0, "x", bad_model, *[None] * 7)
    assert support.tb_entries(info.value) == [(support.DERIVS, support.FAST_FILE, 23)]


def test_reentrant_call_from_conversion(m):
    f = m.linear_regressor_pseudo_huber_objective_func
    inner = []

    class Reenters:
        def __float__(self):
            args = example("objective")
            inner.append(outcome(f(*args.values()), args))
            return 2.0

    args = example("objective") | {"sigma": Reenters()}
    got = outcome(f(*args.values()), args)
    assert got == run(m, "objective", sigma=2.0)
    assert inner == [run(m, "objective")]


@pytest.mark.parametrize("kind", sorted(PARAMS))
@pytest.mark.parametrize("stage", ["none", "binding", "conversion", "acquisition", "body"])
def test_argument_references_are_dropped(m, kind, stage):
    """Whether the call succeeds or fails at any stage, it keeps no reference to its
    arguments."""
    f = getattr(m, NAMES[kind])
    args = example(kind) | {"sigma": HasFloat(1.5)}
    extra = {}
    if stage == "binding":
        extra = {"bogus": args["model"]}
    elif stage == "conversion":
        args["sigma"] = object()
    elif stage == "acquisition":
        args[PARAMS[kind][-1]] = bytearray(8 * len(args[PARAMS[kind][-1]].ravel()))
    elif stage == "body":
        args["sigma"] = HasFloat(0.0)
    objects = list(args.values())
    # A float such as lambda_b's is a shared constant: garbage of earlier tests that a
    # collection during the calls frees may hold it too, so both counts follow one.
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(5):
        try:
            f(*objects, **extra)
        except (TypeError, ValueError, ZeroDivisionError):
            assert stage != "none"
        else:
            assert stage == "none"
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before


def test_traceback_entries_are_frames_of_the_module(m):
    """Each entry is a frame over the module's globals whose code object carries the
    entry's name, file and line, also when entries of one function at different lines
    alternate."""
    f = m.linear_regressor_pseudo_huber_objective_func
    failing = [((), 6), (("x", None, None, None, None, None), 8),
               ((1.0, [1.0], None, None, None, None), 9)]
    for args, line in failing * 2:
        with pytest.raises(TypeError) as info:
            f(*args)
        tb = info.value.__traceback__
        while tb.tb_frame.f_code.co_filename != support.FAST_FILE:
            tb = tb.tb_next
        assert tb.tb_lineno == line
        assert tb.tb_frame.f_globals is m.__dict__
        code = tb.tb_frame.f_code
        assert (code.co_name, code.co_filename, code.co_firstlineno) == \
            (support.OBJECTIVE, support.FAST_FILE, line)
        text = "".join(traceback.format_exception(info.value))
        assert ('File "%s", line %d, in %s\n' % (support.FAST_FILE, line, support.OBJECTIVE)
                in text)
