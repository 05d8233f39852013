#!/usr/bin/env python3
"""The statsmodels fits the multinomial benchmark compares clustfit with, on one CSV file of
bench/gen_ordinal.py (columns id, t, x, g, y): OrdinalGEE with the global odds ratio (the
cumulative logit with one log odds ratio, as clustfit --logor exch) and NominalGEE under
independence (generalized logits, as clustfit --link glogit --corr ind). Prints one line per fit:
"NAME wall_seconds cpu_seconds peak_rss_kb" and the estimates, for the script that calls it.

Usage: /usr/bin/python3 bench/multinomial_peers.py FILE.csv [--fits ordinal,nominal]
"""

import argparse
import resource
import time
import warnings

import numpy as np
import pandas as pd
import statsmodels.api as sm


def design(frame):
    return pd.DataFrame({"x": frame["x"], "ga": (frame["g"] == "a").astype(float)})


def fit_ordinal(frame):
    model = sm.OrdinalGEE(frame["y"],
                          design(frame),
                          frame["id"],
                          cov_struct=sm.cov_struct.GlobalOddsRatio("ordinal"))
    return model.fit(maxiter=50)


def fit_nominal(frame):
    model = sm.NominalGEE(frame["y"],
                          sm.add_constant(design(frame)),
                          frame["id"],
                          cov_struct=sm.cov_struct.Independence())
    return model.fit(maxiter=50)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--fits", default="ordinal,nominal")
    args = parser.parse_args()
    frame = pd.read_csv(args.file)
    for name in args.fits.split(","):
        function = {"ordinal": fit_ordinal, "nominal": fit_nominal}[name]
        wall, cpu = time.perf_counter(), time.process_time()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = function(frame)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(f"{name} {wall:.3f} {cpu:.3f} {peak}")
        print("  estimates " + " ".join(f"{v:.6g}" for v in np.asarray(result.params)))


if __name__ == "__main__":
    main()
