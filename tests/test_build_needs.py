"""The module's build needs of Debian's packages what deps/run/apt.txt says:
zlib only for the tour's page dump and the C++ tests (the libraries check
their CRC-32s with libdeflate), so a build without the tests configures
with zlib out of sight."""
import os
import shutil
import subprocess
import sys

from .support import ROOT


def test_a_build_without_the_tests_configures_without_zlib(tmp_path):
    # The environment's own cmake first (the test set installs it), as the scripts run it.
    cmake = shutil.which("cmake", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    assert cmake
    out = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DOXA_BUILD_TESTS=OFF",
                          "-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "examples: store_pages is left out: zlib is missing" in out.stdout
