"""Laying out a Dask DataFrame for a fit whose passes run partition by partition.

Every pass of a GEE fit is a sum over clusters, so a fit distributes exactly when every cluster
lies whole in one partition and every partition builds the same design. This module settles
both, once, before any pass runs:

    import dask.dataframe as dd
    from clustfit import dask as cfdask
    ddf = cfdask.whole_clusters(ddf, "id")
    levels = cfdask.settled_levels(ddf, ["trt"], used=["y", "trt", "x", "id"])

whole_clusters leaves a frame whose clusters are already whole as it is and otherwise shuffles
on the subject (hash partitioning: the same input gives the same partitions every time; rows of
one cluster keep their relative order, which is their position without a within-subject
variable). settled_levels gives the levels of class variables over all partitions in the order
the engine sorts them.

fit runs the GEE fit itself over such a frame: every partition's engine keeps its rows in a worker
process, and each pass of the fit is one task per partition at the estimates the client
broadcasts; the client adds the partitions' sums in partition order and makes the engine's own
update (docs/scaling.md):

    result = cfdask.fit(ddf, "y ~ trt + period", subject="id", dist="poisson", corr="exch")
"""

import itertools
import math
import time
import uuid

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

__all__ = ["fit", "whole_clusters", "clusters_whole", "settled_levels", "level_text"]


def _subject_names(subject):
    if subject is None:
        raise ValueError("subject: a distributed fit needs a subject (a column name or a list)")
    names = [subject] if isinstance(subject, str) else list(subject)
    if not names or not all(isinstance(name, str) for name in names):
        raise ValueError("subject: give a column name or a list of column names")
    return names


def _check_columns(ddf, names, keyword):
    absent = [name for name in names if name not in ddf.columns]
    if absent:
        raise ValueError(f"{keyword}: no column {absent[0]!r} in the data")


def _indexed_by_subject(ddf, names):
    # Known divisions on a one-column subject index put each index value in one partition.
    return len(names) == 1 and ddf.index.name == names[0] and ddf.known_divisions


def clusters_whole(ddf, subject):
    """True when no cluster (rows sharing the values of the subject columns) spans two
    partitions. Computes the distinct subjects of each partition and compares their number with
    the number of distinct subjects overall."""
    names = _subject_names(subject)
    if _indexed_by_subject(ddf, names):
        return True
    _check_columns(ddf, names, "subject")
    if ddf.npartitions == 1:
        return True
    keys = ddf[names].map_partitions(lambda part: part.drop_duplicates(), meta=ddf[names]._meta)
    per_partition, overall = dask.compute(keys.shape[0], keys.drop_duplicates().shape[0])
    return int(per_partition) == int(overall)


def whole_clusters(ddf, subject, npartitions=None):
    """`ddf` itself when every cluster already lies in one partition (and npartitions is None or
    its own count); otherwise `ddf` shuffled on the subject columns into `npartitions`
    partitions (default: as many as it has)."""
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError("data must be a Dask DataFrame")
    names = _subject_names(subject)
    if _indexed_by_subject(ddf, names):
        if npartitions in (None, ddf.npartitions):
            return ddf
        return ddf.repartition(npartitions=npartitions)
    _check_columns(ddf, names, "subject")
    count = ddf.npartitions if npartitions is None else int(npartitions)
    if count < 1:
        raise ValueError("npartitions: give a positive number of partitions")
    if count == ddf.npartitions and clusters_whole(ddf, names):
        return ddf
    # The task-based shuffle concatenates each output partition's pieces in input partition
    # order and keeps the order of rows within a piece, so a cluster's rows keep their order.
    return ddf.shuffle(names, npartitions=count, shuffle="tasks")


def level_text(value):
    """A numeric level as the engine writes it: the shortest form that reads back to the same
    double ("2", "2.5")."""
    number = float(value)
    if math.isfinite(number) and number == math.floor(number) and abs(number) < 1e15:
        return str(int(number))
    return repr(number)


def _ordered_levels(values):
    if pd.api.types.is_bool_dtype(values.dtype) or pd.api.types.is_numeric_dtype(values.dtype):
        numbers = np.unique(values.to_numpy(dtype=np.float64))
        return [level_text(number) for number in numbers]
    # Texts sort by their UTF-8 bytes, as the program sorts them.
    texts = {str(value) for value in values}
    return sorted(texts, key=lambda text: text.encode("utf-8"))


