"""The hd submodule's packed binary, phase and sparse kernels, checked against
independent numpy / pure-Python formulations, the golden values and every
error text."""
import hashlib
import inspect
import math
import random
import re
import struct

import numpy as np
import pytest

from .support import other_thread_progress
from oxa_mcp_native import hd

TWO_PI = 6.283185307179586

SIGNATURES = [
    ("project", "(emb)"),
    ("bsc_bind", "(a, b)"),
    ("bsc_bundle", "(bound_hvs, d)"),
    ("bsc_permute", "(hv, shift)"),
    ("bsc_hamming", "(a, b)"),
    ("bsc_cosine_packed", "(a, b)"),
    ("fhrr_bind", "(a, b)"),
    ("fhrr_unbind", "(bound, key)"),
    ("fhrr_bundle", "(hvs)"),
    ("fhrr_permute", "(hv, shift)"),
    ("fhrr_similarity", "(a, b)"),
    ("sparse_bind", "(a, b)"),
    ("sparse_unbind", "(bound, key)"),
    ("sparse_bundle", "(hvs)"),
    ("sparse_permute", "(hv, shift)"),
    ("sparse_similarity", "(a, b)"),
]


def test_registration_order_and_signatures():
    assert hd.__all__ == [name for name, _ in SIGNATURES]
    for name, sig in SIGNATURES:
        fn = getattr(hd, name)
        assert fn.__text_signature__ == sig
        assert str(inspect.signature(fn)) == sig
        assert fn.__module__ == "oxa_mcp_native.hd"
    # Every parameter may be given by keyword.
    assert hd.bsc_bundle(d=8, bound_hvs=[b"\x01"]) == b"\x01"
    assert hd.fhrr_unbind(key=b"\x14", bound=b"\x0a") == b"\xf6"


# ------------------------------------------------------------ packed binary

def unpack(v):
    return np.unpackbits(np.frombuffer(v, dtype=np.uint8))


def test_bsc_against_numpy_on_random_vectors():
    rng = np.random.default_rng(5)
    for length in [1, 7, 8, 9, 63, 64, 65, 1250]:
        for n in [1, 2, 3, 4, 15, 16, 17, 100]:
            vs = rng.integers(0, 256, size=(n, length), dtype=np.uint8)
            counts = np.unpackbits(vs, axis=1).sum(axis=0, dtype=np.int64)
            want = np.packbits(2 * counts >= n).tobytes()
            assert hd.bsc_bundle([v.tobytes() for v in vs], 8 * length) == want, (length, n)
        a, b = (rng.integers(0, 256, size=length, dtype=np.uint8).tobytes() for _ in range(2))
        assert hd.bsc_bind(a, b) == (np.frombuffer(a, np.uint8) ^ np.frombuffer(b, np.uint8)).tobytes()
        h = int(np.unpackbits(np.frombuffer(a, np.uint8) ^ np.frombuffer(b, np.uint8)).sum())
        assert hd.bsc_hamming(a, b) == h / (length * 8.0)
        assert hd.bsc_cosine_packed(a, b) == (8 * length - 2 * h) / (8 * length)
        for shift in [0, 1, -1, 5, 8 * length, 8 * length + 3, -(8 * length) - 11, 2**63 - 1, -2**63]:
            want = np.packbits(np.roll(unpack(a), shift % (8 * length))).tobytes()
            assert hd.bsc_permute(a, shift) == want, (length, shift)


def test_bsc_golden_values():
    assert hd.bsc_bundle([], 16) == b"\x00\x00"
    assert hd.bsc_bundle([], 0) == b""
    assert hd.bsc_bundle([b"\x0f", b"\x33"], 8) == b"\x3f"  # two vectors: or
    assert hd.bsc_bundle([b"\x0f", b"\x33", b"\x55"], 8) == b"\x17"  # majority
    assert hd.bsc_bundle([b"\x80", b"\x80", b"\x00", b"\x00"], 8) == b"\x80"  # tie gives 1
    assert hd.bsc_permute(b"\x80\x00", 1) == b"\x40\x00"
    assert hd.bsc_permute(b"\x80\x00", -1) == b"\x00\x01"
    assert hd.bsc_permute(b"\x80\x00", 16) == b"\x80\x00"
    assert hd.bsc_permute(b"", 12345) == b""
    assert hd.bsc_hamming(b"\x00\x00", b"\x00\x00\x00") == 1.0
    assert hd.bsc_hamming(b"", b"") == 0.0
    assert hd.bsc_hamming(b"\x0f\xf0", b"\xf0\x0f") == 1.0
    assert hd.bsc_cosine_packed(b"", b"") == 0.0
    assert hd.bsc_cosine_packed(b"\x01", b"\x01\x02") == 0.0
    assert hd.bsc_cosine_packed(b"\x5a", b"\xa5") == -1.0


