"""The C++ function descriptions against everything else that states the same facts:
the stub, the functions' visible attributes and the tests' tables."""

import ast
import re

import pytest

import support

DESCRIPTIONS = support.NATIVE_SRC / "descriptions.hpp"
STUB = support.NATIVE_SRC / "linear_regressor_pseudo_huber_fast.pyi"
KERNEL_HEADERS = [support.NATIVE_SRC / "kernels" / "linear_regressor_fast.hpp",
                  support.NATIVE_SRC / "kernels" / "pseudo_huber_influence_func.hpp"]

RANK_TYPES = ["double", "double[:]", "double[:, :]", "double[:, :, :]"]


def parse_descriptions(text):
    """kind -> dict(name, qualname, returns, first_line, params=[(name, rank, line)])."""
    kinds = {name: kind for kind, name in support.NAMES.items()}
    out = {}
    for block in re.findall(r"inline constexpr FunctionDescription \w+\{\n(.*?)\n\};", text, re.S):
        fields = dict(re.findall(r"^    \.(\w+) = (?!\{)(.*),$", block, re.M))
        returns = fields["returns"]
        name = ast.literal_eval(fields["name"])
        out[kinds[name]] = dict(
            name=name, qualname=ast.literal_eval(fields["qualname"]),
            returns=None if returns == "nullptr" else ast.literal_eval(returns),
            first_line=int(fields["first_line"]),
            params=[(p, int(r), int(n)) for p, r, n in re.findall(
                r'\{\.name = "(\w+)", \.rank = (\d), \.line = (\d+)\},', block)])
    return out


def parse_step_tables(text):
    """enum name -> (its members in order, {member: line} from its step_line table)."""
    enums = {e: re.findall(r"\w+", body) for e, body in re.findall(r"enum class (\w+) \{([^}]*)\};", text)}
    tables = {}
    for enum in enums:
        cases = re.findall(rf"case {enum}::(\w+): return (\d+);", text)
        assert len(cases) == len(dict(cases)), enum
        tables[enum] = (enums[enum], {step: int(line) for step, line in cases})
    return tables


@pytest.fixture(scope="module")
def described():
    return parse_descriptions(DESCRIPTIONS.read_text())


def signature_text(d):
    params = ", ".join(f"{RANK_TYPES[rank]} {name}" for name, rank, _ in d["params"])
    return f"{d['name']}({params})" + (f" -> {d['returns']}" if d["returns"] else "")


def test_every_function_is_described(described):
    assert sorted(described) == sorted(support.NAMES)


@pytest.mark.parametrize("kind", sorted(support.NAMES))
def test_descriptions_match_the_test_tables(described, kind):
    d = described[kind]
    names = tuple(p for p, _, _ in d["params"])
    assert d["name"] == support.NAMES[kind]
    assert d["qualname"] == support.DOTTED[kind] == support.MODULE + "." + d["name"]
    assert names == support.PARAMS[kind]
    assert d["first_line"] == support.BIND_LINE[kind]
    assert {p: line for p, _, line in d["params"]} == support.ARG_LINE[kind]
    # The doubles lead; every array's rank is the one the tests assume.
    ranks = [rank for _, rank, _ in d["params"]]
    assert ranks == sorted(ranks, key=bool)
    assert {p: rank for p, rank, _ in d["params"] if rank} == {p: support.RANK[p] for p in names
                                                              if p in support.RANK}


@pytest.mark.parametrize("kind", sorted(support.NAMES))
def test_descriptions_match_the_functions(m, described, kind):
    d = described[kind]
    f = getattr(m, d["name"])
    assert f.__doc__ == signature_text(d)
    assert f.__code__.co_firstlineno == d["first_line"]
    assert f.__code__.co_varnames[:f.__code__.co_argcount] == support.PARAMS[kind]
    assert f.__annotations__ == ({"return": d["returns"]} if d["returns"] else {})


@pytest.mark.parametrize("kind", sorted(support.NAMES))
def test_descriptions_match_the_stub(described, kind):
    d = described[kind]
    stubs = {f.name: f for f in ast.parse(STUB.read_text()).body if isinstance(f, ast.FunctionDef)}
    stub = stubs[d["name"]]
    expected = [(name, "SupportsFloat | SupportsIndex" if rank == 0 else "Buffer | None")
                for name, rank, _ in d["params"]]
    assert [(a.arg, ast.unparse(a.annotation)) for a in stub.args.args] == expected
    assert ast.unparse(stub.returns) == ("float" if d["returns"] == "prim.double" else "None")


def test_body_steps_and_their_lines():
    tables = parse_step_tables(DESCRIPTIONS.read_text())
    enums = {"objective": "ObjectiveStep", "derivs": "WeightedDerivsStep", "update": "UpdateWeightsStep"}
    assert sorted(tables) == sorted(enums.values())
    for kind, enum in enums.items():
        members, lines = tables[enum]
        assert members == list(lines) and lines == support.STEP_LINE[kind], kind


@pytest.mark.parametrize("header", KERNEL_HEADERS, ids=lambda p: p.stem)
def test_kernel_step_tables_are_complete(header):
    tables = parse_step_tables(header.read_text())
    assert len(tables) == 1
    (members, lines), = tables.values()
    assert members and members == list(lines)


def test_kernel_steps_are_the_tests_kernel_lines():
    """Each kernel step is named <kernel>_<what fails> and has the tests' line for it."""
    lines = {}
    for header in KERNEL_HEADERS:
        for members, table in parse_step_tables(header.read_text()).values():
            lines.update(table)
    tests = {"%s_%s" % (kernel, what): line
             for kernel, by_what in support.KERNEL_LINE.items() for what, line in by_what.items()}
    assert lines == tests
