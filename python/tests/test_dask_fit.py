"""clustfit.dask.fit on a LocalCluster of two worker processes (loopback only).

The reference cases with a subject, split round-robin over 3 to 5 partitions (so that the fit
must first make its clusters whole), give the single-machine fit's (of the same frame, rows in its
order) estimates, both standard errors, working correlation, scale and QIC to 1e-10 relative, and
the same bits twice for the same partitioning. Partitions lacking a level of a class variable, of
the within-subject variable or of a binary response, and partitions without rows or without a
usable row, give the single-machine fit as well. A worker killed mid-fit costs its partitions,
which are recomputed elsewhere: the fit still gives the single-machine numbers. A pass that
cannot be had ends the fit with an error and no result. Options whose passes have no distributed
form are refused by name.
"""

import os
import signal

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask", reason="needs Debian's python3-dask")
dd = pytest.importorskip("dask.dataframe", reason="needs Debian's python3-dask")
distributed = pytest.importorskip("distributed", reason="needs Debian's python3-distributed")

import clustfit  # noqa: E402
from clustfit import dask as cfdask  # noqa: E402
from conftest import EXAMPLES, FIXTURES, read_csv  # noqa: E402
from test_dask_partitions import CASES, case_frame, formula, keywords, round_robin  # noqa: E402

COUNTS = [3 + i % 3 for i in range(len(CASES))]


def local_cluster():
    return distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
    )


@pytest.fixture(scope="module")
def client():
    cluster = local_cluster()
    with distributed.Client(cluster) as session:
        yield session
    cluster.close()


def assert_same_fit(got, want, rtol=1e-10):
    for column in ["estimate", "se", "se_model"]:
        np.testing.assert_allclose(
            got.params[column], want.params[column], rtol=rtol, atol=1e-13, err_msg=column
        )
    if want.working_correlation is not None:
        np.testing.assert_allclose(
            got.working_correlation.to_numpy(),
            want.working_correlation.to_numpy(),
            rtol=rtol,
            atol=1e-13,
        )
    np.testing.assert_allclose(
        [got.scale, got.qic, got.qicu], [want.scale, want.qic, want.qicu], rtol=rtol
    )
    assert (got.nobs, got.n_clusters) == (want.nobs, want.n_clusters)
    assert got.iterations == want.iterations and got.converged == want.converged
    # The descriptive tables come from the added totals and the settled levels.
    for name in ["NObs", "ClassLevels", "ResponseProfile"]:
        assert (name in got.tables) == (name in want.tables), name
        if name in want.tables:
            pd.testing.assert_frame_equal(got.tables[name], want.tables[name], obj=name)
    clusters = ["Subject Effect", "Number of Clusters", "Minimum Cluster Size",
                "Mean Cluster Size", "Maximum Cluster Size", "Correlation Matrix Dimension"]
    info = [t.set_index("Description").loc[clusters, "Value"] for t in
            (got.tables["GEEModelInfo"], want.tables["GEEModelInfo"])]
    pd.testing.assert_series_equal(info[0], info[1])


def fit_values(result):
    """Every number the comparisons read, in one array."""
    parts = [result.params[["estimate", "se", "se_model"]].to_numpy().ravel()]
    if result.working_correlation is not None:
        parts.append(result.working_correlation.to_numpy().ravel())
    parts.append(np.array([result.scale, result.qic, result.qicu]))
    return np.concatenate(parts)


@pytest.mark.parametrize(
    "case, count", zip(CASES, COUNTS), ids=[f"{c['id']}-{n}" for c, n in zip(CASES, COUNTS)]
)
def test_partitioned_fit_gives_the_single_machine_fit(client, case, count):
    frame = case_frame(case)
    ddf = round_robin(frame, count)
    # The Dask frame's rows in its own order: positions within a cluster follow it.
    whole = clustfit.fit(ddf.compute().reset_index(drop=True), formula(case), **keywords(case))
    first = cfdask.fit(ddf, formula(case), **keywords(case))
    assert_same_fit(first, whole)
    assert first.traffic["partitions"] == count and first.traffic["passes"] > 0
    again = cfdask.fit(round_robin(frame, count), formula(case), **keywords(case))
    assert np.array_equal(fit_values(first), fit_values(again), equal_nan=True)


