#!/usr/bin/python3
"""User CPU time per input of formula fuzzer builds (fuzz/, address and undefined-behaviour
sanitizers) on long formulas of the shapes a fuzzer's corpus drifts towards: long crossings and
interactions, sums that repeat a term many times. Each build runs each input N times in one
process; the time of a run on an empty input is subtracted.

usage: formula_fuzz_bench.py FUZZER [FUZZER ...]   (e.g. a previous build's, then build/fuzz's)
"""
import os
import resource
import subprocess
import sys
import tempfile

SHAPES = [
    # (name, formula, runs)
    ("9-way crossing", "y ~ a*b*c*d*e*f*g*h*i", 20),
    ("200 9-way crossings", "y ~ " + " + ".join(["(a*b*c*d*e*f*g*h*i)"] * 200), 3),
    ("crossing + 1900 repeats", "y ~ a*b*c*d*e*f*g*h*i" + " + a" * 1900, 3),
    ("800-variable interaction", "y ~ " + ":".join(f"v{i}" for i in range(800)), 5),
    ("a*a*...*a, 300 factors", "y ~ " + "*".join(["a"] * 300), 3),
    ("(b+c):(b+c):..., 150 factors", "y ~ " + ":".join(["(b+c)"] * 150), 3),
]
ENV = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=16:malloc_context_size=5")


def user_seconds(fuzzer, path, runs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
    subprocess.run([fuzzer, f"-runs={runs}", path], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=ENV, check=False)
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before


def main():
    fuzzers = sys.argv[1:]
    if not fuzzers:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as folder:
        empty = os.path.join(folder, "empty")
        open(empty, "w").close()
        startup = {f: min(user_seconds(f, empty, 1) for _ in range(3)) for f in fuzzers}
        print("| input | " + " | ".join(f"ms, {f}" for f in fuzzers) + " |")
        print("|---|" + "---|" * len(fuzzers))
        for name, formula, runs in SHAPES:
            path = os.path.join(folder, "input")
            with open(path, "w") as out:
                out.write(formula)
            cells = []
            for f in fuzzers:
                seconds = min(user_seconds(f, path, runs) for _ in range(2)) - startup[f]
                cells.append(f"{1000 * seconds / runs:.1f}")
            print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