def test_bundle_items_may_be_any_byte_sequence():
    items = [b"\x01\x02", bytearray(b"\x01\x02"), [1, 2], (1, 2), memoryview(b"\x01\x02")]
    assert hd.bsc_bundle(items, 16) == b"\x01\x02"
    assert hd.fhrr_bundle([[7] * 10000, bytearray([7] * 10000)]) == bytes([7] * 10000)


def test_bundle_survives_an_item_that_empties_the_list():
    victims = []

    class Sneaky:
        def __index__(self):
            victims[0].clear()
            return 1

    hvs = [[Sneaky()], b"\x01", b"\x01"]
    victims.append(hvs)
    assert hd.bsc_bundle(hvs, 8) == b"\x01"  # the items still present are used


# -------------------------------------------------------------------- phase

def phase(k):
    return k / 256 * TWO_PI


def fhrr_bundle_model(vs):
    out = bytearray()
    for p in range(len(vs[0])):
        x = y = 0.0
        for v in vs:
            x += math.cos(phase(v[p]))
            y += math.sin(phase(v[p]))
        theta = math.fmod(math.atan2(y, x), TWO_PI)
        if theta < 0.0:
            theta += TWO_PI
        out.append(int(theta / TWO_PI * 256) % 256)
    return bytes(out)


def test_fhrr_against_angle_arithmetic():
    rng = np.random.default_rng(9)
    for n in [2, 3, 5]:
        vs = [rng.integers(0, 256, 10000, dtype=np.uint8).tobytes() for _ in range(n)]
        assert hd.fhrr_bundle(vs) == fhrr_bundle_model(vs)
    # Few distinct phases make exact cancellations and ties at the boundaries.
    vs = [bytes(rng.choice([0, 64, 128, 192, 255, 1], 10000).astype(np.uint8)) for _ in range(4)]
    assert hd.fhrr_bundle(vs) == fhrr_bundle_model(vs)
    for length in [1, 17, 1000]:
        a, b = (rng.integers(0, 256, length, dtype=np.uint8) for _ in range(2))
        assert hd.fhrr_bind(a.tobytes(), b.tobytes()) == (a + b).astype(np.uint8).tobytes()
        assert hd.fhrr_unbind(a.tobytes(), b.tobytes()) == (a - b).astype(np.uint8).tobytes()
        assert hd.fhrr_unbind(hd.fhrr_bind(a.tobytes(), b.tobytes()), b.tobytes()) == a.tobytes()
        total = 0.0
        for x, y in zip(a.tolist(), b.tolist()):
            total += math.cos(phase(x) - phase(y))
        assert hd.fhrr_similarity(a.tobytes(), b.tobytes()) == total / length
        for shift in [0, 1, -1, length, 3 * length + 2, -2**63, 2**63 - 1]:
            assert hd.fhrr_permute(a.tobytes(), shift) == np.roll(a, shift % length).tobytes()


def test_fhrr_golden_values():
    zeros, ones = bytes(10000), bytes([1] * 10000)
    assert hd.fhrr_bundle([]) == zeros
    assert hd.fhrr_bundle([ones]) == ones
    assert hd.fhrr_bundle([zeros, bytes([64] * 10000)]) == bytes([32] * 10000)
    assert hd.fhrr_bundle([zeros, bytes([128] * 10000)]) == bytes([64] * 10000)
    assert hd.fhrr_bundle([bytes([255] * 10000), ones]) == zeros
    assert hd.fhrr_bind(b"\xc8", b"\x64") == b"\x2c"
    assert hd.fhrr_unbind(b"\x0a", b"\x14") == b"\xf6"
    assert hd.fhrr_permute(b"\x01\x02\x03", 1) == b"\x03\x01\x02"
    assert hd.fhrr_permute(b"\x01\x02\x03", -1) == b"\x02\x03\x01"
    assert hd.fhrr_permute(b"\x01\x02\x03", 3) == b"\x01\x02\x03"
    assert hd.fhrr_permute(b"", -7) == b""
    assert hd.fhrr_similarity(b"", b"") == 0.0
    assert hd.fhrr_similarity(b"\x00", b"\x80") == -1.0
    assert hd.fhrr_similarity(b"\x00", b"\x00\x00") == 0.0


# ------------------------------------------------------------------- sparse

