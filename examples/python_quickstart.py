#!/usr/bin/env python3
"""clustfit from Python, beside statsmodels' GEE on the same data.

The epilepsy counts (examples/epil.csv): four two-week seizure counts per subject, a treatment
and a baseline count. Both fit a Poisson GEE with an exchangeable working correlation within
subject and print their summaries. clustfit codes a class variable with its last level as the
reference; the statsmodels formula names the same reference so the estimates line up.

Run from the repository after building (`cmake --build build`):
    PYTHONPATH=build/python /usr/bin/python3 examples/python_quickstart.py
statsmodels is optional (Debian: python3-statsmodels); without it only clustfit runs.
"""

import pathlib

import pandas as pd

import clustfit

DATA = pathlib.Path(__file__).resolve().parent / "epil.csv"


def main():
    epil = pd.read_csv(DATA)

    result = clustfit.fit(
        epil, "y ~ trt + base + age", dist="poisson", subject="subject", within="period", corr="exch"
    )
    print("=== clustfit ===")
    print(result.summary())
    print(result.params[["estimate", "se", "p"]])
    print()

    try:
        import statsmodels.api as sm
    except ImportError:
        print("statsmodels is not installed; skipping its fit")
        return
    model = sm.GEE.from_formula(
        "y ~ C(trt, Treatment(reference='progabide')) + base + age",
        groups="subject",
        time=epil["period"] - 1,
        data=epil,
        family=sm.families.Poisson(),
        cov_struct=sm.cov_struct.Exchangeable(),
    )
    fitted = model.fit()
    print("=== statsmodels GEE ===")
    print(fitted.summary())
    print()
    print("exchangeable correlation: clustfit %.6f, statsmodels %.6f" % (
        result.working_correlation.iloc[0, 1], fitted.cov_struct.dep_params))


if __name__ == "__main__":
    main()
