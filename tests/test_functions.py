"""The module's native functions, methods and generators as the interpreter
sees them: names, signatures, argument binding, method binding, the generator
protocol, and the reference and memory discipline behind them."""

import gc
import inspect
import os
import queue
import shutil
import subprocess
import sys
import threading
import tracemalloc
import types
import weakref

import pytest

from conftest import LOGIN_STATE, call_with_timeout

P = inspect.Parameter

#: key in the class namespace, reported name, parameters after self, defaults, generator?
SORVANE_METHODS = [
    ("__init__", "__init__", ["qkey", "ptype", "table", "test_tick"], {"test_tick": True}, False),
    ("set_call_back_function", "set_call_back_function", ["func"], {}, False),
    ("start_query", "start_query", [], {}, False),
    ("_Sorvane__MQ_receive1", "__MQ_receive1", [], {}, False),
    ("quote_on_notify", "quote_on_notify", [], {}, True),
    ("get_last_data", "get_last_data", ["ptype", "prod", "table"], {}, False),
    ("get_history_data", "get_history_data", ["time_start", "time_end"], {}, True),
    ("recover_on_notify", "recover_on_notify", ["is_recover_last"], {"is_recover_last": False}, True),
    ("_Sorvane__get_permission", "__get_permission", [], {}, False),
    ("_Sorvane__get_date", "__get_date", [], {}, False),
    ("recover_some_days_ago", "recover_some_days_ago", [], {}, True),
    ("quote_on_kbar", "quote_on_kbar", ["number"], {"number": 0}, True),
    ("get_product", "get_product", ["ptype", "prod"], {}, False),
    ("get_after_hour", "get_after_hour", ["ptype", "prod"], {}, False),
    ("get_OHL", "get_OHL", ["ptype", "prod"], {}, False),
    ("get_list", "get_list", [], {}, False),
    ("quote_on_OHL", "quote_on_OHL", [], {}, True),
    ("queue_on_taiex", "queue_on_taiex", [], {}, True),
    ("get_fix_price", "get_fix_price", ["product"], {}, False),
]
SORVANE2_METHODS = [
    ("__init__", "__init__", ["product", "func", "test_tick"], {"test_tick": True}, False),
    ("set_query", "set_query", ["table"], {}, False),
    ("_Sorvane2__MQ_receive1", "__MQ_receive1", ["table"], {}, False),
    ("start_query", "start_query", [], {}, False),
]
TABLES = {"Sorvane": SORVANE_METHODS, "Sorvane2": SORVANE2_METHODS}
METHOD_ROWS = [(cls, row) for cls, rows in TABLES.items() for row in rows]
#: What every class made by a class statement carries besides its own names.
CLASS_STANDARD = {"__module__", "__dict__", "__weakref__", "__doc__"}

MODULE_FUNCTIONS = [
    ("Sorvane_Login", ["account", "password", "ip_login", "ip_query", "ip_recovery", "ip_basic"]),
    ("IsPermission", ["ptype"]),
    ("CheckFull", ["number"]),
]


def method_of(cls, key):
    """The function stored under ``key``; a method this build does not bind yet is skipped."""
    if key not in vars(cls):
        pytest.skip(f"{cls.__name__} binds no {key} in this build")
    return vars(cls)[key]


