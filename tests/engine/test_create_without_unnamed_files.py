"""Creating databases where the file system makes no unnamed files (no
O_TMPFILE), while readers race the creation: a reader still meets only the
retryable error or no file at all, never a damaged one, and no temporary
name is left behind. The writer runs with a small preloaded library that
refuses O_TMPFILE and holds the writer up right after it creates a file,
built here with the system's C compiler."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from ..support import subprocess_env
from .test_open_while_created import race_creation

SHIM = textwrap.dedent(r"""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <errno.h>
    #include <fcntl.h>
    #include <stdarg.h>
    #include <string.h>
    #include <unistd.h>

    /* Every open of this process: an unnamed file is refused as a file
       system without them refuses it; anything else is opened as usual, and
       a database file that open creates is held up for a moment before the
       caller goes on, as a busy machine may hold a writer up there. */
    static int database(const char* path, int flags) {
      size_t n = strlen(path);
      return (flags & O_CREAT) && n > 3 && strcmp(path + n - 3, ".db") == 0;
    }
    #define REFUSING(name)                                                  \
      int name(const char* path, int flags, ...) {                          \
        static int (*real)(const char*, int, ...);                          \
        mode_t mode = 0;                                                    \
        if (flags & (O_CREAT | O_TMPFILE)) {                                \
          va_list ap;                                                       \
          va_start(ap, flags);                                              \
          mode = va_arg(ap, mode_t);                                        \
          va_end(ap);                                                       \
        }                                                                   \
        if ((flags & O_TMPFILE) == O_TMPFILE) {                             \
          errno = EOPNOTSUPP;                                               \
          return -1;                                                        \
        }                                                                   \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        int fd = real(path, flags, mode);                                   \
        if (fd >= 0 && database(path, flags)) usleep(20000);                \
        return fd;                                                          \
      }
    REFUSING(open)
    REFUSING(open64)
""")

CHECK = textwrap.dedent("""
    import errno, os, sys
    try:
        os.close(os.open(sys.argv[1], os.O_TMPFILE | os.O_RDWR, 0o600))
    except OSError as e:
        sys.exit(0 if e.errno == errno.EOPNOTSUPP else 1)
    sys.exit(2)
""")


@pytest.fixture
def no_unnamed_files(tmp_path):
    """The environment of a child that cannot make unnamed files."""
    if not sys.platform.startswith("linux") or not hasattr(os, "O_TMPFILE"):
        pytest.skip("unnamed files are a Linux feature")
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        pytest.skip("no C compiler for the preloaded library")
    source, shim = tmp_path / "shim.c", tmp_path / "shim.so"
    source.write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(shim), str(source), "-ldl"], check=True)
    env = subprocess_env(LD_PRELOAD=str(shim))
    # The library takes effect: the child's own unnamed file is refused.
    assert subprocess.run([sys.executable, "-c", CHECK, str(tmp_path)], env=env).returncode == 0
    return env


def test_readers_racing_creation_without_unnamed_files_only_meet_retryable_errors(tmp_path, no_unnamed_files):
    work = tmp_path / "work"
    work.mkdir()
    race_creation(str(work / "r.db"), str(tmp_path / "done"), 60, no_unnamed_files)
    left = [name for name in os.listdir(work) if ".creating-" in name]
    assert left == [], left
