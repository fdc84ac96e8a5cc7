"""The shape of the import: submodules, sys.modules entries and failures."""
import subprocess
import sys
import textwrap

import pytest

from .support import HOSTPKG, subprocess_env

import oxa_mcp_native

NAMES = ["embed", "graph", "vec", "hd", "store", "engine"]
HOST_ADVICE = ("oxa_mcp_native needs its host package oxa_mcp importable; in the oxa_mcp_native repository, "
               "put its hostpkg/ folder on PYTHONPATH")


def run_child(code, *, with_host=True):
    env = subprocess_env()
    if not with_host:
        env["PYTHONPATH"] = env["PYTHONPATH"].replace(str(HOSTPKG), "")
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env, capture_output=True, text=True, timeout=120,
    )


def test_top_level_shape():
    assert oxa_mcp_native.__all__ == NAMES
    assert oxa_mcp_native.__doc__ == ""
    assert oxa_mcp_native.__name__ == "oxa_mcp_native"
    for name in NAMES:
        sub = getattr(oxa_mcp_native, name)
        assert sub.__name__ == f"oxa_mcp_native.{name}"
        assert sys.modules[f"oxa_mcp_native.{name}"] is sub


def test_each_submodule_says_what_it_is():
    """Every submodule's docstring describes it and names the classes it holds."""
    for name in NAMES:
        sub = getattr(oxa_mcp_native, name)
        assert isinstance(sub.__doc__, str) and len(sub.__doc__) > 80, name
        for member in sub.__all__:
            if isinstance(getattr(sub, member), type):
                assert member in sub.__doc__, (name, member)


def test_dotted_imports_without_a_package_directory():
    import oxa_mcp_native.engine as engine
    from oxa_mcp_native.engine import SnapshotFenceError

    assert engine is oxa_mcp_native.engine
    assert SnapshotFenceError is engine.SnapshotFenceError
    assert not hasattr(oxa_mcp_native, "__path__")


def test_snapshot_fence_error_derives_from_host_operational_error():
    from oxa_mcp.errors import DatabaseError, OperationalError
    from oxa_mcp_native.engine import SnapshotFenceError

    assert issubclass(SnapshotFenceError, OperationalError)
    assert issubclass(SnapshotFenceError, DatabaseError)
    assert SnapshotFenceError.__module__ == "oxa_mcp_native.engine"
    assert SnapshotFenceError.__name__ == "SnapshotFenceError"
    assert SnapshotFenceError.__doc__
    assert oxa_mcp_native.engine.__all__[-1] == "SnapshotFenceError"
    with pytest.raises(OperationalError, match="moved"):
        raise SnapshotFenceError("moved")


def test_reinitialising_returns_the_same_module_without_registering_again():
    out = run_child(
        """
        import importlib.util, sys
        import oxa_mcp_native as first
        fence = first.engine.SnapshotFenceError
        spec = importlib.util.find_spec("oxa_mcp_native")
        del sys.modules["oxa_mcp_native"]
        again = importlib.util.module_from_spec(spec)
        assert again is first, "initialiser built a second module"
        assert again.engine.SnapshotFenceError is fence
        import oxa_mcp_native
        assert oxa_mcp_native is first
        print("ok")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_missing_host_package_fails_with_the_fault_exception():
    out = run_child(
        """
        import sys
        sys.modules.pop("oxa_mcp", None)
        sys.modules["oxa_mcp"] = None  # make the host package unimportable
        try:
            import oxa_mcp_native
        except BaseException as e:
            assert not isinstance(e, Exception), type(e).__mro__
            print(type(e).__name__, "|", e)
            left = [n for n in sys.modules if n.startswith("oxa_mcp_native")]
            print("left:", left)
        else:
            print("imported")
        """,
        with_host=False,
    )
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.strip().splitlines()
    # The text says what is missing (with the import's own error) and how to
    # provide it.
    assert first == ("NativeFault | oxa_mcp.errors.OperationalError cannot be obtained (No module named "
                     "'oxa_mcp.errors'; 'oxa_mcp' is not a package): " + HOST_ADVICE)
    assert second == "left: []"


def test_host_package_without_operational_error_is_a_fault(tmp_path):
    pkg = tmp_path / "oxa_mcp"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "errors.py").write_text("class DatabaseError(Exception):\n    pass\n")
    out = run_child(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import oxa_mcp_native
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception), "|", e)
        """,
        with_host=False,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ("NativeFault False | oxa_mcp.errors.OperationalError cannot be obtained (module "
                                  "'oxa_mcp.errors' has no attribute 'OperationalError'): " + HOST_ADVICE)


def test_sys_modules_not_a_dict_fails_with_type_error():
    out = run_child(
        """
        import sys
        real = sys.modules
        class NotADict:
            # Enough of a mapping for the import machinery, but not a dict.
            def get(self, k, d=None): return real.get(k, d)
            def __getitem__(self, k): return real[k]
            def __setitem__(self, k, v): real[k] = v
            def __delitem__(self, k): del real[k]
            def __contains__(self, k): return k in real
            def pop(self, k, *d): return real.pop(k, *d)
        sys.modules = NotADict()
        try:
            import oxa_mcp_native
        except TypeError as e:
            sys.modules = real
            print("TypeError |", e)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "TypeError | 'NotADict' object cannot be converted to 'PyDict'"


def test_a_second_interpreter_is_refused():
    out = run_child(
        """
        import _xxsubinterpreters as interpreters
        import oxa_mcp_native
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import oxa_mcp_native")
        except Exception as e:
            print(type(e).__name__, "|", e)
        else:
            print("imported in a subinterpreter")
        """
    )
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout
    assert "does not support subinterpreters" in out.stdout


def test_import_starts_no_thread_and_does_not_import_numpy():
    out = run_child(
        """
        import threading, sys
        import oxa_mcp_native
        assert threading.active_count() == 1, threading.enumerate()
        assert "numpy" not in sys.modules, "numpy imported at module import"
        print("ok")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
