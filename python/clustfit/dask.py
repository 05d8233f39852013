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

The distributed fit itself (the engine's passes over each partition's clusters at broadcast
estimates) is not part of the package yet; docs/scaling.md describes it.
"""

import math

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

__all__ = ["whole_clusters", "clusters_whole", "settled_levels", "level_text"]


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