class Recorder:
    """Stand-in of a module function: records its arguments, answers ``answer``."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


class Untouchable:
    """Stand-in of a module: any attribute read is recorded and fails the test later."""

    def __init__(self):
        self.reads = []

    def __getattr__(self, name):
        self.reads.append(name)
        raise AssertionError(f"module read {name}")


@pytest.fixture
def restore_login_state(base, monkeypatch):
    for name in LOGIN_STATE:
        monkeypatch.setattr(base, name, getattr(base, name))
    return base


@pytest.fixture
def spy_class(base):
    """A subclass of Sorvane whose instances record every attribute read."""

    class Spy(base.Sorvane):
        def __getattribute__(self, name):
            object.__getattribute__(self, "__class__").reads.append(name)
            return object.__getattribute__(self, name)

    Spy.reads = []
    return Spy


# ----- names, signatures, classes -----------------------------------------

@pytest.mark.parametrize("name, parameters", MODULE_FUNCTIONS)
def test_module_function_identity(base, name, parameters):
    func = getattr(base, name)
    assert (func.__name__, func.__qualname__, func.__module__, func.__doc__) == (name, name, "base", None)
    # The module's own function type, not posing as one of the interpreter's builtins.
    assert (type(func).__module__, type(func).__name__) == ("base", "function")
    signature = inspect.signature(func)
    assert list(signature.parameters) == parameters
    assert {p.kind for p in signature.parameters.values()} == {P.POSITIONAL_OR_KEYWORD}


@pytest.mark.parametrize("cls_name, row", METHOD_ROWS, ids=[f"{c}.{r[0]}" for c, r in METHOD_ROWS])
def test_method_identity_and_signature(base, cls_name, row):
    key, name, parameters, defaults, _ = row
    cls = getattr(base, cls_name)
    func = method_of(cls, key)
    assert getattr(cls, key) is func  # fetched through the class: the plain function
    assert (func.__name__, func.__qualname__, func.__module__, func.__doc__) == (
        name, f"{cls_name}.{name}", "base", None)
    signature = inspect.signature(func)
    assert list(signature.parameters) == ["self"] + parameters
    for parameter in signature.parameters.values():
        assert parameter.kind is P.POSITIONAL_OR_KEYWORD
        expected = defaults.get(parameter.name, P.empty)
        assert parameter.default == expected and type(parameter.default) is type(expected)
    bound = inspect.signature(getattr(cls.__new__(cls), key))
    assert list(bound.parameters) == parameters


def test_sorvane_login_defaults(base):
    defaults = {n: p.default for n, p in inspect.signature(base.Sorvane_Login).parameters.items()}
    assert defaults["account"] is P.empty and defaults["password"] is P.empty
    assert all(isinstance(defaults[n], str) for n in ("ip_login", "ip_query", "ip_recovery", "ip_basic"))
    assert defaults["ip_login"].endswith(":443") and defaults["ip_query"].endswith(":5672")
    assert defaults["ip_recovery"] == defaults["ip_basic"] == defaults["ip_login"]
    assert defaults["ip_login"].split(":")[0] and defaults["ip_query"].split(":")[0]


def test_sorvane_login_uses_the_same_default_objects_every_call(restore_login_state, script, monkeypatch):
    base = restore_login_state
    monkeypatch.setattr(base, "threading", types.SimpleNamespace(
        Thread=lambda **kw: types.SimpleNamespace(start=lambda: None)))
    defaults = {n: p.default for n, p in inspect.signature(base.Sorvane_Login).parameters.items()}
    base.Sorvane_Login("u", "p")
    first = (base.ip_login_, base.ip, base.ip_rec, base.ip_bas)
    base.Sorvane_Login(account="v", password="q")
    second = (base.ip_login_, base.ip, base.ip_rec, base.ip_bas)
    expected = (defaults["ip_login"], defaults["ip_query"], defaults["ip_recovery"], defaults["ip_basic"])
    assert all(a is b is c for a, b, c in zip(first, second, expected))
    logins = script.calls_of("Login")
    assert logins == [("Login", "u", "p", expected[0]), ("Login", "v", "q", expected[0])]
    assert logins[0][3] is logins[1][3]


@pytest.mark.parametrize("cls_name", ["Sorvane", "Sorvane2"])
def test_classes_are_plain(base, cls_name):
    cls = getattr(base, cls_name)
    assert type(cls) is type and cls.__bases__ == (object,) and cls.__mro__ == (cls, object)
    assert (cls.__name__, cls.__qualname__, cls.__module__, cls.__doc__) == (cls_name, cls_name, "base", None)
    keys = [row[0] for row in TABLES[cls_name]]
    own = [k for k in vars(cls) if k not in CLASS_STANDARD]
    assert set(own) <= set(keys), "no class attribute besides the methods"
    assert own == [k for k in keys if k in own], "the methods stand in their definition order"
    assert all(type(vars(cls)[k]) is type(base.IsPermission) for k in own)
    instance = cls.__new__(cls)
    instance.anything = 1
    assert vars(instance) == {"anything": 1}


@pytest.mark.parametrize("cls_name, private", [
    ("Sorvane", "__MQ_receive1"), ("Sorvane", "__get_permission"), ("Sorvane", "__get_date"),
    ("Sorvane2", "__MQ_receive1"),
])
def test_private_methods_only_under_mangled_names(base, cls_name, private):
    cls = getattr(base, cls_name)
    mangled = f"_{cls_name}{private}"
    func = method_of(cls, mangled)
    assert not hasattr(cls, private) and not hasattr(cls.__new__(cls), private)
    assert (func.__name__, func.__qualname__) == (private, f"{cls_name}.{private}")


def test_instance_fetch_binds_and_class_fetch_does_not(base):
    plain = vars(base.Sorvane2)["set_query"]
    obj = base.Sorvane2.__new__(base.Sorvane2)
    obj.tables = []
    bound = obj.set_query
    assert isinstance(bound, types.MethodType) and bound.__self__ is obj and bound.__func__ is plain
    assert base.Sorvane2.set_query is plain and plain.__get__(None, base.Sorvane2) is plain
    bound("I020")
    base.Sorvane2.set_query(obj, "I080")
    base.Sorvane2.set_query(self=obj, table="F06")
    assert obj.tables == ["I020", "I080", "F06"]
    with pytest.raises(TypeError):
        obj.set_query(obj, "x")  # self is already bound
    assert obj.tables == ["I020", "I080", "F06"]


# ----- argument binding ---------------------------------------------------

@pytest.fixture
def permitted(restore_login_state):
    restore_login_state.login = object()
    restore_login_state.account_status = 1
    return restore_login_state


def test_keyword_calls(permitted, capsys):
    base = permitted
    assert base.IsPermission(ptype="") == 1
    assert base.IsPermission(**{"".join(["pt", "ype"]): ""}) == 1  # a keyword text not interned
    base.mc_status = "ok 5"
    assert base.CheckFull(number=6) == "3,5"

    def func(fields):
        return fields

    made = base.Sorvane2(test_tick=False, func=func, product="A|B")
    assert (made.prodid, made.call_back_function, made.test_tick) == ("A|B", func, False)
    assert base.Sorvane2("C", func).test_tick is True
    assert capsys.readouterr().out == ""


def test_keyword_calls_of_sorvane_login(restore_login_state, script, monkeypatch):
    base = restore_login_state
    monkeypatch.setattr(base, "threading", types.SimpleNamespace(
        Thread=lambda **kw: types.SimpleNamespace(start=lambda: None)))
    default_login = inspect.signature(base.Sorvane_Login).parameters["ip_login"].default
    base.Sorvane_Login("u", "p", ip_basic="bas:1", ip_query="127.0.0.1:7")
    assert (base.ip_bas, base.ip, base.ip_rec, base.ip_login_) == (
        "bas:1", "127.0.0.1:7", default_login, default_login)
    assert script.calls_of("Channel") == [("Channel", "127.0.0.1", 7, "u", "p")]


def test_keyword_construction_of_sorvane(logged_in, https):
    https.route("GET", "/api/sorvane/getList_Stock.php", json=["A"])
    made = logged_in.Sorvane(table="I020", ptype="Stock", qkey="A")
    assert (made.prodid, made.ptype, made.table, made.test_tick) == ("A", "Stock", "I020", True)
    assert isinstance(made.queue_, queue.Queue)


@pytest.mark.parametrize("call", [
    lambda b: b.IsPermission(),
    lambda b: b.IsPermission("", ""),
    lambda b: b.IsPermission("", ptype=""),
    lambda b: b.IsPermission(kind=""),
    lambda b: b.CheckFull(),
    lambda b: b.Sorvane_Login("u"),
    lambda b: b.Sorvane_Login("u", "p", "a:1", "b:2", "c:3", "d:4", "e:5"),
    lambda b: b.Sorvane_Login("u", "p", account="v"),
    lambda b: b.Sorvane_Login("u", "p", ip="a:1"),
    lambda b: b.Sorvane_Login(password="p"),
    lambda b: b.Sorvane2.start_query(),
    lambda b: b.Sorvane2.set_query(b.Sorvane2.__new__(b.Sorvane2)),
    lambda b: b.Sorvane2.__new__(b.Sorvane2).set_query("a", "b"),
    lambda b: b.Sorvane.__new__(b.Sorvane).quote_on_notify(1),
    lambda b: b.Sorvane.__new__(b.Sorvane).get_product("Stock"),
    lambda b: b.Sorvane.__new__(b.Sorvane).get_fix_price("A", product="A"),
], ids=["none", "two", "duplicate", "unknown", "checkfull-none", "login-missing", "login-seven",
        "login-duplicate", "login-unknown", "login-keyword-missing", "no-self", "method-missing",
        "method-too-many", "generator-too-many", "query-missing", "query-duplicate"])
def test_argument_errors_raise_type_error_before_anything_runs(restore_login_state, script, call,
                                                               monkeypatch):
    base = restore_login_state
    monkeypatch.setattr(base, "requests", Untouchable())
    monkeypatch.setattr(base, "_thread", Untouchable())
    before = base.global_user
    with pytest.raises(TypeError):
        call(base)
    assert script.calls == [] and base.global_user is before
    assert base.requests.reads == [] and base._thread.reads == []


def test_a_rejected_call_leaves_the_gate_unasked(base, monkeypatch):
    watch = Recorder(1)
    monkeypatch.setattr(base, "IsPermission", watch)
    obj = base.Sorvane.__new__(base.Sorvane)
    obj.ptype = "Stock"
    for call in (lambda: obj.get_list(1), lambda: obj.get_fix_price(), lambda: obj.start_query(x=1)):
        with pytest.raises(TypeError):
            call()
    assert watch.calls == []


# ----- generators ---------------------------------------------------------

GENERATOR_ROWS = [row for row in SORVANE_METHODS if row[4]]
ARGUMENTS = {"get_history_data": ("20240101", "20240102"), "recover_on_notify": (True,),
             "quote_on_kbar": (3,)}


@pytest.fixture
def quiet_module(base, monkeypatch, threads):
    """Every outward path of a generator body is watched: the gate, thread starts, requests."""
    gate = Recorder(1)
    monkeypatch.setattr(base, "IsPermission", gate)
    monkeypatch.setattr(base, "requests", Untouchable())
    return types.SimpleNamespace(base=base, gate=gate, threads=threads)


@pytest.mark.parametrize("row", GENERATOR_ROWS, ids=[r[0] for r in GENERATOR_ROWS])
def test_calling_a_generator_method_runs_nothing(quiet_module, spy_class, row):
    key, name = row[0], row[1]
    method_of(quiet_module.base.Sorvane, key)
    spy = spy_class.__new__(spy_class)
    method = getattr(spy, key)
    spy_class.reads.clear()
    made = method(*ARGUMENTS.get(key, ()))
    assert spy_class.reads == [], "no attribute of the object is read"
    assert quiet_module.gate.calls == [] and quiet_module.threads.asked == []
    assert quiet_module.base.requests.reads == []
    assert iter(made) is made and type(made).__name__ == "generator"
    assert (made.__name__, made.__qualname__) == (name, f"Sorvane.{name}")
    made.close()
    del made
    gc.collect()
    assert spy_class.reads == [] and quiet_module.gate.calls == [] and quiet_module.threads.asked == []


GENERATOR_KEYS = [row[0] for row in GENERATOR_ROWS]
#: The generators that ask the gate themselves (quote_on_OHL asks through get_OHL).
GATED_KEYS = [key for key in GENERATOR_KEYS if key != "quote_on_OHL"]


@pytest.mark.parametrize("key", GENERATOR_KEYS)
def test_first_request_on_a_bare_object_raises_for_ptype(base, key):
    method_of(base.Sorvane, key)
    made = getattr(base.Sorvane.__new__(base.Sorvane), key)(*ARGUMENTS.get(key, ()))
    with pytest.raises(AttributeError, match="ptype"):
        next(made)
    with pytest.raises(StopIteration):
        next(made)


@pytest.mark.parametrize("key", GATED_KEYS)
def test_first_request_reads_ptype_and_asks_the_gate(quiet_module, spy_class, key):
    method_of(quiet_module.base.Sorvane, key)
    quiet_module.gate.answer = -1
    spy = spy_class.__new__(spy_class)
    object.__setattr__(spy, "ptype", "Warrant")
    made = getattr(spy, key)(*ARGUMENTS.get(key, ()))
    spy_class.reads.clear()
    # As for the interpreter's generators, the first request takes no value and starts nothing.
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        made.send("refused")
    assert spy_class.reads == [] and quiet_module.gate.calls == []
    assert made.send(None) == -1
    assert spy_class.reads == ["ptype"] and quiet_module.gate.calls == [(("Warrant",), {})]
    with pytest.raises(StopIteration):
        made.send("ignored")
    assert quiet_module.threads.asked == []


@pytest.mark.parametrize("key", GENERATOR_KEYS)
@pytest.mark.parametrize("end", ["close", "throw"])
def test_ending_before_the_first_request_starts_nothing(quiet_module, base, end, key):
    method_of(base.Sorvane, key)
    obj = base.Sorvane.__new__(base.Sorvane)
    obj.ptype = "Stock"
    made = getattr(obj, key)(*ARGUMENTS.get(key, ()))
    if end == "close":
        assert made.close() is None
    else:
        error = KeyError("thrown")
        with pytest.raises(KeyError) as raised:
            made.throw(error)
        assert raised.value is error
    with pytest.raises(StopIteration):
        next(made)
    assert made.close() is None  # closing an ended generator is harmless
    assert quiet_module.gate.calls == [] and quiet_module.threads.asked == []
    assert quiet_module.base.requests.reads == []


@pytest.fixture
def streaming(new_sorvane, script):
    """A streaming quote_on_notify generator whose first item, "a,b", was taken."""
    feed = script.feed("i020", ["a,b"], then="block")
    obj = new_sorvane("A")
    made = obj.quote_on_notify()
    assert call_with_timeout(next, made) == ["a", "b"]
    return types.SimpleNamespace(made=made, feed=feed, obj=obj)


def test_send_acts_as_next(streaming):
    streaming.feed.push("c", "d,,e")
    assert call_with_timeout(streaming.made.send, "ignored") == ["c"]
    assert call_with_timeout(streaming.made.send, None) == ["d", "", "e"]
    streaming.made.close()


@pytest.mark.parametrize("thrown, expected", [
    (KeyError("k"), KeyError), (ValueError, ValueError), (KeyboardInterrupt(), KeyboardInterrupt),
])
def test_throw_ends_a_streaming_generator(streaming, thrown, expected):
    streaming.feed.push("never taken")
    with pytest.raises(expected) as raised:
        streaming.made.throw(thrown)
    if isinstance(thrown, BaseException):
        assert raised.value is thrown
    with pytest.raises(StopIteration):
        next(streaming.made)
    # The row stays for the next reader of the object.
    assert call_with_timeout(streaming.obj.queue_.get, True, 5) == "never taken"


def test_close_ends_a_streaming_generator(streaming):
    streaming.feed.push("left")
    assert streaming.made.close() is None
    with pytest.raises(StopIteration):
        next(streaming.made)
    assert call_with_timeout(streaming.obj.queue_.get, True, 5) == "left"


def test_throw_with_a_non_exception_is_a_type_error(streaming):
    with pytest.raises(TypeError):
        streaming.made.throw(42)
    streaming.feed.push("still streaming")
    assert call_with_timeout(next, streaming.made) == ["still streaming"]
    streaming.made.close()


@pytest.mark.parametrize("second", ["next", "send", "throw", "close"])
def test_generator_running_on_another_thread(new_sorvane, script, second):
    feed = script.live("i020")
    made = new_sorvane("A").quote_on_notify()
    taken = []
    first = threading.Thread(target=lambda: taken.append(next(made)), daemon=True)
    first.start()
    script.wait_calls("i020")  # the first request now waits inside the generator for a row
    assert first.is_alive()
    attempts = {"next": lambda: next(made), "send": lambda: made.send(1),
                "throw": lambda: made.throw(KeyError("x")), "close": made.close}
    with pytest.raises(ValueError, match="^generator already executing$"):
        attempts[second]()
    feed.push("r,1")
    first.join(5)
    assert not first.is_alive() and taken == [["r", "1"]]
    feed.push("s")  # the refused call changed nothing
    assert call_with_timeout(next, made) == ["s"]
    made.close()


# ----- C-API discipline ---------------------------------------------------

def test_only_the_entry_point_is_exported(base):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", base.__file__], capture_output=True,
                             text=True, timeout=30, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_base"]


REPEAT = 10_000


def test_reference_counts_stay_put(permitted):
    base = permitted
    probe, number = object(), 10 ** 30
    login = base.login
    base.mc_status = "ok 5"
    status = base.mc_status
    obj = base.Sorvane2.__new__(base.Sorvane2)
    obj.tables = []
    obj.set_query(probe)  # kept once in tables; later calls add nothing
    bare = base.Sorvane.__new__(base.Sorvane)
    watched = [probe, number, login, status, obj, bare]
    before = [sys.getrefcount(x) for x in watched]
    for _ in range(REPEAT):
        assert base.IsPermission(probe) == 1
        assert base.IsPermission(ptype=probe) == 1
        assert base.CheckFull(number) == "3,5"
        assert base.CheckFull(number=number) == "3,5"
        try:
            base.IsPermission(probe, probe)
        except TypeError:
            pass
        try:
            base.CheckFull(number, number=number)
        except TypeError:
            pass
        base.Sorvane.quote_on_notify(bare).close()
        bare.quote_on_notify()
        try:
            next(bare.queue_on_taiex())
        except AttributeError:
            pass
        obj.set_query(probe)
        base.Sorvane2.set_query(self=obj, table=probe)
    assert obj.tables == [probe]
    gc.collect()
    assert [sys.getrefcount(x) for x in watched] == before


def test_reference_counts_of_login_arguments_stay_put(restore_login_state, script, monkeypatch):
    base = restore_login_state
    monkeypatch.setattr(base, "threading", types.SimpleNamespace(
        Thread=lambda **kw: types.SimpleNamespace(start=lambda: None)))
    account, password, address = "acc-" + "x" * 5, "pw-" + "y" * 5, "127.0.0.1:" + "5672"
    base.Sorvane_Login(account, password, "h:1", address, "r:1", "b:1")
    script.clear_calls()
    gc.collect()
    before = [sys.getrefcount(x) for x in (account, password, address)]
    for _ in range(500):
        base.Sorvane_Login(account, password, "h:1", address, "r:1", "b:1")
    script.clear_calls()
    gc.collect()
    assert [sys.getrefcount(x) for x in (account, password, address)] == before


def test_memory_stays_bounded_over_many_calls(permitted):
    base = permitted
    base.mc_status = "ok 5"
    bare = base.Sorvane.__new__(base.Sorvane)

    def cycle():
        base.IsPermission("")
        base.CheckFull(3)
        base.CheckFull(number=9)
        try:
            base.IsPermission()
        except TypeError:
            pass
        bare.quote_on_notify().close()
        try:
            next(bare.queue_on_taiex())
        except AttributeError:
            pass

    for _ in range(1000):
        cycle()
    gc.collect()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(REPEAT):
            cycle()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert growth < 64 * 1024, f"{growth} bytes more after {REPEAT} cycles"


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_generator_bodies_are_freed(base):
    # The bodies live outside the interpreter's allocator: look at the process size.
    if not os.path.exists("/proc/self/statm"):
        pytest.skip("no /proc/self/statm")
    if os.environ.get("BASE_SANITIZED"):
        pytest.skip("the sanitizer holds freed memory in quarantine")
    bare = base.Sorvane.__new__(base.Sorvane)
    for _ in range(10_000):
        bare.quote_on_notify()
    start = resident_bytes()
    for _ in range(200_000):
        bare.quote_on_notify().close()
        bare.queue_on_taiex()
    growth = resident_bytes() - start
    assert growth < 8 * 1024 * 1024, f"{growth} bytes more after 400000 generators"


@pytest.mark.parametrize("method", ["quote_on_notify", "queue_on_taiex"])
def test_object_holding_its_own_generator_is_collected(base, method):
    # The generator holds its object; stored on that object it makes a cycle that only the
    # garbage collector can break, as it does for the interpreter's own generators.
    obj = base.Sorvane.__new__(base.Sorvane)
    obj.stream = getattr(obj, method)()
    assert gc.is_tracked(obj.stream)
    alive = weakref.ref(obj)
    del obj
    gc.collect()
    assert alive() is None
