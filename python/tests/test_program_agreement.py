"""Every reference case fitted from a DataFrame gives the program's numbers bit for bit.

Each case of the fixtures' cases.json runs twice: through the clustfit program on the CSV file
(JSON output, as the reference-result test runs it) and through clustfit.fit on the same file
read with pandas. Every table, message and per-observation statistic must be identical; the
estimates must also match the independent reference values of the case.
"""

import json
import math
import pathlib
import subprocess
import warnings

import numpy as np
import pandas as pd
import pytest

import clustfit
from conftest import FIXTURES, PROGRAM, read_csv

CASES = json.loads((FIXTURES / "cases.json").read_text())

# The reference results were made at this precision.
CONVERGE = 1e-10
MAX_ITER = 200
ESTIMATE_TOLERANCE = 1e-6  # x max(|expected|, its standard error)


def given(case, key):
    return case.get(key) is not None


def expects(case, key):
    return case["expected"].get(key) is not None


def formula(case):
    if given(case, "response"):
        left = str(case["response"])
    else:
        left = f"{case['events']}/{case['trials']}"
    terms = [effect.replace("*", ":") for effect in case["effects"]]
    model = left + " ~ " + " + ".join(terms)
    return model if case["intercept"] else model + " - 1"


def keywords(case):
    """clustfit.fit's keywords for `case`, and the program's matching options."""
    kw = dict(dist=case["dist"], link=case["link"], converge=CONVERGE, max_iter=MAX_ITER)
    kw["obstats"] = True
    if case["class"]:
        kw["classes"] = [str(name) for name in case["class"]]
    for key, keyword in [
        ("subject", "subject"),
        ("within", "within"),
        ("weight", "weights"),
        ("freq", "freq"),
        ("offset", "offset"),
        ("event_level", "event"),
    ]:
        if given(case, key):
            kw[keyword] = str(case[key])
    if given(case, "corr"):
        kw["corr"] = np.array(case["fixed_matrix"]) if case["corr"] == "fixed" else case["corr"]
    kw["score_tests"] = expects(case, "score_tests")
    return kw


def program_args(case, kw, scratch):
    args = [str(PROGRAM), "fit", case["data"], "--model", formula(case), "--format", "json"]
    option_of = {"weights": "--weight", "max_iter": "--max-iter", "classes": "--class"}
    for keyword, value in kw.items():
        if keyword in ("score_tests", "obstats"):
            if keyword == "score_tests" and value:
                args.append("--score-tests")
            continue
        if keyword == "corr" and not isinstance(value, str):
            path = scratch / "fixed.csv"
            path.write_text("".join(",".join(repr(float(v)) for v in row) + "\n" for row in value))
            value = "fixed:" + str(path)
        elif isinstance(value, list):
            value = ",".join(value)
        args += [option_of.get(keyword, "--" + keyword), str(value)]
    args += ["--obstats", str(scratch / "obstats.csv")]
    return args


