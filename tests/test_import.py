"""Import-time behaviour of ``base``: what the entry point and the module body
leave behind, under each name, when the import succeeds and when it fails.

The body runs once per process, so every case runs in a fresh interpreter.
The child prints one JSON document; the test looks at it.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import SIBLING_DIR

#: Rows of the namespace before the names of ``ctypes``, in binding order.
HEAD = ["_thread", "threading", "time", "datetime", "sys", "ssl", "requests", "Queue", "json", "os"]
#: Rows after the names of ``ctypes``, in binding order.
TAIL = ["ac", "channel", "ip", "ip_rec", "ip_bas", "ip_login_", "login", "global_user", "pwd",
        "mc_status", "account_status", "Sorvane_Login", "IsPermission", "CheckFull",
        "Sorvane", "Sorvane2"]

#: In the child: the public names of ctypes, as a star import takes them.
CTYPES_NAMES = """
    import ctypes
    CTYPES = list(getattr(ctypes, "__all__", None) or [n for n in vars(ctypes) if not n.startswith("_")])
"""


@pytest.fixture(scope="module")
def build_dir():
    import base
    return os.path.dirname(os.path.abspath(base.__file__))


def run_child(code, path, cwd):
    """Run ``code`` in a new interpreter with ``path`` as its whole PYTHONPATH."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = os.pathsep.join(path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=30)


def child_json(code, path, cwd):
    done = run_child(code, path, cwd)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def make_sibling(root, files):
    """A stand-in sibling package ``Sorvane`` under ``root`` with the given modules."""
    package = root / "Sorvane"
    package.mkdir()
    for name, text in files.items():
        (package / name).write_text(textwrap.dedent(text))
    return str(root)


