"""Building an embedder, and its first pass, where memory runs out.

A fresh interpreter caps its address space above what it uses and then
builds the real model's embedder and encodes one text, so that the cap is met
somewhere in loading (the workers' start, the tokenizer read on a worker, the
weights copied over the pool) or in the pass. Every attempt must give the
vector or raise MemoryError (or report the system's refusal of a thread or of
the weights' mapping, as loading does for those), and the interpreter must
go on: with the cap lifted, the same process builds the embedder again and
gets the same vector, with no worker left behind by the failed attempt.
"""
import errno
import json
import os
import subprocess
import sys

import pytest

from ..support import subprocess_env
from .support import FAKE_COMMIT, REAL_ID, real_model_home

CHILD_LIMIT = 120  # seconds; far more than a load and a pass take
AT_ONCE = 8

SCRIPT = r'''
import json, os, resource, signal, sys, time
signal.alarm(int(sys.argv[3]))  # a hang ends the child with SIGALRM
from oxa_mcp_native import embed

model_id, revision = sys.argv[1], sys.argv[2]
stacks, kib = int(sys.argv[4]), int(sys.argv[5])
TEXT = "A man is eating food while a fox jumps over the lazy dog. " * 8


def attempt():
    try:
        e = embed.Embedder(model_id, revision)
        return e.encode(TEXT)
    except MemoryError:
        return "MemoryError"
    except RuntimeError as ex:
        return str(ex)


def embed_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(n for n in names if n.startswith("embed-"))


def settled_embed_threads():
    # A joined thread can stay listed for a moment: the kernel wakes the
    # joiner before it reaps the task.
    deadline = time.monotonic() + 5
    while (names := embed_threads()) and time.monotonic() < deadline:
        time.sleep(0.01)
    return names


with open("/proc/self/status") as f:
    used = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
stack = stack if 0 < stack < (64 << 20) else 8 << 20
room = stacks * (stack + 4096) + (kib << 10)  # a thread's stack has a guard page below it
resource.setrlimit(resource.RLIMIT_AS, (used + room, resource.RLIM_INFINITY))
first = attempt()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
left = settled_embed_threads()
print(json.dumps({"first": first, "left": left, "again": attempt()}))
'''

# What loading reports when the system refuses a thread or the weights'
# mapping: the errors a load gives for those anyway.
REFUSALS = (os.strerror(errno.EAGAIN), os.strerror(errno.ENOMEM))


@pytest.fixture(scope="module")
def hf_home(tmp_path_factory):
    return real_model_home(tmp_path_factory, "hf_limits")[0]


def start_child(home, stacks, kib):
    env = subprocess_env(HF_HOME=str(home), HF_ENDPOINT="http://127.0.0.1:9", OXA_MCP_EMBED_OFFLINE="1")
    for name in ("OXA_MCP_EMBED_MODEL_ID", "OXA_MCP_EMBED_REVISION", "OXA_MCP_EMBED_TEXT_PREFIX"):
        env.pop(name, None)
    return subprocess.Popen(
        [sys.executable, "-c", SCRIPT, REAL_ID, FAKE_COMMIT, str(CHILD_LIMIT), str(stacks), str(kib)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(child):
    try:
        stdout, stderr = child.communicate(timeout=CHILD_LIMIT + 30)
    except subprocess.TimeoutExpired:
        child.kill()
        stdout, stderr = child.communicate()
    return child.returncode, stdout, stderr


def check_caps(home, stacks, kibs, at_once):
    """Runs a child per cap, `at_once` at a time, and checks every outcome."""
    outs = {}
    for at in range(0, len(kibs), at_once):
        children = [(kib, start_child(home, stacks, kib)) for kib in kibs[at:at + at_once]]
        for kib, child in children:
            outs[kib] = finish(child)
    ends = {kib: (rc, stderr[-2000:]) for kib, (rc, _, stderr) in outs.items() if rc != 0}
    assert not ends, f"children that did not exit normally (cap -> exit status, stderr): {ends}"
    outs = {kib: json.loads(stdout) for kib, (_, stdout, _) in outs.items()}
    print({kib: out["first"][-60:] if isinstance(out["first"], str) else "vector" for kib, out in outs.items()})
    reference = next(iter(outs.values()))["again"]
    assert isinstance(reference, list) and len(reference) == 384, reference
    for kib, out in outs.items():
        assert out["again"] == reference, kib
        assert out["left"] == [], (kib, out["left"])
        first = out["first"]
        if isinstance(first, list):
            assert first == reference, kib
        else:
            assert first == "MemoryError" or first.endswith(REFUSALS), (kib, first)


def test_building_and_a_first_pass_under_an_address_space_cap_never_end_the_process(hf_home):
    """Caps from 64 to 256 MiB above use, in steps of 8 MiB."""
    check_caps(hf_home, 0, [mib << 10 for mib in range(64, 257, 8)], AT_ONCE)


def test_room_for_the_workers_stacks_and_little_more_never_ends_the_process(hf_home):
    """Room for the four workers' stacks and a few KiB more, in steps: the
    workers start, and what they then need must not end the process where it
    cannot be had (the C library ends it when a thread cannot allocate a
    run-time loaded library's thread-local variables at their first use).
    One child at a time: the workers race one another for the last few KiB,
    and children run side by side were seen to hide that race."""
    check_caps(hf_home, 4, list(range(0, 257, 8)), 1)
