"""scikit-learn's estimator checks, one test each, over configurations of vexo.KMeans (the starts, several runs,
tol and a pass limit), the checks expected to fail declared precisely with their reasons."""
import inspect
from functools import partial

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

import vexo

CONFIGURATIONS = [
    vexo.KMeans(),
    vexo.KMeans(init="random", n_init=3),
    vexo.KMeans(init="origin", n_init=2, tol=1e-4),
    vexo.KMeans(max_iter=5, algorithm="elkan"),
]

ZERO_WEIGHTS = ("a weight of 0 leaves the point out of the means and the inertia, but the check shuffles the rows, "
                "and starts drawn in the other order number the same clusters otherwise (scikit-learn's KMeans "
                "fails it too)")
# By the check's test id: its name, with a variant's keywords. Its case of weights 1 (kind=ones) passes.
EXPECTED_FAILURES = {"check_sample_weights_invariance(kind=zeros)": ZERO_WEIGHTS}
# The zero-weight case has names of its own from scikit-learn 1.6 on (check_sample_weight_equivalence, split
# by dense and sparse data in 1.7), where expected_failed_checks takes the expected failures by name.
EXPECTED_FAILURES_BY_NAME = {name: ZERO_WEIGHTS for name in (
    "check_sample_weight_equivalence", "check_sample_weight_equivalence_on_dense_data",
    "check_sample_weight_equivalence_on_sparse_data")}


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


if "expected_failed_checks" in inspect.signature(parametrize_with_checks).parameters:
    scikit_learn_checks = parametrize_with_checks(
        CONFIGURATIONS, expected_failed_checks=lambda estimator: dict(EXPECTED_FAILURES_BY_NAME))
else:
    scikit_learn_checks = precisely_marked(parametrize_with_checks(CONFIGURATIONS))


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.SkipTestWarning")
@scikit_learn_checks
def test_scikit_learn_check(estimator, check):
    check(estimator)

