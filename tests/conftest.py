import threading

import pytest

from support import builds


def _whole_suite(config) -> bool:
    """Whether the run selects directories rather than named files or tests."""
    import pathlib

    args = config.args or [str(config.rootpath / "tests")]
    return any(pathlib.Path(a.split("::")[0]).is_dir() for a in args)


def pytest_sessionstart(session):
    """Runs of the whole suite make every test build at once, in the background, while the
    first tests run; a test that needs a build waits for it on the build's lock.  Only the
    controller does it (an xdist worker has ``workerinput``)."""
    config = session.config
    if hasattr(config, "workerinput") or not _whole_suite(config):
        return
    if config.getoption("collectonly", False):
        return
    threading.Thread(target=builds.prebuild, name="prebuild", daemon=False).start()


@pytest.fixture(scope="session")
def m():
    """The native module under test."""
    from vantrel.native import linear_regressor_pseudo_huber_fast

    return linear_regressor_pseudo_huber_fast
