"""Shared pieces of the benchmark runner: timing and the result row."""
import os
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def build_dir() -> Path:
    return Path(os.environ.get("OXA_BUILD_DIR", ROOT / "build"))


def best_of(fn, repeat=5, number=1):
    """Best wall time of `repeat` runs of `number` calls, per call."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


@dataclass
class Result:
    name: str
    ours_s: float
    reference: str
    reference_s: float

    @property
    def ratio(self):
        """How many times faster we are (> 1 means faster than the reference)."""
        return self.reference_s / self.ours_s if self.ours_s > 0 else float("inf")


def wanted(names, *mine):
    """Whether a run asked for `names` (every one when empty) covers a
    benchmark known by any of the texts `mine`: a name matches as a
    substring."""
    return not names or any(n in m for n in names for m in mine)
