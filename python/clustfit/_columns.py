"""Columns of a DataFrame (or a dict of arrays) as the native module takes them.

Numeric columns go over as float64 arrays, read in place when they already are contiguous
float64 (missing values as NaN); object, string and categorical columns go over as level codes
with their texts (missing: None, NaN, pd.NA). Categoricals with numeric categories stay numeric
and are made class variables. Only the columns the request names are converted.
"""

import numpy as np
import pandas as pd


def _as_series(data, key):
    if isinstance(data, pd.DataFrame):
        return data[key]
    return pd.Series(data[key], copy=False)


def _numeric_values(series):
    dtype = series.dtype
    if isinstance(dtype, np.dtype):
        # A float64 column comes back as a view of the frame's own storage: no copy.
        values = series.to_numpy(dtype=np.float64)
    else:
        # Nullable extension types (Int64, Float64, boolean) mark missing values with pd.NA.
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    return np.ascontiguousarray(values)


def _text_column(name, series):
    codes, uniques = pd.factorize(series, use_na_sentinel=True)
    texts = [str(value) for value in uniques]
    return (name, np.ascontiguousarray(codes, dtype=np.int32), texts)


def column_entries(data, keys):
    """The native module's column list for the columns `keys` of `data` (named by str(key)), and
    the names that must be class variables although numeric (categoricals with numeric
    categories)."""
    entries = []
    forced_class = []
    for key in keys:
        name = str(key)
        series = _as_series(data, key)
        dtype = series.dtype
        if isinstance(dtype, pd.CategoricalDtype):
            categories = dtype.categories
            if pd.api.types.is_numeric_dtype(categories.dtype) and not pd.api.types.is_bool_dtype(
                categories.dtype
            ):
                entries.append((name, _numeric_values(series.astype(categories.dtype))))
                forced_class.append(name)
            else:
                entries.append(_text_column(name, series.astype(object)))
        elif (
            pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype)
        ) and not pd.api.types.is_complex_dtype(dtype):
            entries.append((name, _numeric_values(series)))
        else:
            # Text, and anything else (dates, say), is a class variable by its printed form.
            entries.append(_text_column(name, series))
    return entries, forced_class


def row_count(data):
    if isinstance(data, pd.DataFrame):
        return len(data)
    lengths = {len(np.asarray(values)) for values in data.values()}
    if len(lengths) > 1:
        raise ValueError("the arrays of the data have different lengths")
    return lengths.pop() if lengths else 0