def cell(value):
    """A table cell in one form for both sides: None for missing, float for numbers."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        return float(value)
    return value


def assert_same_tables(program, result):
    assert [t["name"] for t in program["tables"]] == list(result.tables)
    for table in program["tables"]:
        frame = result.tables[table["name"]]
        assert frame.attrs["title"] == table["title"]
        assert frame.attrs["footnotes"] == table["footnotes"]
        assert frame.attrs["labels"] == {c["name"]: c["label"] for c in table["columns"]}
        assert list(frame.columns) == [c["name"] for c in table["columns"]]
        assert len(frame) == len(table["rows"]), table["name"]
        for i, row in enumerate(table["rows"]):
            if table["name"] == "ModelInfo" and row["Description"] == "Data Set":
                continue  # the program names the file, the package the DataFrame
            for name, value in row.items():
                got = cell(frame[name].iloc[i])
                # Exact: numbers travel in shortest round-trip form on both sides.
                assert got == cell(value), (table["name"], i, name, got, value)


def assert_same_estimates(program, result):
    tables = {t["name"]: t for t in program["tables"]}
    primary = tables.get("GEEEmpPEst") or tables["GEEModPEst"]
    model = tables["GEEModPEst"]
    rows = primary["rows"]
    np.testing.assert_array_equal(result.params["estimate"], [r["Estimate"] for r in rows])
    np.testing.assert_array_equal(result.params["se"], [r["StdErr"] for r in rows])
    np.testing.assert_array_equal(result.params["se_model"], [r["StdErr"] for r in model["rows"]])
    # The covariances are the engine's own; their diagonals must give the printed errors.
    for cov, column in [(result.cov, "se"), (result.cov_model, "se_model")]:
        np.testing.assert_allclose(
            np.sqrt(np.diag(cov.to_numpy())), result.params[column], rtol=1e-12, atol=0
        )
        np.testing.assert_array_equal(cov.to_numpy(), cov.to_numpy().T)


def level_text(value):
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def assert_near_reference(case, result):
    expected_all = case["expected"]
    parameters = expected_all.get("parameters") or expected_all["glm"]["parameters"]
    for expected in parameters:
        label = expected["effect"].replace("*", ":")
        levels = [level_text(v) for v in expected["levels"]]
        if levels:
            label += "[" + ",".join(levels) + "]"
        got = result.params.loc[label]
        se = max([v for k, v in expected.items() if k.startswith("se_") and v is not None] + [0.0])
        tolerance = ESTIMATE_TOLERANCE * max(abs(expected["estimate"]), se)
        assert abs(got["estimate"] - expected["estimate"]) <= tolerance, label


def assert_same_obstats(path, frame, result):
    program = pd.read_csv(path, keep_default_na=False, na_values=[""], float_precision="round_trip")
    stats = result.obstats()
    assert list(stats.index) == list(frame.index)
    for name in stats.columns:
        np.testing.assert_array_equal(stats[name].to_numpy(), program[name].to_numpy(), err_msg=name)


@pytest.mark.parametrize("case", CASES, ids=[case["id"] for case in CASES])
def test_fit_agrees_with_program(case, tmp_path):
    kw = keywords(case)
    run = subprocess.run(
        program_args(case, kw, tmp_path), cwd=FIXTURES, capture_output=True, text=True, check=False
    )
    program = json.loads(run.stdout)
    frame = read_csv(FIXTURES / case["data"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = clustfit.fit(frame, formula(case), **kw)

    assert result.status == program["status"] == run.returncode == 0
    assert result.worst_severity == program["worstSeverity"]
    assert [tuple(m.values()) for m in program["messages"]] == [tuple(m) for m in result.messages]
    # The engine's warnings reach Python's warnings, once each.
    program_warnings = [m["text"] for m in program["messages"] if m["severity"] == 2]
    assert [str(w.message) for w in caught if w.category is clustfit.FitWarning] == program_warnings
    assert_same_tables(program, result)
    assert_same_estimates(program, result)
    assert_near_reference(case, result)
    assert_same_obstats(tmp_path / "obstats.csv", frame, result)


# The small-sample corrected sandwiches: the reference cases' data and models with the
# Mancl-DeRouen and Kauermann-Carroll corrections, whose data files sit in the fixtures folder.
SMALL_SAMPLE = [
    dict(case, data=pathlib.Path(case["data"]).name)
    for case in json.loads((FIXTURES / "smallsample" / "cases.json").read_text())
]
SE_KEY = {"md": "se_md", "kc": "se_kc"}


@pytest.mark.parametrize("sandwich", ["md", "kc"])
@pytest.mark.parametrize("case", SMALL_SAMPLE, ids=[case["id"] for case in SMALL_SAMPLE])
def test_corrected_sandwich_agrees_with_program(case, sandwich, tmp_path):
    kw = dict(keywords(case), sandwich=sandwich)
    run = subprocess.run(
        program_args(case, kw, tmp_path), cwd=FIXTURES, capture_output=True, text=True, check=False
    )
    program = json.loads(run.stdout)
    frame = read_csv(FIXTURES / case["data"])
    result = clustfit.fit(frame, formula(case), **kw)

    assert result.status == program["status"] == run.returncode == 0
    assert result.sandwich == sandwich
    assert_same_tables(program, result)
    assert_same_estimates(program, result)
    assert_same_obstats(tmp_path / "obstats.csv", frame, result)
    for expected in case["expected"]["parameters"]:
        if expected.get("aliased"):
            continue
        label = expected["effect"].replace("*", ":")
        levels = [level_text(v) for v in expected["levels"]]
        if levels:
            label += "[" + ",".join(levels) + "]"
        se = result.params.loc[label, "se"]
        assert abs(se - expected[SE_KEY[sandwich]]) <= 1e-5 * expected[SE_KEY[sandwich]], label