def settled_levels(ddf, columns, used):
    """The levels of each class variable in `columns`, as a dict of lists of level texts in the
    engine's order, taken over every partition from the rows without a missing value in any of
    the columns `used` (the request's variables). Rows the engine leaves out for an invalid value
    (a response out of the distribution's range, say) still count here."""
    columns = list(columns)
    used = list(dict.fromkeys(list(used) + columns))
    _check_columns(ddf, used, "used")
    usable = ddf[used].dropna()
    uniques = dask.compute(*[usable[column].drop_duplicates() for column in columns])
    return {column: _ordered_levels(values) for column, values in zip(columns, uniques)}


# Options whose passes have no distributed form yet, with the value that leaves them out.
_NOT_DISTRIBUTED = {
    "obstats": False,
    "score_tests": False,
    "dropout_model": None,
    "dropout_prev": None,
    "dropout_weights": None,
    "weight_limit": None,
}

# The partition engines of the fits running in this (worker) process, by (fit, partition).
_ENGINES = {}


class DistributedFitError(RuntimeError):
    """A pass could not be had from every partition (a partition lost for good, say): the fit
    ends without estimates rather than with sums from fewer partitions."""


def _refuse_undistributed(options):
    for name, neutral in _NOT_DISTRIBUTED.items():
        value = options.get(name)
        if value is not None and value is not neutral and value != neutral:
            raise ValueError(f"{name}: not available in a distributed fit yet")
    if str(options.get("sandwich") or "robust") != "robust":
        raise ValueError(
            "sandwich: only the usual sandwich ('robust') is available in a distributed fit yet"
        )
    if str(options.get("dist") or "").lower() == "multinomial":
        raise ValueError("dist: multinomial responses are not available in a distributed fit yet")


def _partition_levels(part, spec):
    """The partition's row count, its usable rows' count, the levels those rows give the
    variables whose levels every partition must share (class variables, the within-subject
    variable, a class response) and (count, largest, smallest) of the clusters with a usable
    row, found by the request checks the engine makes."""
    from . import _clustfit
    from ._columns import column_entries
    from ._request import FixedCorrelationFile

    formula, options, used, _ = spec
    frame = part.reset_index(drop=True)
    entries, forced_class = column_entries(frame, used)
    with FixedCorrelationFile(options.get("corr")) as fixed:
        args = _request(formula, options, fixed.corr, forced_class)
        levels, usable, clusters = _clustfit.partition_levels(entries, args, "DataFrame")
        return len(frame), usable, levels, clusters


def _settle(found):
    """The levels of every partition put together, in the engine's order: numbers by value,
    texts by their UTF-8 bytes. A level that no partition's usable rows have is none, as in a
    fit of the whole frame."""
    merged = {}
    for _, _, levels, _ in found:
        for name, numeric, texts, _ in levels:
            merged.setdefault(name, (numeric, set()))[1].update(texts)
    return {
        name: sorted(texts, key=float if numeric else (lambda text: text.encode("utf-8")))
        for name, (numeric, texts) in merged.items()
    }


def _response_counts(found, settled):
    """The class response's frequencies at each of its settled levels, added over the
    partitions (the response profile's counts); empty without a class response."""
    totals = {}
    for _, _, levels, _ in found:
        for name, _, texts, counts in levels:
            if len(counts):
                for text, count in zip(texts, counts):
                    totals.setdefault(name, {}).setdefault(text, 0)
                    totals[name][text] += int(count)
    for name, by_text in totals.items():
        return [by_text.get(text, 0) for text in settled[name]]
    return []


def _usable_partitions(client, parts, found):
    """The partitions a fit runs its passes on: those with rows the fit can use, each followed
    by the partitions after it (the first one: also before it) whose rows it cannot use, so that
    their rows are still read and counted, as the engine reads no partition without a usable
    row. Partitions without rows are left out: they add nothing. With no usable row anywhere,
    the first partition with rows (or the first), for the engine to say so."""
    usable = [i for i, (_, count, _, _) in enumerate(found) if count > 0]
    if not usable:
        return [next((p for p, (rows, _, _, _) in zip(parts, found) if rows > 0), parts[0])]
    groups = {i: [i] for i in usable}
    for i, (rows, count, _, _) in enumerate(found):
        if rows > 0 and count == 0:
            groups[max([u for u in usable if u < i], default=usable[0])].append(i)
    return [
        parts[i]
        if len(groups[i]) == 1
        else client.submit(pd.concat, [parts[j] for j in groups[i]], pure=False)
        for i in usable
    ]