def sparse_pad(s, a, b):
    text = "[" + ", ".join(map(str, sorted(a))) + "]|[" + ", ".join(map(str, sorted(b))) + "]"
    state = int.from_bytes(hashlib.sha256(b"sparse-pad:" + text.encode()).digest()[:8], "big")
    mask = 2**64 - 1
    s = set(s)
    while len(s) < 20:
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        z ^= z >> 31
        s.add(z & 0x7FF)
    return sorted(s)


def sparse_keep(s, a, b):
    s = sorted(s)
    return s[:20] if len(s) >= 20 else sparse_pad(s, a, b)


def sparse_bundle_model(vs):
    counts = {}
    for v in vs:
        for p in v:
            counts[p] = counts.get(p, 0) + 1
    return sorted(sorted(counts, key=lambda p: (-counts[p], p))[:20])


def test_sparse_against_set_model():
    rng = random.Random(4)
    for _ in range(300):
        a = [rng.randrange(rng.choice([30, 2048, 65536])) for _ in range(rng.randrange(0, 30))]
        b = [rng.randrange(2048) for _ in range(rng.randrange(0, 30))]
        assert hd.sparse_bind(a, b) == sparse_keep(set(a) | set(b), a, b)
        assert hd.sparse_unbind(a, b) == sparse_keep(set(a) - set(b), a, b)
        vs = [[rng.randrange(40) for _ in range(rng.randrange(0, 25))] for _ in range(rng.randrange(0, 6))]
        assert hd.sparse_bundle(vs) == sparse_bundle_model(vs)
        shift = rng.randrange(-2**63, 2**63)
        assert hd.sparse_permute(a, shift) == sorted((p + shift) % 2048 for p in a)
        sa, sb = set(a), set(b)
        assert hd.sparse_similarity(a, b) == (len(sa & sb) / len(sa | sb) if sa | sb else 0.0)


def test_sparse_golden_values():
    assert hd.sparse_bind([], []) == [149, 348, 424, 450, 497, 518, 539, 553, 560, 623, 653, 665, 957, 1349,
                                      1364, 1493, 1559, 1669, 1984, 2006]
    ab, ba = hd.sparse_bind([1, 2, 3], [3, 4]), hd.sparse_bind([3, 4], [1, 2, 3])
    assert len(ab) == len(ba) == 20 and {1, 2, 3, 4} <= set(ab) & set(ba) and ab != ba
    assert hd.sparse_bind(list(range(30)), [100]) == list(range(20))
    v = list(range(0, 400, 20))
    assert len(set(hd.sparse_unbind(v, v))) == 20
    assert hd.sparse_bundle([]) == [] and hd.sparse_bundle([[]]) == []
    assert hd.sparse_bundle([[1, 1, 2]]) == [1, 2]
    assert hd.sparse_bundle([[i] for i in range(21)]) == list(range(20))
    assert hd.sparse_bundle([[5, 9], [9, 7], [7, 9]]) == [5, 7, 9]
    assert hd.sparse_permute([2047, 5], 1) == [0, 6]
    assert hd.sparse_permute([0], -1) == [2047]
    assert hd.sparse_permute([3000], 0) == [952]
    assert hd.sparse_permute([1, 1], 0) == [1, 1]
    assert hd.sparse_similarity([], []) == 0.0
    assert hd.sparse_similarity([1, 1, 2], [2, 3]) == 1 / 3


# ------------------------------------------------------------------- errors