def epil_fit(client, **extra):
    frame = read_csv(EXAMPLES / "epil.csv")
    ddf = dd.from_pandas(frame, npartitions=4, sort=False)
    kw = dict(subject="subject", dist="poisson", corr="exch", **extra)
    return frame, ddf, kw


@pytest.mark.parametrize(
    "option, value",
    [
        ("obstats", True),
        ("score_tests", True),
        ("sandwich", "md"),
        ("sandwich", "kc"),
        ("dropout_model", "1"),
        ("dist", "multinomial"),
    ],
)
def test_options_without_a_distributed_form_are_refused(client, option, value):
    _, ddf, kw = epil_fit(client)
    kw[option] = value
    with pytest.raises(ValueError, match=option):
        cfdask.fit(ddf, "y ~ trt + lbase + lage + V4", **kw)


def by_subjects(frame, subject, groups):
    """One partition per group of subjects, rows in the frame's order; an empty group gives a
    partition without rows."""
    return dd.concat(
        [
            dd.from_pandas(frame[frame[subject].isin(group)], npartitions=1, sort=False)
            for group in groups
        ]
    )


def epil_lacking_class_level():
    frame = read_csv(FIXTURES / "epil.csv")
    placebo = frame.loc[frame["trt"] == "placebo", "subject"].unique()
    others = np.setdiff1d(frame["subject"].unique(), placebo)
    kw = dict(subject="subject", dist="poisson", corr="exch")
    # Partition 0 has no "progabide" row, the other two no "placebo" row.
    return frame, [placebo, others[::2], others[1::2]], "y ~ trt + lbase + lage", kw


def epil_lacking_within_level():
    frame = read_csv(FIXTURES / "epil.csv")
    subjects = np.sort(frame["subject"].unique())
    groups = [subjects[i::3] for i in range(3)]
    # Partition 0's subjects (whose rows also lay out the client's engine) missed the second
    # visit: their third and fourth visits keep the positions they have everywhere.
    frame = frame[~(frame["subject"].isin(groups[0]) & (frame["period"] == 2))]
    kw = dict(subject="subject", dist="poisson", corr="unstr", within="period")
    return frame.reset_index(drop=True), groups, "y ~ trt + lbase + V4", kw


def ohio_lacking_response_level():
    frame = read_csv(FIXTURES / "ohio.csv")
    healthy = frame.groupby("id")["resp"].max()
    never = healthy.index[healthy == 0].to_numpy()
    ever = healthy.index[healthy == 1].to_numpy()
    # Partition 2 has no wheezing (no row at the event level), the others both levels.
    kw = dict(subject="id", dist="binary", corr="exch", event="1")
    return frame, [np.concatenate([ever[::2], never[:20]]), ever[1::2], never[20:]], (
        "resp ~ smoke + age"
    ), kw


def epil_levels_of_unusable_rows_only():
    frame = read_csv(FIXTURES / "epil.csv")
    subjects = np.sort(frame["subject"].unique())
    # A class level and a within level that only rows without a response have: levels of no
    # partition's usable rows, so levels of no fit.
    odd = frame["subject"].isin(subjects[:3]) & (frame["period"] == 2)
    frame.loc[odd, "y"] = np.nan
    frame.loc[odd, "trt"] = "untreated"
    frame.loc[odd & frame["subject"].isin(subjects[:1]), "period"] = 9
    kw = dict(subject="subject", dist="poisson", corr="unstr", within="period")
    return frame, [subjects[i::4] for i in range(4)], "y ~ trt + lbase", kw


@pytest.mark.parametrize(
    "make",
    [
        epil_lacking_class_level,
        epil_lacking_within_level,
        ohio_lacking_response_level,
        epil_levels_of_unusable_rows_only,
    ],
)
def test_partitions_lacking_levels_fit_with_the_levels_of_all(client, make):
    frame, groups, model, kw = make()
    ddf = by_subjects(frame, kw["subject"], groups)
    whole = clustfit.fit(ddf.compute().reset_index(drop=True), model, **kw)
    got = cfdask.fit(ddf, model, **kw)
    assert_same_fit(got, whole)
    assert got.traffic["partitions"] == len(groups)


