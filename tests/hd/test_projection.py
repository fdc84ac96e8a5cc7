"""The locked projection: bit-exact against a numpy float32 emulation of its
stated operation order on the built-in matrix, argument checks, the override
file (in child interpreters, since the matrix is built once per process) and
the generator's independence from the math library."""
import math
import shutil
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ..support import subprocess_env
from .support import MATRIX_BYTES, emulate_project, matrix, matrix_file
from oxa_mcp_native import hd

LOCKED_DIGEST = "0a8d62c773e24f7523b18928f8bb8cb8b8d618f4011cc03729f8ded79238f176"


@pytest.fixture(scope="module")
def p():
    return matrix()


def test_bit_exact_against_numpy_emulation(p):
    rng = np.random.default_rng(17)
    # Ordinary embeddings, tiny ones (subnormal products), huge ones (products
    # overflow to infinities whose sums become NaN) and a mix of magnitudes.
    scales = [1.0, 1.0, 1e-3, 1e-41, 3e36, 1e38]
    for scale in scales:
        emb = (rng.standard_normal(384) * scale).astype(np.float32)
        want, _ = emulate_project(emb, p)
        assert hd.project(emb) == want, scale
    emb = (rng.standard_normal(384) * 10.0 ** rng.integers(-30, 30, 384)).astype(np.float32)
    assert hd.project(emb) == emulate_project(emb, p)[0]


def test_zero_and_negated_embeddings(p):
    assert hd.project(np.zeros(384, np.float32)) == b"\xff" * 1250
    assert hd.project(np.full(384, -0.0, np.float32)) == b"\xff" * 1250
    rng = np.random.default_rng(3)
    # A sparse embedding leaves some sums exactly zero: those bits stay set.
    emb = np.zeros(384, np.float32)
    emb[rng.choice(384, 3, replace=False)] = rng.standard_normal(3).astype(np.float32)
    emb[0] = 0.0
    code, y = emulate_project(emb, p)
    neg = hd.project(-emb)
    bits, nbits = np.unpackbits(np.frombuffer(code, np.uint8)), np.unpackbits(np.frombuffer(neg, np.uint8))
    nonzero = y != 0
    assert (bits[nonzero] != nbits[nonzero]).all()
    assert (bits[~nonzero] == 1).all() and (nbits[~nonzero] == 1).all()


def test_a_fortran_ordered_and_a_readonly_array_are_read_in_place(p):
    emb = np.random.default_rng(8).standard_normal(384).astype(np.float32)
    want = hd.project(emb)
    view = emb.copy()
    view.flags.writeable = False
    assert hd.project(view) == want
    assert hd.project(np.asfortranarray(emb)) == want
    assert hd.project(np.concatenate([emb, emb])[384:]) == want  # offset view, still contiguous


PROJECT_ERRORS = [
    ([0.0] * 384, TypeError, "argument 'emb': 'list' object cannot be converted"),
    (np.zeros(384, np.float64), TypeError, "argument 'emb': type mismatch"),
    (np.zeros((1, 384), np.float32), TypeError, "argument 'emb': dimensionality mismatch"),
    (np.zeros(768, np.float32)[::2], TypeError, "The given array is not contiguous"),
    (np.zeros(383, np.float32), ValueError, "length mismatch: expected 384, got 383"),
    (np.array([np.nan] * 10, np.float32), ValueError, "length mismatch: expected 384, got 10"),
    (np.array([1.0] * 383 + [np.inf], np.float32), ValueError, "input contains a non-finite value"),
    (np.array([-np.inf] + [1.0] * 383, np.float32), ValueError, "input contains a non-finite value"),
    (np.array([np.nan] * 384, np.float32), ValueError, "input contains a non-finite value"),
]


@pytest.mark.parametrize("emb,exc,message", PROJECT_ERRORS)
def test_project_errors(emb, exc, message):
    with pytest.raises(exc) as info:
        hd.project(emb)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)


# ----------------------------------------------------------- override file

def run_child(code, *, cwd=None, **env):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=subprocess_env(**env),
                         capture_output=True, text=True, timeout=120, cwd=cwd)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()


CHILD_PROLOGUE = """
import os, numpy as np
from oxa_mcp_native import hd
emb = np.random.default_rng(1).standard_normal(384).astype(np.float32)
def attempt():
    try:
        return hd.project(emb).hex()
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
"""


@pytest.fixture(scope="module")
def reference_code():
    emb = np.random.default_rng(1).standard_normal(384).astype(np.float32)
    return hd.project(emb).hex()


@pytest.fixture
def fixtures(tmp_path):
    return tmp_path / "fixtures"


def test_override_absent_or_identical_gives_the_built_in_codes(fixtures, reference_code):
    fixtures.mkdir()
    (fixtures / "projection.bin").mkdir()  # a directory of that name is unreadable: ignored
    assert run_child(CHILD_PROLOGUE + "print(attempt())", OXA_MCP_HDC_FIXTURES=str(fixtures)) == [reference_code]
    shutil.rmtree(fixtures)
    fixtures.mkdir()
    assert run_child(CHILD_PROLOGUE + "print(attempt())", OXA_MCP_HDC_FIXTURES=str(fixtures)) == [reference_code]
    shutil.copyfile(matrix_file(), fixtures / "projection.bin")
    assert run_child(CHILD_PROLOGUE + "print(attempt())", OXA_MCP_HDC_FIXTURES=str(fixtures)) == [reference_code]


