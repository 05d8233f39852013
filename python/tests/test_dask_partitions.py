"""Laying out Dask DataFrames for partition-wise fits, on a LocalCluster of two worker processes
(loopback only).

The reference cases with a subject are split round-robin over 3 to 5 partitions, so that every
cluster of more than one row spans partitions. whole_clusters must then put every cluster in one
partition with its rows in their order, the same way every time, and lose nothing the fit sees:
the partitions put back together fit exactly like the frame they came from. The levels settled
over the partitions must be the engine's own (its ClassLevels table on the whole frame).
"""

import json

import numpy as np
import pandas as pd
import pytest

dask = pytest.importorskip("dask", reason="needs Debian's python3-dask")
dd = pytest.importorskip("dask.dataframe", reason="needs Debian's python3-dask")
distributed = pytest.importorskip("distributed", reason="needs Debian's python3-distributed")

import clustfit  # noqa: E402
from clustfit import dask as cfdask  # noqa: E402
from conftest import FIXTURES, read_csv  # noqa: E402

CASES = [
    case for case in json.loads((FIXTURES / "cases.json").read_text()) if case.get("subject")
]
ROW = "_row"
# Each data set with its subject once, split into 3, 4 or 5 partitions in turn.
LAYOUTS = list({(case["data"], str(case["subject"])): case for case in CASES}.values())
COUNTS = [3 + i % 3 for i in range(len(LAYOUTS))]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
    )
    with distributed.Client(cluster) as session:
        yield session
    cluster.close()


def case_frame(case):
    frame = read_csv(FIXTURES / case["data"])
    frame[ROW] = np.arange(len(frame))
    return frame


def round_robin(frame, count):
    """`count` partitions, row i in partition i % count: clusters span partitions."""
    pieces = [frame.iloc[i::count] for i in range(count)]
    return dd.concat([dd.from_pandas(piece, npartitions=1, sort=False) for piece in pieces])


def partitions(ddf):
    """The partitions as pandas frames, from one computation of the graph."""
    return list(dask.compute(*ddf.to_delayed()))


def variables(case):
    names = [case.get(key) for key in ("response", "events", "trials", "subject", "within")]
    names += [case.get(key) for key in ("weight", "freq", "offset")]
    for effect in case["effects"]:
        names += effect.split("*")
    return [str(name) for name in dict.fromkeys(names) if name]


def formula(case):
    left = case["response"] if case.get("response") else f"{case['events']}/{case['trials']}"
    model = left + " ~ " + " + ".join(effect.replace("*", ":") for effect in case["effects"])
    return model if case["intercept"] else model + " - 1"


def keywords(case):
    kw = dict(dist=case["dist"], link=case["link"], subject=case["subject"], max_iter=200)
    kw["converge"] = 1e-10
    if case["class"]:
        kw["classes"] = [str(name) for name in case["class"]]
    for key, keyword in [
        ("within", "within"),
        ("weight", "weights"),
        ("freq", "freq"),
        ("offset", "offset"),
        ("event_level", "event"),
    ]:
        if case.get(key) is not None:
            kw[keyword] = str(case[key])
    if case.get("corr"):
        kw["corr"] = np.array(case["fixed_matrix"]) if case["corr"] == "fixed" else case["corr"]
    return kw


@pytest.mark.parametrize(
    "case, count", zip(LAYOUTS, COUNTS), ids=[f"{c['data']}-{n}" for c, n in zip(LAYOUTS, COUNTS)]
)
def test_shuffle_makes_clusters_whole_in_order_and_reproducibly(client, case, count):
    subject = str(case["subject"])
    frame = case_frame(case)
    ddf = round_robin(frame, count)
    in_ddf_order = ddf.compute()
    assert not cfdask.clusters_whole(ddf, subject)

    laid_out = cfdask.whole_clusters(ddf, subject)
    assert laid_out.npartitions == count
    parts = partitions(laid_out)
    owners = pd.concat(
        [part[[subject]].drop_duplicates().assign(partition=i) for i, part in enumerate(parts)]
    )
    assert not owners[subject].duplicated().any(), "a cluster spans partitions"
    joined = pd.concat(parts)
    assert sorted(joined[ROW]) == list(range(len(frame)))
    # A cluster's rows keep the order they had in the partitioned frame.
    before = in_ddf_order.groupby(subject, sort=True)[ROW].apply(list)
    after = joined.groupby(subject, sort=True)[ROW].apply(list)
    pd.testing.assert_series_equal(before, after)
    assert cfdask.clusters_whole(laid_out, subject)

    again = partitions(cfdask.whole_clusters(round_robin(frame, count), subject))
    for first, second in zip(parts, again):
        pd.testing.assert_frame_equal(first, second)


