"""clustfit: marginal regression models for clustered data by generalized estimating equations.

    import clustfit
    result = clustfit.fit(df, "y ~ trt + period", dist="poisson", subject="id", corr="exch")
    print(result.summary())
    result.params

The fit runs in the same engine as the clustfit program, with its formula language and options;
it releases the GIL while it runs.
"""

import os
import warnings

import pandas as pd

# Installed packages carry the plug-ins beside the module; a build tree finds them itself.
_here = os.path.dirname(os.path.abspath(__file__))
if os.path.exists(os.path.join(_here, "libclustfit.so")):
    os.environ.setdefault("CLUSTFIT_PLUGIN_DIR", _here)

from . import _clustfit  # noqa: E402
from ._columns import column_entries, row_count  # noqa: E402
from ._request import (  # noqa: E402
    FixedCorrelationFile,
    keyword_message,
    request_args,
    variable_names,
)
from ._result import FitResult, Message  # noqa: E402

__all__ = ["fit", "FitResult", "FitError", "FitWarning", "Message"]

_WARNING = 2
_ERROR = 4


class FitError(RuntimeError):
    """The engine could not fit the model. `messages` holds the engine's messages; `result` what
    the fit formed before it failed (its tables and messages), when anything."""

    def __init__(self, message, messages, result=None):
        super().__init__(message)
        self.messages = messages
        self.result = result


class FitWarning(UserWarning):
    """A warning of the engine (a fit that did not converge, say)."""


def fit(
    data,
    formula,
    *,
    dist=None,
    link=None,
    subject=None,
    within=None,
    corr=None,
    weights=None,
    freq=None,
    offset=None,
    event=None,
    descending=False,
    ref=None,
    alpha=0.05,
    max_iter=50,
    converge=1e-4,
    scale=None,
    threads=None,
    memory=None,
    score_tests=False,
    classes=None,
    init=None,
    singular=None,
    obstats=False,
    sandwich="robust",
    dropout_model=None,
    dropout_prev=None,
    dropout_weights=None,
    weight_limit=None,
):
    """Fits `formula` ("y ~ a + b + a:b", "events/trials ~ ...", C(x) for a class variable) to
    `data`, a pandas DataFrame or a dict of arrays. Options have the names and defaults of the
    program's options: dist, link, subject (a name or a list forming one crossed subject), within,
    corr ("ind", "exch", "ar1", "unstr", "mdep:M", or a fixed matrix as a 2-D array), weights,
    freq, offset, event, descending, ref, alpha, max_iter, converge, scale (held fixed), threads,
    memory (bytes, or "512M"), score_tests; classes names numeric columns to treat as class
    variables, init gives starting values, singular the pivot tolerance, and obstats=True keeps
    the per-observation statistics for result.obstats() (like the program's --obstats).
    sandwich picks the empirical covariance: "robust" (the usual sandwich), "md" (Mancl-DeRouen)
    or "kc" (Kauermann-Carroll), as the program's --sandwich; result.sandwich tells which one the
    fit applied ("robust" after a fallback, with a warning).
    dropout_model ("male + agec", "1"), dropout_prev, dropout_weights ("obs" or "subject") and
    weight_limit weight the fit for dropout as the program's --dropout-model, --dropout-prev,
    --dropout-weights and --weight-limit (subject and within needed; a row whose response is
    missing is a missed visit); result.ip_weights then holds the weights by data row.

    Raises ValueError for an invalid request (the message names the keyword or column) and
    FitError when the engine fails; the engine's warnings go through the warnings module.
    """
    if not isinstance(formula, str):
        raise TypeError("formula must be a string such as 'y ~ x'")
    if not isinstance(data, (pd.DataFrame, dict)):
        raise TypeError("data must be a pandas DataFrame or a dict of arrays")
    options = dict(
        dist=dist,
        link=link,
        subject=subject,
        within=within,
        weights=weights,
        freq=freq,
        offset=offset,
        event=event,
        descending=descending,
        ref=ref,
        alpha=alpha,
        max_iter=max_iter,
        converge=converge,
        scale=scale,
        threads=threads,
        memory=memory,
        score_tests=score_tests,
        classes=classes,
        init=init,
        singular=singular,
        sandwich=sandwich,
        dropout_model=dropout_model,
        dropout_prev=dropout_prev,
        dropout_weights=dropout_weights,
        weight_limit=weight_limit,
    )
    named = variable_names(options)
    keys = list(data.keys())
    if len({str(key) for key in keys}) != len(keys):
        raise ValueError("the data has two columns of the same name")
    # A column goes over when an option names it or its name occurs in the formula or the
    # dropout model's terms.
    terms = formula + " " + str(dropout_model or "")
    used = [key for key in keys if str(key) in named or str(key) in terms]
    entries, forced_class = column_entries(data, used)
    index = data.index if isinstance(data, pd.DataFrame) else pd.RangeIndex(row_count(data))
    source = "DataFrame" if isinstance(data, pd.DataFrame) else "dict"
    with FixedCorrelationFile(corr) as fixed:
        args = request_args(formula, options, fixed.corr, forced_class, source)
        native = _clustfit.fit(entries, args, source, bool(obstats))
    if native["input_error"] is not None:
        raise ValueError(keyword_message(native["input_error"]))
    result = FitResult(native, index, formula)
    for message in result.messages:
        if message.severity == _WARNING:
            warnings.warn(message.text, FitWarning, stacklevel=2)
    if result.status != 0:
        errors = [m.text for m in result.messages if m.severity >= _ERROR]
        text = "; ".join(errors) if errors else "the engine could not fit the model"
        raise FitError(text, result.messages, result)
    return result
