"""The module reads a name as its own code would: its globals, then its own ``__builtins__``,
whoever calls it and whatever builtins the caller runs with."""

import builtins

import pytest


class Printer:
    def __init__(self):
        self.printed = []

    def __call__(self, *args, **kwargs):
        self.printed.append(args)


def own_module(base, monkeypatch, printer):
    """The module's builtins are the interpreter's: the console gets the line."""


def own_dict(base, monkeypatch, printer):
    monkeypatch.setattr(base, "__builtins__", dict(vars(builtins), print=printer))


def own_module_object(base, monkeypatch, printer):
    stand_in = type(builtins)("builtins")
    vars(stand_in).update(vars(builtins), print=printer)
    monkeypatch.setattr(base, "__builtins__", stand_in)


def module_global(base, monkeypatch, printer):
    monkeypatch.setattr(base, "print", printer, raising=False)


def plain_call(base):
    base.Sorvane("A", "Stock", "I020")


def call_without_builtins(base):
    exec("base.Sorvane('A', 'Stock', 'I020')", {"__builtins__": {}, "base": base})


def call_with_other_print(base):
    caller = dict(vars(builtins), print=lambda *a, **k: pytest.fail("the caller's print was used"))
    exec("base.Sorvane('A', 'Stock', 'I020')", {"__builtins__": caller, "base": base})


@pytest.mark.parametrize("call", [plain_call, call_without_builtins, call_with_other_print])
@pytest.mark.parametrize("setup, to_console", [
    (own_module, True), (own_dict, False), (own_module_object, False), (module_global, False),
])
def test_print_is_the_modules_own(logged_out, monkeypatch, capsys, setup, to_console, call):
    printer = Printer()
    setup(logged_out, monkeypatch, printer)
    call(logged_out)
    if to_console:
        assert capsys.readouterr().out == "Not Login\n" and printer.printed == []
    else:
        assert printer.printed == [("Not Login",)] and capsys.readouterr().out == ""


def test_a_name_in_no_namespace_is_a_name_error(logged_out, monkeypatch):
    monkeypatch.setattr(logged_out, "__builtins__", {})
    with pytest.raises(NameError, match="^name 'print' is not defined$"):
        logged_out.Sorvane("A", "Stock", "I020")
