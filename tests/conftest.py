import pytest


@pytest.fixture(scope="session")
def m():
    """The native module under test."""
    from vantrel.native import linear_regressor_pseudo_huber_fast

    return linear_regressor_pseudo_huber_fast
