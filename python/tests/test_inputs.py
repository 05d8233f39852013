"""What the package makes of a DataFrame's columns: class variables from strings, categoricals
and C(); missing values in every form pandas has; a dict of arrays; rows and index kept."""

import numpy as np
import pandas as pd
import pytest

import clustfit

MODEL = "y ~ trt + period + lbase"
OPTIONS = dict(
    dist="poisson", subject="subject", corr="exch", converge=1e-10, max_iter=200, obstats=True
)


def fit(frame, formula=MODEL, **kw):
    return clustfit.fit(frame, formula, **{**OPTIONS, **kw})


def assert_same_fit(a, b):
    np.testing.assert_array_equal(a.params["estimate"], b.params["estimate"])
    np.testing.assert_array_equal(a.params["se"], b.params["se"])
    assert list(a.params.index) == list(b.params.index)
    np.testing.assert_array_equal(a.working_correlation, b.working_correlation)


@pytest.fixture(scope="module")
def reference(epil):
    return fit(epil)


def test_text_column_is_a_class_variable(reference):
    assert list(reference.params.index[:3]) == ["Intercept", "trt[placebo]", "trt[progabide]"]
    assert reference.params.loc["trt[progabide]", "estimate"] == 0  # last level aliased


@pytest.mark.parametrize(
    "convert",
    [
        lambda s: s.astype("category"),
        # Category order does not decide level order: levels sort as the program sorts them.
        lambda s: pd.Categorical(s, categories=["progabide", "placebo"]),
        lambda s: s.astype("string"),
    ],
    ids=["categorical", "categorical_reordered", "string_dtype"],
)
def test_string_forms_give_the_same_class_variable(epil, reference, convert):
    frame = epil.copy()
    frame["trt"] = convert(frame["trt"])
    assert_same_fit(fit(frame), reference)


def test_numeric_categorical_is_class_like_c(epil):
    frame = epil.copy()
    frame["period"] = frame["period"].astype("category")
    by_category = fit(frame, "y ~ trt + period")
    by_c = fit(epil, "y ~ trt + C(period)")
    np.testing.assert_array_equal(by_category.params["estimate"], by_c.params["estimate"])
    assert list(by_category.params.index)[3:] == [f"period[{p}]" for p in (1, 2, 3, 4)]


def test_dict_of_arrays_fits_like_the_frame(epil, reference):
    data = {name: epil[name].to_numpy() for name in epil.columns}
    assert_same_fit(fit(data), reference)


@pytest.mark.parametrize(
    "column, make_missing, row_dropped",
    [
        # A row without a response keeps its prediction; one without a design variable has none.
        ("y", lambda s, rows: s.astype(float).mask(rows), False),  # NaN
        ("y", lambda s, rows: s.astype("Int64").mask(rows, pd.NA), False),  # pd.NA
        ("trt", lambda s, rows: s.astype(object).mask(rows, None), True),  # None
        ("trt", lambda s, rows: s.astype(object).mask(rows, np.nan), True),  # NaN in text
        ("trt", lambda s, rows: s.astype("category").mask(rows), True),  # missing category
        ("lbase", lambda s, rows: s.mask(rows), True),
    ],
    ids=["nan", "pd_na", "none", "nan_in_text", "categorical", "covariate"],
)
def test_missing_values_drop_their_rows(epil, column, make_missing, row_dropped):
    rows = np.zeros(len(epil), dtype=bool)
    rows[[0, 5, 17, 100]] = True
    frame = epil.copy()
    frame[column] = make_missing(frame[column], rows)
    with_missing = fit(frame)
    without = fit(epil[~rows])
    assert with_missing.nobs == len(epil) - rows.sum()
    np.testing.assert_allclose(
        with_missing.params["estimate"], without.params["estimate"], rtol=1e-13, atol=1e-15
    )
    stats = with_missing.obstats()
    assert stats.loc[rows, ["residual", "pearson_residual"]].isna().all().all()
    assert stats.loc[rows, "predicted"].isna().all() == row_dropped
    assert stats.loc[~rows].notna().all().all()


def test_obstats_follow_the_frames_rows_and_index(epil):
    # Rows out of cluster order, under an index of text labels.
    shuffled = epil.sample(frac=1.0, random_state=7)
    shuffled.index = "row" + shuffled.index.astype(str)
    stats = fit(shuffled).obstats()
    assert list(stats.index) == list(shuffled.index)
    ordered = fit(epil).obstats()
    ordered.index = "row" + ordered.index.astype(str)
    # The same observation gets the same statistics; with an exchangeable working correlation
    # only the order of sums differs.
    np.testing.assert_allclose(stats.loc[ordered.index], ordered, rtol=1e-9)


def test_obstats_are_kept_only_on_request(epil):
    result = clustfit.fit(epil, "y ~ trt", dist="poisson", subject="subject")
    with pytest.raises(ValueError, match="obstats=True"):
        result.obstats()


def test_float_columns_are_read_in_place(epil):
    from clustfit._columns import column_entries

    entries, _ = column_entries(epil, ["lbase", "y", "trt"])
    lbase, y, trt = entries
    # A float64 column goes over as a view of the frame; integers once converted; text as codes.
    assert np.shares_memory(lbase[1], epil["lbase"].to_numpy())
    assert y[1].dtype == np.float64 and not np.shares_memory(y[1], epil["y"].to_numpy())
    assert sorted(trt[2]) == ["placebo", "progabide"] and trt[1].dtype == np.int32


def test_tiny_memory_budget_spills_and_gives_the_same_fit(epil, reference):
    # A 1-kilobyte budget sends the engine's row files to scratch files.
    assert_same_fit(fit(epil, memory="1K"), reference)
    assert_same_fit(fit(epil), reference)


def test_computed_term_fits_as_the_column_computed_beforehand(epil):
    computed = fit(epil, MODEL + " + I(lbase^2)")
    given = fit(epil.assign(lbase_squared=epil["lbase"] ** 2), MODEL + " + lbase_squared")
    assert list(computed.params.index[-1:]) == ["I(lbase^2)"]
    assert "I(lbase^2)" not in epil.columns  # the caller's frame is left as it was
    for column in ("estimate", "se"):
        np.testing.assert_allclose(
            computed.params[column].to_numpy(), given.params[column].to_numpy(), rtol=1e-12
        )