def test_a_drifted_override_faults_until_it_is_fixed(fixtures, reference_code):
    fixtures.mkdir()
    data = bytearray(matrix_file().read_bytes())
    data[7_654_321] ^= 0x01
    (fixtures / "projection.bin").write_bytes(bytes(data))
    lines = run_child(CHILD_PROLOGUE + f"""
        print(attempt())
        print(attempt())
        import shutil
        shutil.copyfile({str(matrix_file())!r}, os.path.join(os.environ["OXA_MCP_HDC_FIXTURES"], "projection.bin"))
        print(attempt())
        """.replace("\n        ", "\n"), OXA_MCP_HDC_FIXTURES=str(fixtures))
    assert lines[0].startswith("NativeFault: projection matrix hash drifted from the locked value")
    assert LOCKED_DIGEST in lines[0]
    assert lines[1] == lines[0]  # a failed build is retried, and fails again
    assert lines[2] == reference_code  # the retry reads the file again


def test_short_and_long_overrides_fault_on_their_length(fixtures):
    fixtures.mkdir()
    (fixtures / "projection.bin").write_bytes(b"\x00" * 100)
    lines = run_child(CHILD_PROLOGUE + "print(attempt())", OXA_MCP_HDC_FIXTURES=str(fixtures))
    assert lines[0].startswith("NativeFault: projection matrix length is not 15360000 bytes")
    assert "100" in lines[0]
    with open(fixtures / "projection.bin", "wb") as f:
        f.truncate(MATRIX_BYTES + 1)
    lines = run_child(CHILD_PROLOGUE + "print(attempt())", OXA_MCP_HDC_FIXTURES=str(fixtures))
    assert lines[0].startswith("NativeFault: projection matrix length is not 15360000 bytes")
    assert str(MATRIX_BYTES + 1) in lines[0]


def test_an_empty_variable_names_the_working_directory(tmp_path):
    (tmp_path / "projection.bin").write_bytes(b"\x01" * 10)
    lines = run_child(CHILD_PROLOGUE + "print(attempt())", cwd=tmp_path, OXA_MCP_HDC_FIXTURES="")
    assert lines[0].startswith("NativeFault: projection matrix length is not ")


def test_the_variable_is_read_only_until_the_matrix_is_built(fixtures, reference_code):
    fixtures.mkdir()
    (fixtures / "projection.bin").write_bytes(b"\x00" * 100)
    lines = run_child(CHILD_PROLOGUE + f"""
        # Importing with the variable naming a bad file built nothing.
        os.environ.pop("OXA_MCP_HDC_FIXTURES")
        first = attempt()
        os.environ["OXA_MCP_HDC_FIXTURES"] = {str(fixtures)!r}
        print(first)
        print(attempt())
        """.replace("\n        ", "\n"), OXA_MCP_HDC_FIXTURES=str(fixtures))
    assert lines == [reference_code, reference_code]


def test_threads_racing_for_the_first_build_agree(reference_code):
    lines = run_child(CHILD_PROLOGUE + """
        import threading
        barrier = threading.Barrier(8)
        results = []
        def worker():
            barrier.wait()
            results.append(attempt())
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(set(results)), results[0])
        """.replace("\n        ", "\n"))
    assert lines == [f"1 {reference_code}"]


# --------------------------------------------------------- the matrix itself

def normal_stream(count, seed=0x6F78612D68642D31):
    """A plain Python port of the generator: SplitMix64, the polar method and
    a series logarithm, using only exactly rounded double operations; samples
    below 2^-14 in magnitude are skipped and the rest rounded to float32 and
    then to half precision."""
    mask = 2**64 - 1
    state = seed
    out = []

    def uniform():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        return float((z ^ (z >> 31)) >> 11) * 2.0**-52 - 1.0

    def log_unit(s):
        bits = struct.unpack("<Q", struct.pack("<d", s))[0]
        e = ((bits >> 52) & 0x7FF) - 1023
        m = struct.unpack("<d", struct.pack("<Q", (bits & (2**52 - 1)) | 0x3FF0000000000000))[0]
        if m > 1.4142135623730951:
            m, e = m / 2.0, e + 1
        f = (m - 1.0) / (m + 1.0)
        f2, t = f * f, 1.0 / 29.0
        for k in range(27, 0, -2):
            t = t * f2 + 1.0 / k
        return float(e) * 0.6931471805599453 + 2.0 * f * t

    while len(out) < count:
        u, v = uniform(), uniform()
        s = u * u + v * v
        if s >= 1.0 or s == 0.0:
            continue
        f = math.sqrt(-2.0 * log_unit(s) / s)
        out += [z for z in (u * f, v * f) if abs(z) >= 2.0**-14]
    return np.array(out[:count], dtype=np.float32).astype(np.float16).astype(np.float32)


def test_matrix_is_the_documented_normal_stream(p):
    import hashlib

    assert hashlib.sha256(matrix_file().read_bytes()).hexdigest() == LOCKED_DIGEST
    flat = p.reshape(-1)
    head = normal_stream(20_000)
    assert np.array_equal(flat[:20_000].view(np.uint32), head.view(np.uint32))
    assert np.isfinite(flat).all()
    assert np.array_equal(flat.astype(np.float16).astype(np.float32), flat)  # every value a half
    assert float(np.abs(flat).min()) >= 2.0**-14
    assert abs(float(flat.mean(dtype=np.float64))) < 3e-3
    assert abs(float(flat.std(dtype=np.float64)) - 1.0) < 3e-3
    assert 4.5 < float(np.abs(flat).max()) < 6.0
