"""Keyword arguments of clustfit.fit as the program's request, and the program's messages about
a request in the keywords' terms."""

import os
import re
import tempfile

import numpy as np

from . import _clustfit

# Option names of the program whose keyword is spelled otherwise.
_KEYWORD_OF_OPTION = {
    "model": "formula",
    "class": "classes",
    "weight": "weights",
}


def keyword_message(message):
    """The program's message with each "--option" written as the keyword that sets it."""

    def keyword(match):
        option = match.group(1)
        return _KEYWORD_OF_OPTION.get(option, option.replace("-", "_"))

    return re.sub(r"--([a-z][a-z0-9-]*)", keyword, message)


def _text(value):
    if isinstance(value, bool):
        return str(int(value))
    if isinstance(value, float):
        return repr(value)  # the shortest text that reads back as the same number
    return str(value)


def _names(value):
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    return [str(name) for name in value]


def _memory_text(memory):
    if isinstance(memory, (int, np.integer)) and not isinstance(memory, bool):
        return str(int(memory))
    return str(memory)


class FixedCorrelationFile:
    """A fixed working correlation given as a matrix, written where the request check reads it.
    A context manager: the file goes when the fit is done."""

    def __init__(self, corr):
        self.path = None
        self.corr = corr
        if corr is None or isinstance(corr, str):
            return
        matrix = np.asarray(corr, dtype=np.float64)
        handle, self.path = tempfile.mkstemp(prefix="clustfit_corr_", suffix=".csv")
        with os.fdopen(handle, "w") as out:
            for row in np.atleast_2d(matrix):
                out.write(",".join(repr(float(value)) for value in row) + "\n")
        self.corr = "fixed:" + self.path

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.path is not None:
            os.unlink(self.path)


def request_args(formula, options, corr, forced_class, source):
    """The native request for `formula` and the keyword `options` (already checked for unknown
    keywords); `corr` is the correlation text; `forced_class` numeric columns that must be class
    variables."""
    args = _clustfit.RequestArgs()
    args.model = formula
    args.data_path = source
    classes = _names(options.get("classes")) + [
        name for name in forced_class if name not in _names(options.get("classes"))
    ]
    args.class_lists = [",".join(classes)] if classes else []
    subject = _names(options.get("subject"))
    args.subject_lists = [",".join(subject)] if subject else []
    for keyword in ("dist", "link", "within", "weights", "freq", "offset"):
        value = options.get(keyword)
        if value is not None:
            setattr(args, "weight" if keyword == "weights" else keyword, str(value))
    if corr is not None:
        args.corr = corr
    args.descending = bool(options.get("descending", False))
    for keyword in (
        "event",
        "ref",
        "alpha",
        "max_iter",
        "converge",
        "singular",
        "scale",
        "threads",
        "sandwich",
        "dropout_model",
        "dropout_prev",
        "dropout_weights",
        "weight_limit",
    ):
        value = options.get(keyword)
        if value is not None:
            setattr(args, keyword, _text(value))
    if options.get("init") is not None:
        init = options["init"]
        args.init = init if isinstance(init, str) else ",".join(_text(float(v)) for v in init)
    if options.get("memory") is not None:
        args.memory = _memory_text(options["memory"])
    args.score_tests = bool(options.get("score_tests", False))
    return args


def variable_names(options):
    """The column names the options refer to."""
    named = set()
    for keyword in ("within", "weights", "freq", "offset"):
        if options.get(keyword) is not None:
            named.add(str(options[keyword]))
    named.update(_names(options.get("subject")))
    named.update(_names(options.get("classes")))
    return named