ERRORS = [
    (hd.bsc_bind, (b"abc", b"abcd"), ValueError, "operands differ in length: 3 vs 4"),
    (hd.fhrr_bind, (b"a", b""), ValueError, "operands differ in length: 1 vs 0"),
    (hd.fhrr_unbind, (b"", b"ab"), ValueError, "operands differ in length: 0 vs 2"),
    (hd.bsc_bundle, ([], 12), ValueError, "length mismatch: expected 16, got 12"),
    (hd.bsc_bundle, ([b"\x00"], 12), ValueError, "length mismatch: expected 16, got 12"),
    (hd.bsc_bundle, ([], 2**64 - 1), ValueError, "length mismatch: expected 18446744073709551616, got 18446744073709551615"),
    (hd.bsc_bundle, ([b"\x00"], 2**64 - 9), ValueError, "length mismatch: expected 18446744073709551608, got 18446744073709551607"),
    (hd.bsc_bundle, ([b"\x00\x00", b"\x00", b"\x00\x00\x00"], 16), ValueError, "length mismatch: expected 2, got 1"),
    (hd.fhrr_bundle, ([b"\x00" * 10],), ValueError, "length mismatch: expected 10000, got 10"),
    (hd.fhrr_bundle, ([bytes(10000), bytes(9999)],), ValueError, "length mismatch: expected 10000, got 9999"),
    (hd.bsc_bind, (bytearray(b"a"), b"a"), TypeError, "argument 'a': 'bytearray' object cannot be converted to 'PyBytes'"),
    (hd.bsc_hamming, (b"a", memoryview(b"a")), TypeError, "argument 'b': 'memoryview' object cannot be converted"),
    (hd.fhrr_unbind, (b"a", [1]), TypeError, "argument 'key': 'list' object cannot be converted to 'PyBytes'"),
    (hd.bsc_bundle, ((b"a",), 8), TypeError, "argument 'bound_hvs': 'tuple' object cannot be converted to 'PyList'"),
    (hd.fhrr_bundle, ((),), TypeError, "argument 'hvs': 'tuple'"),
    (hd.bsc_bundle, (["ab"], 16), TypeError, "Can't extract `str` to `Vec`"),
    (hd.bsc_bundle, ([5], 8), TypeError, "'int' object cannot be converted to 'Sequence'"),
    (hd.bsc_bundle, ([[1.5]], 8), TypeError, "'float' object cannot be interpreted as an integer"),
    (hd.bsc_bundle, ([[256]], 8), OverflowError, "out of range integral type conversion attempted"),
    (hd.fhrr_bundle, ([[-1]],), OverflowError, ""),
    (hd.bsc_bundle, ([], -8), OverflowError, ""),
    (hd.bsc_bundle, ([], 2**64), OverflowError, ""),
    (hd.bsc_bundle, ([], 1.0), TypeError, "argument 'd': "),
    (hd.bsc_bundle, (("x",), -8), TypeError, "argument 'bound_hvs'"),  # the list type is checked first
    (hd.bsc_bundle, (["x"], -8), OverflowError, ""),  # d is extracted before the items
    (hd.bsc_permute, (b"a", 2**63), OverflowError, ""),
    (hd.fhrr_permute, (b"a", "1"), TypeError, "argument 'shift': "),
    (hd.sparse_bind, ((1,), [1]), TypeError, "argument 'a': 'tuple' object cannot be converted to 'PyList'"),
    (hd.sparse_unbind, ([70000], (1,)), TypeError, "argument 'key'"),  # both types before any element
    (hd.sparse_bind, ([70000], [1]), OverflowError, "out of range integral type conversion attempted"),
    (hd.sparse_similarity, ([-1], []), OverflowError, ""),
    (hd.sparse_permute, ([1.0], 1), TypeError, "'float' object cannot be interpreted as an integer"),
    (hd.sparse_bundle, ([(1, 2)],), TypeError, "'tuple' object cannot be converted to 'PyList'"),
    (hd.sparse_bundle, ([[1], "x"],), TypeError, "'str' object cannot be converted to 'PyList'"),
    (hd.bsc_bind, (b"a",), TypeError, r"bsc_bind\(\) missing 1 required positional argument: 'b'"),
    (hd.sparse_permute, ([1], 1, 2), TypeError, r"sparse_permute\(\) takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("fn,args,exc,message", ERRORS, ids=[f"{e[0].__name__}-{i}" for i, e in enumerate(ERRORS)])
def test_errors(fn, args, exc, message):
    with pytest.raises(exc) as info:
        fn(*args)
    assert type(info.value) is exc
    if exc is ValueError:
        assert info.value.args == (message,)
    else:
        assert re.match(message, str(info.value)), str(info.value)
    if exc is OverflowError:
        assert "argument '" not in str(info.value)


@pytest.mark.parametrize("d", [2**64 - 8, 2**62])
def test_bundle_of_unallocatable_dimension_is_a_memory_error(d):
    with pytest.raises(MemoryError) as info:
        hd.bsc_bundle([], d)
    assert str(info.value) == f"cannot allocate {d // 8} bytes for a bundle of dimension {d}"


# ---------------------------------------------------- the interpreter lock

def test_long_calls_release_the_interpreter_lock():
    rng = np.random.default_rng(2)
    packed = [rng.integers(0, 256, 200_000, dtype=np.uint8).tobytes() for _ in range(60)]
    phases = [rng.integers(0, 256, 10000, dtype=np.uint8).tobytes() for _ in range(200)]
    assert other_thread_progress(lambda: hd.bsc_bundle(packed, 8 * 200_000)) > 0
    assert other_thread_progress(lambda: hd.fhrr_bundle(phases)) > 0
    emb = rng.standard_normal(384).astype(np.float32)
    assert other_thread_progress(lambda: [hd.project(emb) for _ in range(20)]) > 0


def test_short_kernels_keep_the_interpreter_lock():
    # The probe's control: a call of comparable length that keeps the lock.
    big = bytes(range(256)) * 20_000
    assert other_thread_progress(lambda: hd.fhrr_similarity(big, big), attempts=3) == 0
