"""The result of a fit: the program's tables as DataFrames, and the estimates in the shapes
Python users work with."""

import collections
import json
import math

import numpy as np
import pandas as pd

Message = collections.namedtuple("Message", ["severity", "code", "symbol", "text"])


def _table_frame(table):
    columns = [column["name"] for column in table["columns"]]
    frame = pd.DataFrame.from_records(table["rows"], columns=columns)
    for column in table["columns"]:
        if column["type"] == "double":
            frame[column["name"]] = frame[column["name"]].astype(np.float64)
    frame.attrs["name"] = table["name"]
    frame.attrs["title"] = table["title"]
    frame.attrs["labels"] = {column["name"]: column["label"] for column in table["columns"]}
    frame.attrs["footnotes"] = list(table["footnotes"])
    return frame


def _description(tables, table, label):
    frame = tables.get(table)
    if frame is None:
        return None
    rows = frame.loc[frame["Description"] == label, "Value"]
    return rows.iloc[0] if len(rows) else None


def _criterion(tables, table, label):
    frame = tables.get(table)
    if frame is None:
        return math.nan
    rows = frame.loc[frame["Criterion"] == label, "Value"]
    return float(rows.iloc[0]) if len(rows) else math.nan


def _parameter_label(effect, levels):
    return effect if not levels else f"{effect}[{','.join(levels)}]"


class FitResult:
    """One fit. Attributes:

    params: DataFrame indexed by parameter label ("trt[placebo]") with columns effect, levels
        (a tuple of level texts), estimate, se (empirical; the model-based one without a
        subject, where no empirical covariance is formed), se_model, lower, upper, z, p (of se).
    cov, cov_model: covariance of the estimates (empirical, model-based) labelled by parameter;
        aliased parameters have zero rows and columns. cov is cov_model without a subject.
    working_correlation: DataFrame labelled by the within-subject levels (positions without
        one); None without a subject.
    scale, qic, qicu (NaN when not formed), nobs, n_clusters (None without a subject),
    converged, iterations, sandwich (the empirical covariance: "robust", "md" or "kc"), tables (every table of the program by name), messages,
    status (the program's exit status).
    ip_weights: a fit weighted for dropout: the inverse-probability weight of every data row as
        a 1-D array in data order (NaN on rows the fit did not use); None otherwise.
    dropout_params: the dropout model's estimates ("MissModelPEst") indexed by parameter; None
        without dropout weighting.
    """

    def __init__(self, native, index, formula):
        output = json.loads(native["json"])
        self.status = int(output["status"])
        self.worst_severity = int(output["worstSeverity"])
        self.messages = [
            Message(m["severity"], m["code"], m["symbol"], m["text"]) for m in output["messages"]
        ]
        self.tables = {table["name"]: _table_frame(table) for table in output["tables"]}
        self.formula = formula
        self._text = native["text"]
        self._index = index
        self._obstats = native["obstats"]
        self.converged = bool(native["converged"])
        self.iterations = int(native["iterations"])
        self.sandwich = str(native["sandwich"])
        self.scale = float(native["scale"])
        weights = native.get("ip_weights")
        self.ip_weights = None if weights is None else np.asarray(weights).reshape(-1)
        dropout = self.tables.get("MissModelPEst")
        self.dropout_params = None if dropout is None else dropout.set_index("Parameter")
        self.qic = _criterion(self.tables, "FitCriteria", "QIC")
        self.qicu = _criterion(self.tables, "FitCriteria", "QICu")
        nobs = self.tables.get("NObs")
        used = None if nobs is None else nobs.loc[nobs["Label"] == "Number of Observations Used"]
        self.nobs = int(used["N"].iloc[0]) if used is not None and len(used) else 0
        clusters = _description(self.tables, "GEEModelInfo", "Number of Clusters")
        self.n_clusters = int(clusters) if clusters is not None else None
        self._build_params(native)
        self._build_working_correlation()

    def _build_params(self, native):
        empirical = self.tables.get("GEEEmpPEst")
        model = self.tables.get("GEEModPEst")
        primary = empirical if empirical is not None else model
        if primary is None:
            self.params = None
            self.cov = self.cov_model = None
            return
        level_columns = [c for c in primary.columns if c.startswith("Level")]
        effects = list(primary["Parm"])
        levels = [
            tuple(str(row[c]) for c in level_columns if row[c] is not None and row[c] == row[c])
            for _, row in primary.iterrows()
        ]
        labels = [_parameter_label(e, l) for e, l in zip(effects, levels)]
        self.params = pd.DataFrame(
            {
                "effect": effects,
                "levels": levels,
                "estimate": primary["Estimate"].to_numpy(),
                "se": primary["StdErr"].to_numpy(),
                "se_model": (model if model is not None else primary)["StdErr"].to_numpy(),
                "lower": primary["LowerCL"].to_numpy(),
                "upper": primary["UpperCL"].to_numpy(),
                "z": primary["Z"].to_numpy(),
                "p": primary["ProbZ"].to_numpy(),
            },
            index=pd.Index(labels, name="parameter"),
        )
        active = np.array([c == "1" for c in native["active"]], dtype=bool)
        self.cov_model = self._labelled_cov(native["cov_model"], active, labels)
        cov = native["cov"] if native["cov"] is not None else native["cov_model"]
        self.cov = self._labelled_cov(cov, active, labels)

    @staticmethod
    def _labelled_cov(matrix, active, labels):
        if matrix is None:
            return None
        if len(active) != len(labels) or active.sum() != matrix.shape[0]:
            return None
        full = np.zeros((len(labels), len(labels)))
        full[np.ix_(active, active)] = matrix
        return pd.DataFrame(full, index=labels, columns=labels)

    def _build_working_correlation(self):
        table = self.tables.get("WorkingCorrelation")
        if table is None:
            self.working_correlation = None
            return
        names = [c for c in table.columns if c != "RowName"]
        labels = [table.attrs["labels"][c] for c in names]
        self.working_correlation = pd.DataFrame(
            table[names].to_numpy(), index=list(table["RowName"]), columns=labels
        )

    def summary(self):
        """The program's text output: every table, then the messages."""
        return self._text

    def __str__(self):
        return self._text

    def obstats(self):
        """Per-observation statistics aligned with the input rows (fit with obstats=True; missing
        where the fit could not form them): predicted, lower, upper, linear_predictor, linear_predictor_se, residual,
        pearson_residual."""
        from . import _clustfit

        if self._obstats is None:
            raise ValueError("no per-observation statistics: fit with obstats=True")
        return pd.DataFrame(
            self._obstats, index=self._index, columns=list(_clustfit.observation_stat_columns)
        )

    def score_tests(self):
        """The generalized score test of each effect (fit with score_tests=True)."""
        table = self.tables.get("ScoreTests")
        if table is None:
            raise ValueError("no score tests: fit with score_tests=True")
        return table