def _clusters(found):
    """(count, largest, smallest) of the clusters with a usable row over all partitions, as the
    program counts them for a whole frame."""
    sizes = [clusters for _, _, _, clusters in found if clusters[0] > 0]
    if not sizes:
        return (0, 0, 0)
    return (
        sum(count for count, _, _ in sizes),
        max(largest for _, largest, _ in sizes),
        min(smallest for _, _, smallest in sizes),
    )


def _request(formula, options, corr, forced_class):
    from ._request import request_args

    return request_args(formula, options, corr, forced_class, "DataFrame")


def _engine(token, index, part, spec):
    """The engine of partition `index` of fit `token` in this process, built from the partition's
    rows on first use (also after the worker that held it was lost)."""
    from . import _clustfit
    from ._columns import column_entries
    from ._request import FixedCorrelationFile

    key = (token, index)
    engine = _ENGINES.get(key)
    if engine is None:
        formula, options, used, levels = spec
        entries, forced_class = column_entries(part.reset_index(drop=True), used)
        with FixedCorrelationFile(options.get("corr")) as fixed:
            args = _request(formula, options, fixed.corr, forced_class)
            args.fixed_levels = levels
            engine = _clustfit.Partition(entries, args, "DataFrame")
        _ENGINES[key] = engine
    return engine


def _partition_totals(token, index, part, spec):
    return _engine(token, index, part, spec).totals()


def _partition_pass(token, index, part, spec, code, broadcast):
    sums, status = _engine(token, index, part, spec).run_pass(code, broadcast)
    return sums, status


def _forget(token):
    for key in [key for key in _ENGINES if key[0] == token]:
        del _ENGINES[key]


def _with_levels(text, levels):
    """The program's JSON output with the ClassLevels rows of `levels` (name: level texts)
    replaced. The text rendering keeps the first partition's rows."""
    import json

    output = json.loads(text)
    for table in output.get("tables", []):
        if table.get("name") != "ClassLevels":
            continue
        for row in table["rows"]:
            values = levels.get(row.get("Class"))
            if values is not None:
                row["Levels"] = len(values)
                row["Values"] = _joined_levels(values)
    return json.dumps(output)


def _joined_levels(values, limit=253):
    """The level texts as the engine's ClassLevels table joins them: cut with "..." once the
    next text would pass `limit` UTF-16 units."""
    joined = ""
    for text in values:
        if (len(joined.encode("utf-16-le")) + len(text.encode("utf-16-le"))) // 2 > limit:
            return joined + "..."
        joined += text + " "
    return joined[:-1]


