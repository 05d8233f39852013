"""Fits on several Python threads at once (the GIL is released while the engine runs) give
exactly the results each gives alone."""

import concurrent.futures

import numpy as np

import clustfit

REQUESTS = [
    ("y ~ trt + period + lbase", dict(dist="poisson", subject="subject", corr="exch")),
    ("y ~ trt + lage", dict(dist="poisson", subject="subject", corr="ar1", within="period")),
    ("y ~ trt * lbase", dict(dist="negbin", subject="subject", corr="ind")),
    ("y ~ base + age", dict(dist="normal", subject="subject", corr="unstr", within="period")),
]


def test_concurrent_fits_match_sequential_fits(epil):
    def run(request):
        formula, options = request
        return clustfit.fit(epil, formula, threads=2, **options)

    alone = [run(request) for request in REQUESTS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(run, REQUESTS * 3))
    for i, result in enumerate(together):
        expected = alone[i % len(REQUESTS)]
        np.testing.assert_array_equal(result.params["estimate"], expected.params["estimate"])
        np.testing.assert_array_equal(result.cov, expected.cov)
        assert result.summary() == expected.summary()