@pytest.mark.parametrize(
    "layout, passes_on",
    [
        # Partitions without rows among others are left out.
        (["none", "even", "none", "odd", "none"], 2),
        # A partition none of whose rows the fit can use (every response missing) has its rows
        # read with another partition's: first, in the middle, last.
        (["unusable", "even", "odd"], 2),
        (["even", "unusable", "odd", "none"], 2),
        (["even", "odd", "unusable"], 2),
    ],
)
def test_partitions_without_usable_rows_add_only_their_counts(client, layout, passes_on):
    frame = read_csv(FIXTURES / "epil.csv")
    subjects = np.sort(frame["subject"].unique())
    unusable = subjects[:5]
    frame.loc[frame["subject"].isin(unusable), "y"] = np.nan
    rest = subjects[5:]
    groups = {"none": subjects[:0], "even": rest[::2], "odd": rest[1::2], "unusable": unusable}
    ddf = by_subjects(frame, "subject", [groups[name] for name in layout])
    kw = dict(subject="subject", dist="poisson", corr="ar1", within="period")
    whole = clustfit.fit(ddf.compute().reset_index(drop=True), "y ~ trt + lbase", **kw)
    got = cfdask.fit(ddf, "y ~ trt + lbase", **kw)
    assert_same_fit(got, whole)
    assert got.traffic["partitions"] == passes_on


def pass_gathers(client, act):
    """client.gather that calls act(n) before the n-th gather of a pass's partition tasks (n from
    1); gathers of anything else go through untouched."""
    real = client.gather
    count = [0]

    def gather(futures, *args, **kwargs):
        if isinstance(futures, list) and any(
            str(getattr(f, "key", "")).startswith("clustfit-pass-") for f in futures
        ):
            count[0] += 1
            act(count[0])
        return real(futures, *args, **kwargs)

    return gather, count


def test_a_worker_killed_mid_fit_costs_only_time():
    frame, ddf, kw = epil_fit(None)
    model = "y ~ trt + lbase + lage + V4"
    whole = clustfit.fit(ddf.compute().reset_index(drop=True), model, **kw)
    cluster = local_cluster()
    try:
        with distributed.Client(cluster) as session:
            victim = sorted(session.run(os.getpid).values())[0]

            def kill(n):
                if n == 4:
                    os.kill(victim, signal.SIGKILL)

            session.gather, count = pass_gathers(session, kill)
            result = cfdask.fit(ddf, model, client=session, **kw)
            assert count[0] > 4, "the kill came after the fit"
            assert victim not in session.run(os.getpid).values()
    finally:
        cluster.close()
    assert_same_fit(result, whole)


def test_a_pass_that_cannot_be_had_ends_the_fit_with_an_error(client, monkeypatch):
    _, ddf, kw = epil_fit(client)

    def lose(n):
        if n == 3:
            raise OSError("partition 2 lost for good")

    gather, _ = pass_gathers(client, lose)
    monkeypatch.setattr(client, "gather", gather)
    with pytest.raises(cfdask.DistributedFitError, match="partition 2 lost for good"):
        cfdask.fit(ddf, "y ~ trt + lbase + lage + V4", client=client, **kw)


def test_the_fit_needs_a_dask_frame_and_a_subject(client):
    frame, ddf, _ = epil_fit(client)
    with pytest.raises(TypeError, match="Dask DataFrame"):
        cfdask.fit(frame, "y ~ trt", subject="subject")
    with pytest.raises(ValueError, match="subject"):
        cfdask.fit(ddf, "y ~ trt")
    with pytest.raises(TypeError, match="colour"):
        cfdask.fit(ddf, "y ~ trt", subject="subject", colour="red")


def test_laid_out_frame_with_whole_clusters_is_fitted_as_it_is(client):
    frame = read_csv(EXAMPLES / "epil.csv")
    subjects = np.sort(frame["subject"].unique())
    split = dd.concat(
        [
            dd.from_pandas(frame[frame["subject"].isin(group)], npartitions=1, sort=False)
            for group in [subjects[i::3] for i in range(3)]
        ]
    )
    kw = dict(subject="subject", dist="poisson", corr="ar1", within="period")
    whole = clustfit.fit(frame, "y ~ trt + lbase + lage + V4", **kw)
    got = cfdask.fit(split, "y ~ trt + lbase + lage + V4", **kw)
    assert_same_fit(got, whole)
    assert isinstance(got.tables["GEEModelInfo"], pd.DataFrame)
