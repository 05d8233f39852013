"""Shared set-up of the package's tests: where the program, the reference cases and the
examples are (ctest passes them in the environment; the defaults suit a run from the
repository root after `cmake --build build`)."""

import os
import pathlib

import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = pathlib.Path(os.environ.get("CLUSTFIT_PROGRAM", ROOT / "build" / "bin" / "clustfit"))
FIXTURES = pathlib.Path(os.environ.get("CLUSTFIT_FIXTURES_DIR", ROOT / "tests" / "data" / "fixtures"))
EXAMPLES = pathlib.Path(os.environ.get("CLUSTFIT_EXAMPLES_DIR", ROOT / "examples"))


def read_csv(path):
    """A data file read as the program reads it: blank, "." and "NA" cells are missing, and
    numbers parse to the nearest double (pandas' default parser can be an ulp off)."""
    return pd.read_csv(
        path, keep_default_na=False, na_values=["", ".", "NA"], float_precision="round_trip"
    )


@pytest.fixture(scope="session")
def epil():
    return read_csv(EXAMPLES / "epil.csv")