def fit(ddf, formula, *, subject=None, npartitions=None, client=None, **options):
    """Fits `formula` to the Dask DataFrame `ddf` with the options of clustfit.fit, the passes
    running partition by partition on the workers of `client` (default: the current
    distributed.Client). subject is required; the frame is shuffled on it when its partitions do
    not hold whole clusters (npartitions: how many partitions then). The levels of class
    variables, of the within-subject variable and of a class response are settled over all
    partitions, so a partition need not hold every level. Partitions without rows are left out;
    the rows of a partition without a row the fit can use join another partition's.

    Not available yet, and refused with a ValueError naming the option: obstats, score_tests, the
    dropout options, the md and kc sandwiches and multinomial responses. The result is a
    clustfit.FitResult like clustfit.fit's, plus result.traffic: the passes run and the bytes
    sent to and returned by the partitions, and the seconds spent loading the partitions (their
    reading and intake) and waiting for the passes.
    """
    import distributed

    import clustfit

    from . import _clustfit
    from ._columns import column_entries
    from ._request import FixedCorrelationFile, keyword_message, variable_names
    from ._result import FitResult

    if not isinstance(formula, str):
        raise TypeError("formula must be a string such as 'y ~ x'")
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError("data must be a Dask DataFrame")
    known = set(clustfit.fit.__kwdefaults__) - {"subject"}
    unknown = sorted(set(options) - known)
    if unknown:
        raise TypeError(f"fit() got an unexpected keyword argument '{unknown[0]}'")
    _refuse_undistributed(options)
    options = dict(options, subject=subject)
    names = _subject_names(subject)
    client = client if client is not None else distributed.get_client()

    named = variable_names(options)
    terms = formula + " "
    used = [str(c) for c in ddf.columns if str(c) in named or str(c) in terms]
    laid_out = whole_clusters(ddf[used], names, npartitions)

    # The client's engine sees only the first partition's subjects; the ClassLevels row of the
    # subject is taken over all partitions.
    subject_levels = settled_levels(laid_out, names, used)

    token = uuid.uuid4().hex
    corr = options.pop("corr", None)
    # The partition engines run one worker thread each unless asked otherwise; the client's
    # engine runs no pass over rows of its own and needs one slot.
    options = dict(options, corr=corr, threads=options.get("threads") or 1)
    parts = client.compute(laid_out.to_delayed())
    traffic = {"partitions": 0, "passes": 0, "bytes_sent": 0, "bytes_returned": 0}
    traffic.update(seconds_load=0.0, seconds_passes=0.0)
    passes = itertools.count()
    try:
        started = time.perf_counter()
        # Every partition builds its design from the levels of all of them, so that one lacking
        # a level has the same columns and positions as the others.
        found = client.gather(
            [
                client.submit(_partition_levels, part, (formula, options, used, None), pure=False)
                for part in parts
            ]
        )
        spec = (formula, options, used, _settle(found))
        parts = _usable_partitions(client, parts, found)
        count = traffic["partitions"] = len(parts)
        totals = client.gather(
            [
                client.submit(_partition_totals, token, i, part, spec, pure=False)
                for i, part in enumerate(parts)
            ]
        )
        traffic["seconds_load"] = time.perf_counter() - started

        def gather(code, broadcast, size):
            number = next(passes)
            started = time.perf_counter()
            futures = [
                client.submit(
                    _partition_pass,
                    token,
                    i,
                    part,
                    spec,
                    code,
                    broadcast,
                    key=f"clustfit-pass-{token}-{number}-{i}",
                )
                for i, part in enumerate(parts)
            ]
            results = client.gather(futures)
            traffic["passes"] += 1
            traffic["seconds_passes"] += time.perf_counter() - started
            traffic["bytes_sent"] += count * broadcast.nbytes
            traffic["bytes_returned"] += sum(sums.nbytes for sums, _ in results)
            return [(sums, int(status)) for sums, status in results]

        # The client's engine reads the first partition's rows only to be built like the
        # partitions' (its design, levels and layout); its own rows take no part in any pass.
        stand_in = parts[0].result().reset_index(drop=True)
        entries, forced_class = column_entries(stand_in, used)
        with FixedCorrelationFile(corr) as fixed:
            args = _request(formula, dict(options, threads=1), fixed.corr, forced_class)
            args.fixed_levels = spec[3]
            args.fixed_response_counts = _response_counts(found, spec[3])
            native = _clustfit.fit_driven(
                entries, args, "DataFrame", list(totals), _clusters(found), gather
            )
    finally:
        try:
            client.run(_forget, token)
        except Exception:  # noqa: BLE001 - a lost worker has forgotten its engines already
            pass
    if native["input_error"] is not None:
        raise ValueError(keyword_message(native["input_error"]))
    if native.get("json"):
        native["json"] = _with_levels(native["json"], subject_levels)
    result = FitResult(native, pd.RangeIndex(0), formula)
    result.traffic = traffic
    if native.get("relay_error"):
        raise DistributedFitError(
            "the distributed fit could not get a pass from every partition: "
            + native["relay_error"]
        )
    for message in result.messages:
        if message.severity == clustfit._WARNING:
            import warnings

            warnings.warn(message.text, clustfit.FitWarning, stacklevel=2)
    if result.status != 0:
        errors = [m.text for m in result.messages if m.severity >= clustfit._ERROR]
        text = "; ".join(errors) if errors else "the engine could not fit the model"
        raise clustfit.FitError(text, result.messages, result)
    return result
