"""What an open of a path that leads to no database raises, through the
engine and through the Store: the class, the text, and for an OSError its
errno and filename. The system's failures to reach the file name the path
as the caller gave it; the store's own refusals of a path (a symbolic link
to a missing file, a second name) are an OperationalError in both modules."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from oxa_mcp.errors import OperationalError
from oxa_mcp_native import engine
from oxa_mcp_native.store import Store

from .support import subprocess_env

ENOENT = "No such file or directory (os error 2)"
ENOTDIR = "Not a directory (os error 20)"
OPENERS = {"open": engine.Connection.open, "open_read_only": engine.Connection.open_read_only, "Store.open": Store.open}


def engine_io(text, path):
    return OperationalError, (f"storage io error: io error: {text}: {path}",), None, None


def refused(text):
    return OperationalError, (text,), None, None


def store_os(cls, errno, text, path):
    return cls, (errno, f"io error: {text}"), errno, path


def make_db(path):
    engine.Connection.open(path).close()


def hard_link(path):
    make_db("a.db")
    os.link("a.db", path)


# name: (path, what makes it, {opener: (class, args, errno, filename)});
# an opener left out opens the path (and creates the file). Paths are
# relative to the test's folder, which is the working directory.
CASES = {
    "missing file": ("missing.db", None, {
        "open_read_only": engine_io(ENOENT, "missing.db"),
    }),
    "missing folder": ("no/a.db", None, {
        "open": engine_io(ENOENT, "no/a.db"),
        "open_read_only": engine_io(ENOENT, "no/a.db"),
        "Store.open": store_os(FileNotFoundError, 2, ENOENT, "no/a.db"),
    }),
    "file on the way": ("f/a.db", lambda p: open("f", "wb").close(), {
        "open": engine_io(ENOTDIR, "f/a.db"),
        "open_read_only": engine_io(ENOTDIR, "f/a.db"),
        "Store.open": store_os(NotADirectoryError, 20, ENOTDIR, "f/a.db"),
    }),
    "symbolic link to a missing file": ("link.db", lambda p: os.symlink("nowhere.db", p), {
        "open": refused("database path is a symbolic link to a missing file: link.db"),
        "open_read_only": engine_io(ENOENT, "link.db"),
        "Store.open": refused("database path is a symbolic link to a missing file: link.db"),
    }),
    "hard link": ("b.db", hard_link, {
        opener: refused("database file has more than one name (hard links): b.db") for opener in OPENERS
    }),
}


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("case", CASES)
def test_what_an_open_raises(tmp_path, monkeypatch, case, opener):
    monkeypatch.chdir(tmp_path)
    path, make, expected = CASES[case]
    if make:
        make(path)
    want = expected.get(opener)
    try:
        OPENERS[opener](path)
    except Exception as e:
        got = type(e), e.args, getattr(e, "errno", None), getattr(e, "filename", None)
    else:
        got = None
    assert got == want
    # A refused link is never followed to create the file it points to.
    assert not os.path.exists("nowhere.db")


# A new file's first pages written past the file-size limit: a failure of
# the system that concerns no path. Run by a child, whose limit it is.
OVER_THE_LIMIT = textwrap.dedent("""
    import json, os, resource, signal, sys
    from oxa_mcp_native import engine
    from oxa_mcp_native.store import Store

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
    out = {}
    for name, opener in (("open", engine.Connection.open), ("Store.open", Store.open)):
        try:
            opener(os.path.join(sys.argv[1], name))
        except Exception as e:
            out[name] = [type(e).__name__, list(e.args), getattr(e, "errno", None), getattr(e, "filename", None)]
    print(json.dumps(out))
""")


def test_a_write_refused_at_the_open_names_no_path(tmp_path):
    out = subprocess.run([sys.executable, "-c", OVER_THE_LIMIT, str(tmp_path)], env=subprocess_env(),
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    text = "io error: File too large (os error 27)"
    assert json.loads(out.stdout) == {"open": ["OperationalError", ["storage io error: " + text], None, None],
                                      "Store.open": ["OSError", [27, text], 27, None]}
