"""The native generators against the interpreter's own, case by case: what a caller sees of
next, send, throw and close, the states inspect reports, and the type itself."""

import collections.abc
import importlib
import inspect
import traceback
import types
import warnings

import pytest


def python_rows(obj):
    """The interpreter's generator for what quote_on_notify does when the gate refuses."""
    p = importlib.import_module("base").IsPermission(obj.ptype)
    if p != 1:
        yield p
        return


def describe(error):
    return None if error is None else (type(error).__name__, error.args)


def outcome(call):
    """What a call gives: its value or its error (with the error's cause), and its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("value", call())
        except Exception as error:  # the error is what the case compares
            result = ("raises", describe(error), describe(error.__cause__), error.__suppress_context__)
    return result + tuple(w.category.__name__ for w in caught)


class Gate:
    """Stand-in of the module's IsPermission: refuses with -1, or does what a case asks."""

    def __init__(self):
        self.action = None
        self.generator = None  # the generator under test, for actions that look at it

    def __call__(self, ptype):
        return -1 if self.action is None else self.action(self.generator)


def raise_stop(gen):
    raise StopIteration("from the gate")


def raised_here():
    raise ValueError("with frames")


def error_with_traceback():
    try:
        raised_here()
    except ValueError as error:
        return error


def frames_of(error):
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)]


def thrown_keeps_frames(gen):
    error = error_with_traceback()
    try:
        gen.throw(error)
    except ValueError as raised:
        return raised is error and "raised_here" in frames_of(raised)
    return "not raised"


def outer(gen):
    returned = yield from gen
    yield ("returned", returned)


def states(gen, gate):
    seen = [inspect.getgeneratorstate(gen), gen.gi_running]
    gate.action = lambda g: (seen.extend([inspect.getgeneratorstate(g), g.gi_running]), -1)[1]
    seen.append(outcome(lambda: next(gen)))
    seen += [inspect.getgeneratorstate(gen), gen.gi_running]
    seen.append(outcome(lambda: next(gen)))
    seen += [inspect.getgeneratorstate(gen), gen.gi_frame is None]
    return seen


def reentry(attempt):
    def case(gen, gate):
        gate.action = attempt
        return [outcome(lambda: next(gen)), outcome(lambda: next(gen))]
    return case


def steps(*actions):
    """A case of plain steps on the generator, each an outcome."""
    def case(gen, gate):
        return [outcome(lambda a=a: a(gen)) for a in actions]
    return case


def exhaust(gen):
    return list(gen)


def with_gate(action, *actions):
    def case(gen, gate):
        gate.action = action
        return steps(*actions)(gen, gate)
    return case


CASES = {
    # A StopIteration that leaves the body is an error, not the end of the iteration.
    "stop raised in the body": with_gate(raise_stop, next, next),
    "stop raised in the body, seen through yield from":
        with_gate(raise_stop, lambda g: list(outer(g))),
    "stop thrown into a suspended body": steps(next, lambda g: g.throw(StopIteration("t")), next),
    "stop class thrown into a suspended body": steps(next, lambda g: g.throw(StopIteration), next),
    "stop thrown into a body not begun": steps(lambda g: g.throw(StopIteration("t")), next),
    "stop thrown into an ended body": steps(exhaust, lambda g: g.throw(StopIteration("t"))),
    "error thrown into a suspended body": steps(next, lambda g: g.throw(KeyError("k")), next),
    "error thrown into a body not begun": steps(lambda g: g.throw(KeyError("k")), next),
    "error thrown into a closed body": steps(lambda g: g.close(), lambda g: g.throw(KeyError("k"))),
    "type and value thrown": steps(next, lambda g: g.throw(ValueError, "v")),
    "type and instance thrown": steps(lambda g: g.throw(ValueError, ValueError("v"))),
    "instance and value thrown": steps(lambda g: g.throw(ValueError("v"), "extra"), next),
    "not an exception thrown": steps(lambda g: g.throw(42), next),
    "thrown instance keeps its frames, suspended": steps(next, thrown_keeps_frames),
    "thrown instance keeps its frames, not begun": steps(thrown_keeps_frames),
    # A value sent to a body not begun is refused; to a suspended one it is ignored.
    "value sent before the first request": steps(lambda g: g.send(1), next, next),
    "None sent as the first request": steps(lambda g: g.send(None), next),
    "value sent to a suspended body": steps(next, lambda g: g.send(5)),
    "value sent to a closed body": steps(lambda g: g.close(), lambda g: g.send(1)),
    "value sent to an ended body": steps(exhaust, lambda g: g.send(1)),
    "close before, after and again": steps(lambda g: g.close(), lambda g: g.close(), next),
    "close when suspended": steps(next, lambda g: g.close(), next),
    "iteration protocol": steps(lambda g: iter(g) is g, lambda g: isinstance(g, collections.abc.Generator),
                                exhaust),
    "states inspect reports": states,
    "next while running": reentry(next),
    "send while running": reentry(lambda g: g.send(None)),
    "throw while running": reentry(lambda g: g.throw(KeyError("k"))),
    "close while running": reentry(lambda g: g.close()),
}


@pytest.fixture
def gate(base, monkeypatch):
    made = Gate()
    monkeypatch.setattr(base, "IsPermission", made)
    return made


@pytest.fixture
def bare(base):
    obj = base.Sorvane.__new__(base.Sorvane)
    obj.ptype = "Stock"
    return obj


@pytest.mark.parametrize("case", list(CASES))
def test_native_generator_behaves_as_the_interpreters(gate, bare, case):
    observed = {}
    for kind, make in (("native", lambda: bare.quote_on_notify()), ("python", lambda: python_rows(bare))):
        gate.action = None
        gate.generator = make()
        observed[kind] = CASES[case](gate.generator, gate)
    assert observed["native"] == observed["python"]


def test_the_type_is_the_modules_own(bare):
    made = bare.quote_on_notify()
    kind = type(made)
    assert (kind.__module__, kind.__name__, kind.__qualname__) == ("base", "generator", "generator")
    assert repr(kind) == "<class 'base.generator'>"
    assert kind is not types.GeneratorType and not inspect.isgenerator(made)
    made.close()
