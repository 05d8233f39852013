#!/usr/bin/python3
"""clustfit.dask.fit on a LocalCluster against the program on the whole file, same request.

    bench/dask_fit_bench.py FILE [--partitions 8] [--workers 2] [--program build/bin/clustfit]

FILE is a gen.py file sorted by id (pois_exch_5m, say). It is cut at cluster boundaries into
--partitions CSV files in a scratch folder, read back with dask.dataframe.read_csv (one partition
per file: whole clusters, no shuffle), and fitted with "y ~ x1 + ... + x8 + C(g)", Poisson,
exchangeable, subject id, one engine thread per partition. The program fits the whole file
with --threads 1. Prints both wall times (the distributed one split into the partitions' intake
and the passes), the passes run, the bytes broadcast and returned per pass, and the largest
relative difference of estimates and both standard errors. Run with PYTHONPATH and
CLUSTFIT_PLUGIN_DIR pointing into the build (as the tests do).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

MODEL = "y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + C(g)"


def split_by_cluster(path, count, folder):
    """`count` CSV files of about equal rows, each ending at a cluster boundary."""
    with open(path, "rb") as source:
        header = source.readline()
        lines = source.readlines()
    ids = [line.split(b",", 1)[0] for line in lines]
    bounds = [0]
    for i in range(1, count):
        at = len(lines) * i // count
        while at < len(lines) and ids[at] == ids[at - 1]:
            at += 1
        bounds.append(at)
    bounds.append(len(lines))
    paths = []
    for i in range(count):
        name = os.path.join(folder, f"part-{i:03d}.csv")
        with open(name, "wb") as out:
            out.write(header)
            out.writelines(lines[bounds[i] : bounds[i + 1]])
        paths.append(name)
    return paths


def program_fit(program, path):
    start = time.perf_counter()
    done = subprocess.run(
        [program, "fit", path, "--model", MODEL, "--dist", "poisson", "--subject", "id",
         "--corr", "exch", "--threads", "1", "--format", "json"],
        check=True, capture_output=True, text=True,
    )
    seconds = time.perf_counter() - start
    tables = {table["name"]: table for table in json.loads(done.stdout)["tables"]}
    return seconds, tables


def column(table, name):
    return np.array([np.nan if row[name] is None else float(row[name]) for row in table["rows"]])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--program", default="build/bin/clustfit")
    options = parser.parse_args()

    import dask.dataframe as dd
    import distributed

    from clustfit import dask as cfdask

    with tempfile.TemporaryDirectory() as folder:
        paths = split_by_cluster(options.file, options.partitions, folder)
        cluster = distributed.LocalCluster(
            n_workers=options.workers, threads_per_worker=1, processes=True,
            host="127.0.0.1", dashboard_address=None,
        )
        with distributed.Client(cluster) as client:
            ddf = dd.read_csv(paths, blocksize=None)
            start = time.perf_counter()
            result = cfdask.fit(ddf, MODEL, subject="id", dist="poisson", corr="exch",
                                client=client)
            distributed_seconds = time.perf_counter() - start
        cluster.close()
    program_seconds, tables = program_fit(options.program, options.file)
    traffic = result.traffic
    print(f"distributed fit: {distributed_seconds:.1f} s wall, {options.partitions} partitions on "
          f"{options.workers} workers; {traffic['passes']} passes")
    if "seconds_load" in traffic:
        print(f"  load (read CSV and intake, all partitions): {traffic['seconds_load']:.1f} s; "
              f"passes: {traffic['seconds_passes']:.1f} s")
    print(f"  per pass: {traffic['bytes_sent'] / traffic['passes']:.0f} bytes broadcast, "
          f"{traffic['bytes_returned'] / traffic['passes']:.0f} bytes returned "
          f"(all partitions together)")
    print(f"program, whole file, 1 thread: {program_seconds:.1f} s wall")
    worst = 0.0
    for name, key in [("GEEEmpPEst", "Estimate"), ("GEEEmpPEst", "StdErr"),
                      ("GEEModPEst", "StdErr")]:
        want = column(tables[name], key)
        got = result.params["estimate" if key == "Estimate" else
                            ("se" if name == "GEEEmpPEst" else "se_model")].to_numpy()
        scale = np.where(want != 0, np.abs(want), 1.0)
        worst = max(worst, float(np.max(np.abs(got - want) / scale)))
    print(f"largest relative difference of estimates and standard errors: {worst:.2e}")
    return 0 if worst <= 1e-10 else 1


if __name__ == "__main__":
    sys.exit(main())
