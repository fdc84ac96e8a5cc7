#!/usr/bin/env python3
"""Runs the named benchmarks (all by default) and prints, for each, our time,
the reference's time measured in the same run and their ratio ref/ours: the
reference's time over ours, above 1 when ours is faster.

    python bench/run.py [--list] [name-substring ...]

Each bench/bench_*.py module defines `benchmarks()`, a generator of
harness.Result rows. Run after scripts/build (the module is imported from
<build>/python and native programs are taken from <build>/bench; <build> is
$OXA_BUILD_DIR, else build/), with the references of
`scripts/bootstrap run test bench` installed.
"""
import argparse
import importlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402

sys.path.insert(0, str(harness.build_dir() / "python"))
sys.path.insert(0, str(harness.ROOT / "hostpkg"))


def modules():
    for path in sorted(HERE.glob("bench_*.py")):
        yield path.stem[len("bench_"):], importlib.import_module(path.stem)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("names", nargs="*", help="run only benchmarks whose group or name contains one of these")
    ap.add_argument("--list", action="store_true", help="list the benchmark groups")
    args = ap.parse_args()
    if args.list:
        for group, _ in modules():
            print(group)
        return
    build = harness.build_dir()
    if not any((build / "python").glob("oxa_mcp_native.*.so")):
        sys.exit(f"bench: no build of the module in {build}/python: run scripts/build first")
    print(f"{'benchmark':44} {'ours':>12} {'reference':>26} {'ref/ours':>8}")
    for group, mod in modules():
        try:
            for res in mod.benchmarks(args.names):
                ref = f"{res.reference} {fmt(res.reference_s)}"
                print(f"{group + ': ' + res.name:44} {fmt(res.ours_s):>12} {ref:>26} {res.ratio:7.2f}x", flush=True)
        except FileNotFoundError as e:
            # A native benchmark program the build lacks: an older build, or
            # one without SQLite's C library, which some of them measure against.
            if not e.filename or not Path(e.filename).is_relative_to(build):
                raise
            sys.exit(f"bench: {group}: {e.filename} is not built: run scripts/bootstrap bench, then scripts/build")


def fmt(s):
    if s >= 1:
        return f"{s:.3f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3f} ms"
    return f"{s * 1e6:.2f} us"


if __name__ == "__main__":
    main()
