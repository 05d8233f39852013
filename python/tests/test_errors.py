"""Bad requests raise ValueError naming the keyword or column; engine failures raise FitError
with the engine's messages; warnings go through the warnings module; and nothing that goes
wrong in a fit leaves the interpreter unusable."""

import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

import clustfit

MODEL = "y ~ trt + period"
OPTIONS = dict(dist="poisson", subject="subject")


@pytest.mark.parametrize(
    "formula, keywords, words",
    [
        ("y ~ trt + nope", {}, ["formula", "unknown variable 'nope'"]),
        ("y ~ (trt", {}, ["formula", "position"]),
        (MODEL, {"dist": "bogus"}, ["dist bogus", "unknown distribution"]),
        (MODEL, {"link": "bogus"}, ["link bogus"]),
        (MODEL, {"alpha": 2}, ["alpha 2"]),
        (MODEL, {"max_iter": 0}, ["max_iter 0"]),
        (MODEL, {"converge": -1}, ["converge -1"]),
        (MODEL, {"subject": "nope"}, ["subject", "'nope'"]),
        (MODEL, {"within": "nope"}, ["within", "'nope'"]),
        (MODEL, {"weights": "nope"}, ["weights", "'nope'"]),
        (MODEL, {"corr": "weird"}, ["corr weird"]),
        (MODEL, {"memory": "12Q"}, ["memory 12Q"]),
        (MODEL, {"threads": 0}, ["threads 0"]),
        (MODEL, {"init": [1, 2, 3, 4, 5, 6, 7, 8]}, ["init", "8 values"]),
        ("trt ~ period", {"dist": "normal"}, ["trt"]),
        ("y ~ trt", {"dist": "binary", "event": "zz"}, ["event zz", "not a level"]),
        (MODEL, {"sandwich": "bogus"}, ["sandwich bogus", "robust, md or kc"]),
        (MODEL, {"subject": None, "sandwich": "md"}, ["sandwich md", "needs subject"]),
    ],
)
def test_bad_request_raises_value_error(epil, formula, keywords, words):
    with pytest.raises(ValueError) as raised:
        clustfit.fit(epil, formula, **{**OPTIONS, **keywords})
    for word in words:
        assert word in str(raised.value)
    assert "--" not in str(raised.value)  # the keywords' names, not the program's options


@pytest.mark.parametrize(
    "data, words",
    [
        (lambda epil: epil.assign(y=np.where(epil.index == 3, np.inf, epil.y)), ["'y'", "infinite"]),
        (lambda epil: {"y": np.ones(3), "trt": np.ones(4)}, ["length"]),
    ],
    ids=["infinite", "ragged_dict"],
)
def test_bad_data_raises_value_error(epil, data, words):
    with pytest.raises(ValueError) as raised:
        clustfit.fit(data(epil), "y ~ trt")
    for word in words:
        assert word in str(raised.value)


def test_wrong_argument_types_raise_type_error(epil):
    with pytest.raises(TypeError):
        clustfit.fit(epil.to_numpy(), MODEL)
    with pytest.raises(TypeError):
        clustfit.fit(epil, ["y", "trt"])
    with pytest.raises(TypeError):
        clustfit.fit(epil, MODEL, corr_structure="exch")


def test_engine_error_raises_fit_error_and_the_next_fit_works(epil):
    before = clustfit.fit(epil, MODEL, **OPTIONS)
    no_usable_rows = epil.assign(y=-1.0)  # no Poisson response may be negative
    with pytest.raises(clustfit.FitError) as raised:
        clustfit.fit(no_usable_rows, MODEL, **OPTIONS)
    # The program's note on the rows it left out, then the engine's error.
    messages = raised.value.messages
    assert [m.symbol for m in messages] == ["", "CLUSTMSG_NOUSABLEOBS"]
    assert messages[0].text.startswith("236 rows not used: ")
    assert raised.value.result.status == 1
    missing_subject = epil.assign(subject=epil.subject.where(epil.index != 4))
    with pytest.raises(clustfit.FitError, match="SUBJECT"):
        clustfit.fit(missing_subject, MODEL, **OPTIONS)
    after = clustfit.fit(epil, MODEL, **OPTIONS)
    np.testing.assert_array_equal(after.params["estimate"], before.params["estimate"])


def test_fault_in_the_engine_leaves_the_interpreter_usable(epil):
    # Responses near the largest double overflow inside the engine; whether it copes or traps
    # the fault, the call returns and the process goes on.
    huge = epil.assign(y=epil.y * 1e300 + 1e300)
    try:
        clustfit.fit(huge, MODEL, dist="gamma", subject="subject")
    except clustfit.FitError as error:
        assert error.messages
    after = clustfit.fit(epil, MODEL, **OPTIONS)
    assert after.converged


def test_non_convergence_warns(epil):
    with pytest.warns(clustfit.FitWarning, match="No convergence"):
        result = clustfit.fit(epil, MODEL, max_iter=1, **OPTIONS)
    assert not result.converged
    assert result.iterations == 1


def test_aliased_parameter_is_reported_and_zero(epil):
    frame = epil.assign(trt2=epil.trt)  # the same column twice: its effect is aliased
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", clustfit.FitWarning)
        result = clustfit.fit(frame, "y ~ trt + trt2", **OPTIONS)
    assert result.params.loc["trt2[placebo]", "estimate"] == 0
    assert (result.cov.loc["trt2[placebo]"] == 0).all()


def test_interrupted_fit_leaves_the_interpreter_usable(tmp_path):
    # Ctrl-C while a fit runs: the fit ends, the interrupt is raised after it, and the
    # interpreter fits again.
    script = textwrap.dedent(
        """
        import os, signal, threading
        import numpy as np, pandas as pd
        import clustfit
        rng = np.random.default_rng(1)
        n = 300_000
        frame = pd.DataFrame({"id": np.repeat(np.arange(n // 5), 5), "x": rng.normal(size=n)})
        frame["y"] = rng.poisson(np.exp(0.3 * frame.x))
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            clustfit.fit(frame, "y ~ x", dist="poisson", subject="id")
            import time; time.sleep(2)
        except KeyboardInterrupt:
            pass
        result = clustfit.fit(frame.iloc[:1000], "y ~ x", dist="poisson", subject="id")
        print("usable", result.converged)
        """
    )
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300, check=False
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "usable True"
