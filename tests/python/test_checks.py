"""scikit-learn's estimator checks, one test each, over configurations of vexo.KMeans (the starts, several runs,
tol and a pass limit), the checks expected to fail declared precisely with their reasons."""
import inspect
from functools import partial

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

import vexo
from conftest import EXPECTED_FAILURES, EXPECTED_FAILURES_BY_NAME

CONFIGURATIONS = [
    vexo.KMeans(),
    vexo.KMeans(init="random", n_init=3),
    vexo.KMeans(init="origin", n_init=2, tol=1e-4),
    vexo.KMeans(max_iter=5, algorithm="elkan"),
]


def check_id(check):
    """The check's name as scikit-learn's test ids give it: name(keyword=value,...) for a variant."""
    if not isinstance(check, partial):
        return check.__name__
    keywords = ",".join(f"{key}={value}" for key, value in check.keywords.items())
    return f"{check.func.__name__}({keywords})" if keywords else check.func.__name__


def precisely_marked(parametrized):
    """scikit-learn before 1.6 marks as expected to fail every variant of a check that the estimator's
    _xfail_checks tag names (which check_estimator needs): the marks of the parametrization replaced by strict
    ones on EXPECTED_FAILURES alone."""
    names, params = parametrized.args[:2]
    marked = []
    for param in params:
        estimator, check = getattr(param, "values", param)
        reason = EXPECTED_FAILURES.get(check_id(check))
        marked.append(pytest.param(estimator, check,
                                   marks=[pytest.mark.xfail(reason=reason, strict=True)] if reason else []))
    return pytest.mark.parametrize(names, marked, **parametrized.kwargs)


if "expected_failed_checks" in inspect.signature(parametrize_with_checks).parameters:  # 1.6 on
    scikit_learn_checks = parametrize_with_checks(
        CONFIGURATIONS, expected_failed_checks=lambda estimator: dict(EXPECTED_FAILURES_BY_NAME))
else:
    scikit_learn_checks = precisely_marked(parametrize_with_checks(CONFIGURATIONS))


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.SkipTestWarning")
@scikit_learn_checks
def test_scikit_learn_check(estimator, check):
    check(estimator)

