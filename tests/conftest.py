import importlib
import threading

import pytest

from support import builds


def _whole_suite(config) -> bool:
    """Whether the run selects directories rather than named files or tests."""
    import pathlib

    args = config.args or [str(config.rootpath / "tests")]
    return any(pathlib.Path(a.split("::")[0]).is_dir() for a in args)


def pytest_sessionstart(session):
    """In the controller (an xdist worker has ``workerinput``), before any worker starts:
    the module is imported once, so that an editable install rebuilds a changed source
    here rather than in every worker at once; and a run of the whole suite makes every
    test build in the background while the first tests run (a test that needs one waits
    for it on the build's lock)."""
    config = session.config
    if hasattr(config, "workerinput"):
        return
    importlib.import_module(builds.MODULE)
    if _whole_suite(config) and not config.getoption("collectonly", False):
        threading.Thread(target=builds.prebuild, name="prebuild", daemon=False).start()


@pytest.fixture(scope="session")
def m():
    """The native module under test."""
    from vantrel.native import linear_regressor_pseudo_huber_fast

    return linear_regressor_pseudo_huber_fast
