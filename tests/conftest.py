"""Fixtures shared by several test files."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def gallery_dir(tmp_path_factory):
    """The example gallery rendered once per test session (every format and the
    index page), with the module the tests import."""
    out = tmp_path_factory.mktemp("gallery")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, str(ROOT / "examples" / "run_gallery.py"), str(out)],
                   check=True, capture_output=True, env=env, timeout=900)
    return out
