"""The visible attributes and the Python-function behaviour of the three function objects."""

import copy
import inspect
import pickle

import numpy as np
import pytest

import support

FUNCTIONS = {
    "linear_regressor_pseudo_huber_objective_func": dict(
        params=("sigma", "model", "data", "weight", "scale", "residual"),
        line=6, annotations={"return": "prim.double"},
        doc="linear_regressor_pseudo_huber_objective_func(double sigma, double[:] model, "
            "double[:, :, :] data, double[:] weight, double[:] scale, double[:] residual) "
            "-> prim.double"),
    "linear_regressor_pseudo_huber_weighted_derivs": dict(
        params=("sigma", "lambda_b", "model", "data", "weight", "scale", "residual", "grad",
                "atot", "AlBtot"),
        line=23, annotations={},
        doc="linear_regressor_pseudo_huber_weighted_derivs(double sigma, double lambda_b, "
            "double[:] model, double[:, :, :] data, double[:] weight, double[:] scale, "
            "double[:] residual, double[:, :] grad, double[:] atot, double[:, :] AlBtot)"),
    "linear_regressor_pseudo_huber_update_weights": dict(
        params=("sigma", "model", "data", "weight", "scale", "residual", "new_weight"),
        line=46, annotations={},
        doc="linear_regressor_pseudo_huber_update_weights(double sigma, double[:] model, "
            "double[:, :, :] data, double[:] weight, double[:] scale, double[:] residual, "
            "double[:] new_weight)"),
}


@pytest.fixture(params=sorted(FUNCTIONS))
def fn(request, m):
    return request.param, getattr(m, request.param), FUNCTIONS[request.param]


def test_names_and_doc(fn):
    name, f, info = fn
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == support.MODULE
    assert f.__doc__ == info["doc"]


def test_annotations_defaults_and_globals(m, fn):
    name, f, info = fn
    assert type(f.__annotations__) is dict
    assert f.__annotations__ == info["annotations"]
    assert f.__defaults__ is None
    assert f.__kwdefaults__ is None
    assert f.__globals__ is m.__dict__


def test_code_object(fn):
    name, f, info = fn
    code = f.__code__
    params = info["params"]
    assert code.co_argcount == len(params)
    assert code.co_varnames[:len(params)] == params
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)
    assert code.co_filename == support.FAST_FILE
    assert code.co_firstlineno == info["line"]


def test_attribute_dict_empty_after_import():
    out = support.run_python(
        "import {mod} as m\n"
        "print([type(getattr(m, n).__dict__) is dict and getattr(m, n).__dict__ == {{}}"
        " for n in {names!r}])".format(mod=support.MODULE, names=sorted(FUNCTIONS)))
    assert out.stdout.strip() == "[True, True, True]", out.stderr


def test_attribute_dict_writable(fn):
    name, f, info = fn
    f.tag = [1]
    try:
        assert f.__dict__ == {"tag": [1]}
        f.__dict__["other"] = 2
        assert f.other == 2
        assert vars(f) is f.__dict__
    finally:
        del f.tag
        del f.other
    assert f.__dict__ == {}
    assert not hasattr(f, "tag")


@pytest.mark.parametrize("name", ["__vectorcalloffset__", "__dictoffset__"])
def test_no_layout_attributes(fn, name):
    # Layout names mean something only to type specs; as attributes they would hand out
    # the addresses stored in the object.
    assert not hasattr(fn[1], name)


def test_signature(fn):
    name, f, info = fn
    sig = inspect.signature(f)
    assert tuple(sig.parameters) == info["params"]
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty
        assert p.annotation is inspect.Parameter.empty
    expected = info["annotations"].get("return", inspect.Signature.empty)
    assert sig.return_annotation == expected


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickled_by_reference(fn, protocol):
    name, f, info = fn
    data = pickle.dumps(f, protocol)
    assert support.MODULE.encode() in data and name.encode() in data
    assert len(data) < 200          # a reference, not a copy of anything
    assert pickle.loads(data) is f
    assert copy.copy(f) is f and copy.deepcopy(f) is f


def test_pickle_loads_in_a_fresh_interpreter(m):
    data = pickle.dumps([m.linear_regressor_pseudo_huber_update_weights,
                         m.linear_regressor_pseudo_huber_objective_func])
    out = support.run_python(
        "import pickle, sys\n"
        "fs = pickle.loads(%r)\n"
        "m = sys.modules[%r]\n"
        "print(fs == [m.linear_regressor_pseudo_huber_update_weights,"
        " m.linear_regressor_pseudo_huber_objective_func])" % (data, support.MODULE))
    assert out.stdout.strip() == "True", out.stderr


class Sigma:
    """An object that converts to a sigma."""
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def example_rest():
    return [np.array([2.0, 1.0]), np.array([[[3.0, 5.0]]]), np.array([1.0]),
            np.array([2.0]), np.zeros(1)]


def test_binds_as_a_method(m):
    f = m.linear_regressor_pseudo_huber_objective_func

    class Holder(Sigma):
        objective = f

    expected = f(2.0, *example_rest())
    assert expected != f(1.0, *example_rest())
    assert Holder(2.0).objective(*example_rest()) == expected
    assert Holder(2.0).objective(*example_rest()[:2], weight=np.array([1.0]),
                                 scale=np.array([2.0]), residual=np.zeros(1)) == expected
    assert Holder.objective is f
    assert Holder.objective(Sigma(2.0), *example_rest()) == expected

    with pytest.raises(TypeError) as info:     # the instance is sigma, so one too many
        Holder(2.0).objective(2.0, *example_rest())
    assert str(info.value) == ("linear_regressor_pseudo_huber_objective_func() takes exactly "
                               "6 positional arguments (7 given)")
    with pytest.raises(TypeError) as info:
        Holder(2.0).objective(*example_rest(), sigma=1.0)
    assert str(info.value) == ("linear_regressor_pseudo_huber_objective_func() got multiple "
                               "values for keyword argument 'sigma'")

    class Plain:
        update = m.linear_regressor_pseudo_huber_update_weights

    with pytest.raises(TypeError, match="^must be real number, not Plain$") as info:
        Plain().update(*example_rest(), np.zeros(1))
    assert support.tb_entries(info.value) == [(support.UPDATE, support.FAST_FILE, 46)]

