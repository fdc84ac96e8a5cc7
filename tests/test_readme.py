"""The README's examples run as written, from the repository's root, against
the built module."""
import re
import subprocess
import sys

from .support import ROOT, subprocess_env


def test_readme_python_examples_run(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks
    for block in blocks:
        # The examples make their files under the temporary directory.
        out = subprocess.run([sys.executable, "-c", block], cwd=ROOT, env=subprocess_env(TMPDIR=str(tmp_path)),
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, block + out.stderr
