"""The shipped type stubs against the live module: every submodule, name,
class member and signature (by a walk comparing names and text signatures,
and by mypy's stubtest); against what scripts/stubgen writes from the
bindings' declarations; and their place beside the module with the marker
that makes a type checker read them and catch a call the declarations
refuse."""
import ast
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import oxa_mcp_native

from .support import HOSTPKG, ROOT, subprocess_env

STUBS = ROOT / "extension" / "stubs" / "oxa_mcp_native"


def stub_params(fn):
    args = fn.args
    names = [a.arg for a in args.posonlyargs + args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + args.defaults
    out = []
    for name, default in zip(names, defaults):
        if name in ("self", "cls"):
            continue
        out.append(name + ("=" if default is not None else ""))
    return out


def live_params(sig):
    out = []
    for p in sig.strip("()").split(","):
        p = p.strip()
        if not p or p.startswith("$") or p == "/":
            continue
        out.append(p.split("=")[0] + ("=" if "=" in p else ""))
    return out


def live_members(cls):
    out = {}
    for name, attr in cls.__dict__.items():
        if name.startswith("__") and name not in ("__enter__", "__exit__"):
            continue
        kind = type(attr).__name__
        if kind == "staticmethod":
            out[name] = live_params(attr.__func__.__text_signature__)
        elif kind == "method_descriptor":
            out[name] = live_params(attr.__text_signature__)
        elif kind == "getset_descriptor":
            out[name] = "attribute"
    return out


def stub_members(node):
    out = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef) and not (
                item.name.startswith("__") and item.name not in ("__enter__", "__exit__")):
            props = [d for d in item.decorator_list if isinstance(d, ast.Name) and d.id == "property"]
            out[item.name] = "attribute" if props else stub_params(item)
        elif isinstance(item, ast.AnnAssign):
            out[item.target.id] = "attribute"
    return out


def stub_all(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            return ast.literal_eval(node.value)
    return None


def test_top_level_stub_lists_every_submodule():
    tree = ast.parse((STUBS / "__init__.pyi").read_text())
    assert stub_all(tree) == oxa_mcp_native.__all__


@pytest.mark.parametrize("modname", oxa_mcp_native.__all__)
def test_submodule_stub_matches_live_module(modname):
    mod = getattr(oxa_mcp_native, modname)
    tree = ast.parse((STUBS / f"{modname}.pyi").read_text())
    assert stub_all(tree) == mod.__all__
    defs = {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert sorted(defs) == sorted(mod.__all__)
    for name in mod.__all__:
        obj, node = getattr(mod, name), defs[name]
        if not inspect.isclass(obj):
            assert isinstance(node, ast.FunctionDef), name
            assert stub_params(node) == live_params(obj.__text_signature__), name
            continue
        assert isinstance(node, ast.ClassDef), name
        if issubclass(obj, BaseException):
            assert ast.unparse(node.bases[0]) == f"{obj.__base__.__module__}.{obj.__base__.__qualname__}"
            continue
        assert stub_members(node) == live_members(obj), name
        new = [n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__new__"]
        if obj.__text_signature__:
            assert [stub_params(n) for n in new] == [live_params(obj.__text_signature__)], name
        else:
            assert not new, name


def test_stubtest_finds_no_mismatch(tmp_path):
    """mypy's own comparison of the stubs with the module it imports."""
    env = subprocess_env(MYPYPATH=os.pathsep.join([str(STUBS.parent), str(HOSTPKG)]))
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "oxa_mcp_native"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr


def test_stubs_are_what_the_stub_writer_writes_from_the_declarations(tmp_path):
    """The types in the stubs come from the bindings' declarations: a binding
    changed without running scripts/stubgen leaves the shipped stubs stale."""
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubgen"), str(tmp_path)], env=subprocess_env(),
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in STUBS.iterdir())
    for src in sorted(STUBS.iterdir()):
        assert (tmp_path / src.name).read_text() == src.read_text(), src.name


def test_stubs_ship_beside_the_module_and_a_type_checker_reads_them(tmp_path):
    shipped = Path(oxa_mcp_native.__file__).parent / "oxa_mcp_native"
    for src in sorted(STUBS.iterdir()):
        assert (shipped / src.name).read_bytes() == src.read_bytes(), src.name
    assert (shipped / "py.typed").is_file()
    probe = tmp_path / "probe.py"
    probe.write_text(textwrap.dedent("""
        from oxa_mcp_native import engine
        conn = engine.Connection.open("x")
        reveal_type(conn.execute("SELECT 1").fetchone())
        conn.execute("SELECT 1").fetchall()[0].__getitem__(key=0)
        conn.execute(42)
        n: int = conn.commit()
        reveal_type(conn.execute("SELECT ?, :a", {"a": 1}).fetchall()[0][0])
        conn.executemany("INSERT INTO t (a, b) VALUES (?, ?)", [(1, "x"), (2.5, b"y"), (None, True)])
        with conn:
            pass
    """))
    # No MYPYPATH: only the marker beside the module makes mypy read the stubs.
    env = subprocess_env()
    env.pop("MYPYPATH", None)
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", str(probe)],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    lines = [line.split(": ", 1)[1] for line in out.stdout.splitlines() if "Revealed" in line or "error:" in line]
    assert lines == [
        'note: Revealed type is "oxa_mcp_native.engine.Row | None"',
        'error: Unexpected keyword argument "key" for "__getitem__" of "Row"  [call-arg]',
        'error: Argument 1 to "execute" of "Connection" has incompatible type "int"; expected "str"  [arg-type]',
        'error: "commit" of "Connection" does not return a value (it only ever returns None)  [func-returns-value]',
        'error: Incompatible types in assignment (expression has type "None", variable has type "int")  [assignment]',
        'note: Revealed type is "None | int | float | str | bytes"',
    ], out.stdout + out.stderr
