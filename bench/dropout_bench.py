#!/usr/bin/env python3
"""A GEE fit weighted for dropout: the clustfit program against statsmodels' GEE given the same
weights as known weights, in the same run.

The data (written here, reproducibly): --subjects subjects with 4 visits each (id, visit, t,
x1, x2, y); y binary, logit P(y = 1) = -0.3 + 0.5 x1 + 0.3 x2 + 0.2 t with a subject-level
normal effect (so visits correlate); from visit 2 on a subject who was observed at the last
visit stays with probability logistic(2.0 + 0.5 x1 - 1.0 y_prev) and otherwise drops out (the
rest of its visits have an empty y). The program fits y ~ x1 + x2 + t, binary, exchangeable,
--dropout-model x1 --dropout-prev 1, with observation and with subject weights, on 1 and 2
threads (wall and CPU seconds and peak memory from /usr/bin/time, medians of --repeat runs;
the CPU seconds are the steadier figure on a shared machine).

statsmodels cannot estimate the dropout model: it gets the program's exported weights
(--weights-out) as known weights on the observed rows. It is single threaded and slow at this
size, so it runs on the first --statsmodels-subjects subjects, where the program is timed too
and the ratio compares equal work (reading the CSV file included for the program, the
DataFrame already in memory for statsmodels). The program's ratio runs do not write the weights
file (statsmodels' time has no such export); the runs that do are timed and reported beside it.

Usage (from the repository, after `cmake --build build`):
    /usr/bin/python3 bench/dropout_bench.py [--subjects 250000] [--statsmodels-subjects 50000]
        [--repeat 3] [--program build/bin/clustfit] [--work DIR]
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

FORMULA = "y ~ x1 + x2 + t"
VISITS = 4


def make_data(subjects, seed=20261215):
    random = np.random.default_rng(seed)
    ids = np.repeat(np.arange(1, subjects + 1), VISITS)
    visit = np.tile(np.arange(1, VISITS + 1), subjects)
    x1 = np.repeat(random.normal(size=subjects), VISITS)
    x2 = random.normal(size=subjects * VISITS)
    effect = np.repeat(random.normal(scale=0.8, size=subjects), VISITS)
    eta = -0.3 + 0.5 * x1 + 0.3 * x2 + 0.2 * visit + effect
    y = (random.random(subjects * VISITS) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    y = y.reshape(subjects, VISITS)
    stay_draw = random.random((subjects, VISITS))
    x1s = x1.reshape(subjects, VISITS)[:, 0]
    observed = np.ones((subjects, VISITS), dtype=bool)
    for k in range(1, VISITS):
        stay = 1.0 / (1.0 + np.exp(-(2.0 + 0.5 * x1s - 1.0 * y[:, k - 1])))
        observed[:, k] = observed[:, k - 1] & (stay_draw[:, k] < stay)
    y = np.where(observed, y, np.nan).reshape(-1)
    return pd.DataFrame({"id": ids, "visit": visit, "t": visit, "x1": x1, "x2": x2, "y": y})


def run_program(program, data, weighting, threads, weights_out, log):
    args = ["/usr/bin/time", "-v", "-o", log, program, "fit", data, "--model", FORMULA,
            "--dist", "binary", "--event", "1", "--subject", "id", "--within", "visit",
            "--corr", "exch", "--dropout-model", "x1", "--dropout-prev", "1",
            "--dropout-weights", weighting, "--threads", str(threads), "--format", "json",
            "--output", os.devnull] + (["--weights-out", weights_out] if weights_out else [])
    subprocess.run(args, check=True)
    wall = cpu = peak = 0.0
    with open(log) as text:
        for line in text:
            name, _, value = line.strip().partition(": ")
            if name == "Elapsed (wall clock) time (h:mm:ss or m:ss)":
                for part in value.split(":"):
                    wall = wall * 60 + float(part)
            elif name in ("User time (seconds)", "System time (seconds)"):
                cpu += float(value)
            elif name == "Maximum resident set size (kbytes)":
                peak = float(value) / 1024
    return wall, cpu, peak


def program_median(program, data, weighting, threads, work, repeat, export=True):
    """Median wall and CPU seconds of `repeat` runs, the largest peak memory (MB); with `export`
    the runs also write the weights file (--weights-out), whose path is returned."""
    walls, cpus, peaks = [], [], []
    weights_out = os.path.join(work, f"weights_{weighting}.csv") if export else None
    for r in range(repeat):
        log = os.path.join(work, f"time_{weighting}_{threads}_{int(export)}_{r}.txt")
        wall, cpu, peak = run_program(program, data, weighting, threads, weights_out, log)
        walls.append(wall)
        cpus.append(cpu)
        peaks.append(peak)
    return statistics.median(walls), statistics.median(cpus), max(peaks), weights_out


def fit_statsmodels(frame, weights):
    import statsmodels.api as sm

    observed = frame["y"].notna().to_numpy()
    rows = frame[observed]
    model = sm.GEE.from_formula(
        FORMULA,
        groups="id",
        data=rows,
        family=sm.families.Binomial(),
        cov_struct=sm.cov_struct.Exchangeable(),
        weights=weights[observed],
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.fit(maxiter=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subjects", type=int, default=250_000)
    parser.add_argument("--statsmodels-subjects", type=int, default=50_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--program", default="build/bin/clustfit")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="dropout_bench.")
    os.makedirs(work, exist_ok=True)

    frame = make_data(args.subjects)
    data = os.path.join(work, "dropout.csv")
    frame.to_csv(data, index=False, na_rep="")
    missed = int(frame["y"].isna().sum())
    print(f"data: {data}: {args.subjects} subjects, {len(frame)} rows, {missed} missed visits")
    for weighting in ("obs", "subject"):
        for threads in (1, 2):
            wall, cpu, peak, _ = program_median(args.program, data, weighting, threads, work,
                                                args.repeat)
            print(f"clustfit {weighting:>7} weights, {args.subjects} subjects, threads {threads}: "
                  f"{wall:7.2f} s wall, {cpu:7.2f} s cpu, peak {peak:6.0f} MB")

    if args.statsmodels_subjects <= 0:
        return
    subset = frame[frame["id"] <= args.statsmodels_subjects]
    subset_data = os.path.join(work, "dropout_subset.csv")
    subset.to_csv(subset_data, index=False, na_rep="")
    n = args.statsmodels_subjects
    for weighting in ("obs", "subject"):
        # The ratio compares the fits: statsmodels is timed on its fit alone, so the program is
        # timed without the weights export, which only hands statsmodels its weights; the runs
        # with the export are timed too and their ratio printed beside it.
        exported, exported_cpu, _, weights_out = program_median(
            args.program, subset_data, weighting, 1, work, args.repeat
        )
        ours, ours_cpu, _, _ = program_median(
            args.program, subset_data, weighting, 1, work, args.repeat, export=False
        )
        weights = pd.read_csv(weights_out, keep_default_na=False, na_values=[""])["ip_weight"]
        start, start_cpu = time.perf_counter(), time.process_time()
        peer = fit_statsmodels(subset, weights.to_numpy(dtype=float))
        theirs = time.perf_counter() - start
        theirs_cpu = time.process_time() - start_cpu
        print(f"{n} subjects, {weighting} weights: clustfit (1 thread, CSV read included) "
              f"{ours:.2f} s wall {ours_cpu:.2f} s cpu, statsmodels GEE with the weights "
              f"{theirs:.2f} s wall {theirs_cpu:.2f} s cpu: ratio {theirs / ours:.1f} (wall), "
              f"{theirs_cpu / ours_cpu:.1f} (cpu)")
        print(f"  clustfit with --weights-out as well: {exported:.2f} s wall {exported_cpu:.2f} s "
              f"cpu: ratio {theirs / exported:.1f} (wall), {theirs_cpu / exported_cpu:.1f} (cpu)")
        print(f"  statsmodels estimates: {np.array2string(peer.params.to_numpy(), precision=4)}")


if __name__ == "__main__":
    main()
