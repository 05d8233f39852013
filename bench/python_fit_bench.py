#!/usr/bin/env python3
"""clustfit.fit on a DataFrame against statsmodels' GEE in the same process, and against the
clustfit program on the CSV file.

The data: a pois_exch scenario of ../shared/bench/gen.py (columns id, t, x1..x8, g, y; clusters
of 5 sorted by id), model y ~ x1 + ... + x8 + C(g), Poisson, log link, exchangeable working
correlation within id. clustfit runs on every row at 1 and 2 threads; statsmodels (single
threaded, and minutes on a million rows) runs on the first --statsmodels-rows rows (whole
clusters), where clustfit is timed too, so the ratio compares equal work. Times are wall
seconds, medians of --repeat runs (statsmodels: one run); the process CPU seconds are printed
beside them because a shared machine stretches wall times.

Usage (from the repository, after `cmake --build build`):
    PYTHONPATH=build/python /usr/bin/python3 bench/python_fit_bench.py DATA.csv \
        [--statsmodels-rows 200000] [--repeat 3] [--program build/bin/clustfit]
"""

import argparse
import resource
import statistics
import subprocess
import time
import warnings

import numpy as np
import pandas as pd

import clustfit

FORMULA = "y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)"


def cpu_seconds():
    """CPU seconds of this process and of its finished children (the program runs)."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + children.ru_utime + children.ru_stime


def timed(function, repeat):
    walls, cpus, result = [], [], None
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), cpu_seconds()
        result = function()
        walls.append(time.perf_counter() - wall)
        cpus.append(cpu_seconds() - cpu)
    return statistics.median(walls), statistics.median(cpus), result


def fit_clustfit(frame, threads):
    return clustfit.fit(frame, FORMULA, dist="poisson", subject="id", corr="exch", threads=threads)


def fit_statsmodels(frame):
    import statsmodels.api as sm

    model = sm.GEE.from_formula(
        FORMULA,
        groups="id",
        data=frame,
        family=sm.families.Poisson(),
        cov_struct=sm.cov_struct.Exchangeable(),
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # The same stopping rule as ../shared/bench/fit_statsmodels.py: about 1e-6 relative.
        return model.fit(maxiter=100, ctol=1e-8 * len(frame))


def run_program(program, data, threads):
    subprocess.run(
        [program, "fit", data, "--model", FORMULA, "--dist", "poisson", "--subject", "id",
         "--corr", "exch", "--threads", str(threads), "--format", "json", "--output", "/dev/null"],
        check=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data")
    parser.add_argument("--statsmodels-rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--program", default="build/bin/clustfit")
    args = parser.parse_args()

    frame = pd.read_csv(args.data)
    rows = len(frame)
    print(f"data: {args.data}, {rows} rows")
    for threads in (1, 2):
        wall, cpu, result = timed(lambda: fit_clustfit(frame, threads), args.repeat)
        print(f"clustfit.fit    {rows:>9} rows  threads {threads}: {wall:8.3f} s wall "
              f"{cpu:8.3f} s cpu  ({result.iterations} iterations)")
        if args.program:
            wall, cpu, _ = timed(lambda: run_program(args.program, args.data, threads), args.repeat)
            print(f"clustfit program {rows:>8} rows  threads {threads}: {wall:8.3f} s wall "
                  f"{cpu:8.3f} s cpu  (CSV file, reading included)")

    if args.statsmodels_rows <= 0:
        return
    subset = frame.iloc[: min(args.statsmodels_rows, rows)]
    n = len(subset)
    ours, ours_cpu, result = timed(lambda: fit_clustfit(subset, 1), args.repeat)
    theirs, theirs_cpu, peer = timed(lambda: fit_statsmodels(subset), 1)
    print(f"clustfit.fit    {n:>9} rows  threads 1: {ours:8.3f} s wall {ours_cpu:8.3f} s cpu")
    print(f"statsmodels GEE {n:>9} rows  threads 1: {theirs:8.3f} s wall {theirs_cpu:8.3f} s cpu")
    print(f"ratio statsmodels / clustfit at {n} rows: {theirs / ours:.1f} (wall), "
          f"{theirs_cpu / ours_cpu:.1f} (cpu)")
    # The same model: the slopes agree to the peer's convergence (the class effect g is coded
    # against another reference level, so its parameters differ by design).
    slopes = [f"x{k}" for k in range(1, 9)]
    difference = max(
        abs(result.params.loc[name, "estimate"] - peer.params[name]) / result.params.loc[name, "se"]
        for name in slopes
    )
    print(f"largest difference of the x1..x8 estimates: {difference:.2e} standard errors")


if __name__ == "__main__":
    main()