def test_plain_import_is_silent_and_contacts_nothing(build_dir, tmp_path):
    code = """
    import threading
    before = threading.active_count()
    import base
    from sorvane_script import script
    assert script.calls == [], script.calls
    assert threading.active_count() == before
    """
    done = run_child(code, [build_dir, SIBLING_DIR], tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_namespace_order_and_bindings(build_dir, tmp_path):
    code = CTYPES_NAMES + """
    import _thread, datetime, json, os, queue, requests, ssl, sys, threading, time
    import Sorvane.account, Sorvane.channel
    import base
    names = [n for n in vars(base) if not n.startswith("__")]
    same = {
        "_thread": base._thread is _thread, "threading": base.threading is threading,
        "time": base.time is time, "datetime": base.datetime is datetime,
        "sys": base.sys is sys, "ssl": base.ssl is ssl, "requests": base.requests is requests,
        "Queue": base.Queue is queue.Queue, "json": base.json is json, "os": base.os is os,
        "ac": base.ac is Sorvane.account, "channel": base.channel is Sorvane.channel,
        "ctypes": all(getattr(base, n) is getattr(ctypes, n) for n in CTYPES),
    }
    print(json.dumps({
        "names": names, "ctypes": CTYPES, "same": same,
        "name": base.__name__, "package": base.__package__, "doc": base.__doc__,
        "file": base.__file__, "in_modules": sys.modules["base"] is base,
        "class_module": base.Sorvane.__module__, "class_qualname": base.Sorvane.__qualname__,
    }))
    """
    seen = child_json(code, [build_dir, SIBLING_DIR], tmp_path)
    assert seen["ctypes"], "ctypes offers public names"
    assert seen["names"] == HEAD + seen["ctypes"] + TAIL
    assert seen["same"] == dict.fromkeys(seen["same"], True)
    assert (seen["name"], seen["package"], seen["doc"], seen["in_modules"]) == ("base", "", None, True)
    assert os.path.samefile(seen["file"], os.path.join(build_dir, os.path.basename(seen["file"])))
    assert (seen["class_module"], seen["class_qualname"]) == ("base", "Sorvane")


def test_login_state_and_checks_right_after_import(build_dir, tmp_path):
    code = """
    import json, base
    names = ["ip", "ip_rec", "ip_bas", "ip_login_", "login", "global_user", "pwd",
             "mc_status", "account_status"]
    state = {n: getattr(base, n) for n in names}
    print(json.dumps({"state": state, "types": {n: type(v).__name__ for n, v in state.items()},
                      "perm": [base.IsPermission(""), base.IsPermission("Stock")],
                      "full": [base.CheckFull(0), base.CheckFull(1000)]}))
    """
    seen = child_json(code, [build_dir, SIBLING_DIR], tmp_path)
    assert seen["state"] == {"ip": "", "ip_rec": "", "ip_bas": "", "ip_login_": "", "login": None,
                             "global_user": "", "pwd": "", "mc_status": "", "account_status": -1}
    assert seen["types"]["account_status"] == "int"
    assert seen["perm"] == [-1, -1]
    assert seen["full"] == ["-1", "-1"]


def test_imported_as_submodule_of_a_package(build_dir, tmp_path):
    import base
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(base.__file__, package / os.path.basename(base.__file__))
    code = """
    import json, sys
    import pkg.base as m
    g = m.Sorvane.__new__(m.Sorvane).quote_on_notify()
    print(json.dumps({
        "name": m.__name__, "package": m.__package__,
        "in_modules": sys.modules.get("pkg.base") is m, "plain": "base" in sys.modules,
        "attribute": sys.modules["pkg"].base is m,
        "modules": [m.Sorvane.__module__, m.Sorvane2.__module__, m.Sorvane.start_query.__module__,
                    m.Sorvane2.set_query.__module__, m.Sorvane_Login.__module__,
                    m.IsPermission.__module__, m.CheckFull.__module__],
        "qualnames": [m.Sorvane.__qualname__, m.Sorvane.start_query.__qualname__, g.__qualname__],
        "perm": m.IsPermission(""),
    }))
    """
    seen = child_json(code, [str(tmp_path), SIBLING_DIR], tmp_path)
    assert (seen["name"], seen["package"]) == ("pkg.base", "pkg")
    assert (seen["in_modules"], seen["plain"], seen["attribute"]) == (True, False, True)
    assert seen["modules"] == ["pkg.base"] * 7
    assert seen["qualnames"] == ["Sorvane", "Sorvane.start_query", "Sorvane.quote_on_notify"]
    assert seen["perm"] == -1


def test_second_full_name_of_the_same_library_gets_an_empty_module(build_dir, tmp_path):
    # The same loaded library under a second name: the entry point runs again, the body not.
    import base
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    os.symlink(os.path.abspath(base.__file__), package / os.path.basename(base.__file__))
    code = """
    import json, sys
    import base
    import pkg.base as second
    print(json.dumps({
        "name": second.__name__, "distinct": second is not base,
        "second_names": [n for n in vars(second) if not n.startswith("__")],
        "first_intact": base.IsPermission("") == -1 and sys.modules["base"] is base,
    }))
    """
    seen = child_json(code, [build_dir, str(tmp_path), SIBLING_DIR], tmp_path)
    assert seen == {"name": "pkg.base", "distinct": True, "second_names": [], "first_intact": True}


def test_sibling_package_missing(build_dir, tmp_path):
    # The real sibling package may be installed beside the module: the child must not find it.
    code = CTYPES_NAMES + """
    import json, sys
    sys.modules["Sorvane"] = None
    try:
        import base
        error = None
    except ImportError as exc:
        error = [type(exc).__name__, exc.name]
    partial = sys.modules.get("base")
    names = [n for n in vars(partial) if not n.startswith("__")] if partial is not None else None
    import base as again
    print(json.dumps({"error": error, "names": names, "ctypes": CTYPES,
                      "again": again is partial}))
    """
    seen = child_json(code, [build_dir], tmp_path)
    assert seen["error"] == ["ModuleNotFoundError", "Sorvane"]
    assert seen["names"] == HEAD + seen["ctypes"]
    assert seen["again"] is True


def test_sibling_package_without_channel(build_dir, tmp_path):
    sibling = make_sibling(tmp_path, {"__init__.py": "", "account.py": "MARK = 'account'\n"})
    code = CTYPES_NAMES + """
    import json, sys
    try:
        import base
        error = None
    except ImportError as exc:
        error = [type(exc).__name__, str(exc)]
    m = sys.modules["base"]
    print(json.dumps({"error": error, "ctypes": CTYPES,
                      "names": [n for n in vars(m) if not n.startswith("__")],
                      "ac": m.ac is sys.modules["Sorvane.account"]}))
    """
    seen = child_json(code, [build_dir, sibling], tmp_path)
    assert seen["error"][0] == "ImportError" and "channel" in seen["error"][1]
    assert seen["names"] == HEAD + seen["ctypes"] + ["ac"]
    assert seen["ac"] is True


def test_names_the_package_offers_are_bound_as_offered(build_dir, tmp_path):
    # A name the package already has is taken from it, without importing a submodule.
    sibling = make_sibling(tmp_path, {
        "__init__.py": "account = 'offered account'\n",
        "account.py": "raise RuntimeError('the submodule must not be imported')\n",
        "channel.py": "MARK = 'channel module'\n",
    })
    code = """
    import json, sys, base
    print(json.dumps({"ac": base.ac, "channel": base.channel.MARK,
                      "sub": "Sorvane.account" in sys.modules}))
    """
    seen = child_json(code, [build_dir, sibling], tmp_path)
    assert seen == {"ac": "offered account", "channel": "channel module", "sub": False}


def test_module_that_imports_base_during_the_body_gets_the_partial_module(build_dir, tmp_path):
    sibling = make_sibling(tmp_path, {
        "__init__.py": "",
        "account.py": """
            import sys
            import base
            SEEN = {"same": base is sys.modules["base"],
                    "names": [n for n in vars(base) if not n.startswith("__")]}
        """,
        "channel.py": "",
    })
    code = CTYPES_NAMES + """
    import json, base
    print(json.dumps({"seen": base.ac.SEEN, "ctypes": CTYPES, "ready": base.IsPermission("")}))
    """
    seen = child_json(code, [build_dir, sibling], tmp_path)
    assert seen["seen"] == {"same": True, "names": HEAD + seen["ctypes"]}
    assert seen["ready"] == -1


def test_star_import(build_dir, tmp_path):
    code = CTYPES_NAMES + """
    import json
    import base
    base.mc_status = "ok 7"
    names = {}
    exec("from base import *", names)
    names.pop("__builtins__", None)
    print(json.dumps({
        "names": sorted(names), "ctypes": CTYPES,
        "same": all(names[n] is getattr(base, n) for n in names),
        "mc_status": names["mc_status"], "account_status": names["account_status"],
    }))
    """
    seen = child_json(code, [build_dir, SIBLING_DIR], tmp_path)
    expected = set(HEAD + seen["ctypes"] + TAIL) - {"_thread"}
    assert set(seen["names"]) == expected
    assert seen["same"] is True
    assert (seen["mc_status"], seen["account_status"]) == ("ok 7", -1)