@pytest.mark.parametrize("case", CASES, ids=[case["id"] for case in CASES])
def test_laid_out_partitions_fit_like_the_frame_they_came_from(client, case):
    subject = str(case["subject"])
    ddf = round_robin(case_frame(case), 4)
    joined = pd.concat(partitions(cfdask.whole_clusters(ddf, subject)), ignore_index=True)
    whole = clustfit.fit(ddf.compute().reset_index(drop=True), formula(case), **keywords(case))
    laid_out = clustfit.fit(joined, formula(case), **keywords(case))
    for column in ["estimate", "se", "se_model"]:
        np.testing.assert_allclose(
            laid_out.params[column], whole.params[column], rtol=1e-10, atol=0, err_msg=column
        )
    if whole.working_correlation is not None:
        np.testing.assert_allclose(
            laid_out.working_correlation.to_numpy(),
            whole.working_correlation.to_numpy(),
            rtol=1e-10,
            atol=1e-14,
        )
    np.testing.assert_allclose([laid_out.qic, laid_out.qicu], [whole.qic, whole.qicu], rtol=1e-10)
    assert laid_out.n_clusters == whole.n_clusters


@pytest.mark.parametrize("case", CASES, ids=[case["id"] for case in CASES])
def test_settled_levels_are_the_engines(client, case):
    if not case["class"]:
        pytest.skip("no class variable")
    frame = case_frame(case)
    classes = [str(name) for name in case["class"]]
    settled = cfdask.settled_levels(round_robin(frame, 3), classes, used=variables(case))
    engine = clustfit.fit(frame, formula(case), **keywords(case)).tables["ClassLevels"]
    for name in classes:
        values = engine.loc[engine["Class"] == name, "Values"].iloc[0]
        assert settled[name] == values.split(" "), name


def test_frames_with_whole_clusters_are_left_alone(client):
    frame = read_csv(FIXTURES / "epil.csv")
    indexed = dd.from_pandas(frame.set_index("subject"), npartitions=3)
    assert cfdask.whole_clusters(indexed, "subject") is indexed
    # Split by hand at cluster boundaries, without an index on the subject.
    subjects = np.sort(frame["subject"].unique())
    groups = np.array_split(subjects, 4)
    split = dd.concat(
        [
            dd.from_pandas(frame[frame["subject"].isin(group)], npartitions=1, sort=False)
            for group in groups
        ]
    )
    assert cfdask.whole_clusters(split, "subject") is split
    # Asking for another partition count reshuffles into that many whole-cluster partitions.
    regrouped = cfdask.whole_clusters(split, "subject", npartitions=2)
    assert regrouped.npartitions == 2 and cfdask.clusters_whole(regrouped, "subject")


def test_requests_that_cannot_be_laid_out_are_refused(client):
    frame = read_csv(FIXTURES / "epil.csv")
    ddf = dd.from_pandas(frame, npartitions=2, sort=False)
    with pytest.raises(ValueError, match="'patient'"):
        cfdask.whole_clusters(ddf, "patient")
    with pytest.raises(ValueError, match="subject"):
        cfdask.whole_clusters(ddf, None)
    with pytest.raises(ValueError, match="npartitions"):
        cfdask.whole_clusters(ddf, "subject", npartitions=0)
    with pytest.raises(TypeError, match="Dask DataFrame"):
        cfdask.whole_clusters(frame, "subject")


def test_numeric_levels_are_written_as_the_engine_writes_them():
    cases = [(2.0, "2"), (2.5, "2.5"), (-3.0, "-3"), (0.1, "0.1")]
    for value, text in cases:
        assert cfdask.level_text(value) == text
