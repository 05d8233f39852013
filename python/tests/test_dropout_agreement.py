"""A fit weighted for dropout from a DataFrame gives the program's tables and weights.

Each case of the dropout fixtures runs through the clustfit program (JSON output and
--weights-out) and through clustfit.fit with the dropout keywords on the same file read with
pandas: every table must be identical, result.ip_weights the program's weight column, and the
weights and the dropout model's estimates must match the fixture's independent reference values.
"""

import json
import math
import subprocess

import numpy as np
import pandas as pd
import pytest

import clustfit
from conftest import FIXTURES, PROGRAM, read_csv
from test_program_agreement import assert_same_tables

DROPOUT = FIXTURES / "dropout"
CASES = json.loads((DROPOUT / "cases.json").read_text())


def keywords(case):
    kw = dict(
        dist=case["dist"],
        link=case["link"],
        subject=case["subject"],
        within=case["within"],
        corr=case["corr"],
        converge=1e-10,
        max_iter=200,
        dropout_model=" + ".join(case["miss_model"]) or "1",
        dropout_prev=case["miss_prev_y"],
        dropout_weights=case["miss_weighting"],
    )
    if case["event_level"] is not None:
        kw["event"] = case["event_level"]
    if case["weight_limit"] is not None:
        kw["weight_limit"] = case["weight_limit"]
    return kw


def program_args(case, kw, weights_out):
    option_of = {"max_iter": "--max-iter"}
    args = [str(PROGRAM), "fit", case["data"], "--model", formula(case), "--format", "json"]
    for keyword, value in kw.items():
        args += [option_of.get(keyword, "--" + keyword.replace("_", "-")), str(value)]
    return args + ["--weights-out", str(weights_out)]


def formula(case):
    return case["response"] + " ~ " + " + ".join(case["effects"])


@pytest.mark.parametrize("case", CASES, ids=[case["id"] for case in CASES])
def test_dropout_fit_agrees_with_program(case, tmp_path):
    kw = keywords(case)
    weights_out = tmp_path / "weights.csv"
    run = subprocess.run(
        program_args(case, kw, weights_out), cwd=DROPOUT, capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr
    program = json.loads(run.stdout)

    data = read_csv(DROPOUT / case["data"])
    result = clustfit.fit(data, formula(case), **kw)
    assert_same_tables(program, result)
    assert "GEEModPEst" not in result.tables  # the weighted fit forms no model-based covariance

    written = read_csv(weights_out)["ip_weight"]
    assert result.ip_weights.shape == (len(data),)
    np.testing.assert_array_equal(result.ip_weights, written.to_numpy(dtype=np.float64))
    expected = case["expected"]["ip_weight_sum"]
    assert math.isclose(np.nansum(result.ip_weights), expected, rel_tol=1e-6)
    # The dropout model's estimates against the fixture's reference values.
    reference = case["expected"]["miss_parameters"]
    assert list(result.dropout_params.index) == [row["effect"] for row in reference]
    for row in reference:
        got = result.dropout_params.loc[row["effect"], "Estimate"]
        assert abs(got - row["estimate"]) <= 1e-6 * max(abs(row["estimate"]), row["se"])


def test_unweighted_fit_has_no_weights(epil):
    result = clustfit.fit(epil, "y ~ trt", dist="poisson", subject="subject", corr="exch")
    assert result.ip_weights is None


def test_dropout_keyword_errors_name_the_keyword():
    data = pd.DataFrame(
        {"id": [1, 1, 2, 2], "visit": [1, 2, 1, 2], "y": [0.5, np.nan, 1.5, 2.0], "x": [1, 2, 3, 4]}
    )
    with pytest.raises(ValueError, match="weight_limit"):
        clustfit.fit(
            data, "y ~ x", subject="id", within="visit", dropout_model="x", weight_limit=0
        )
