"""`pip install ./python` as a user does it (into a fresh virtual environment, offline, from a
copy so the checkout stays clean), then the example script and the `arvex` command from there."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import DATA, REPOSITORY


@pytest.fixture(scope="module")
def installed(tmp_path_factory) -> Path:
    """The venv's bin directory, with the package installed from a copy of python/."""
    root = tmp_path_factory.mktemp("install")
    source = root / "source"
    shutil.copytree(REPOSITORY / "python", source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    # The system site packages give the venv numpy and matplotlib (and setuptools to build with).
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", root / "venv"], check=True, timeout=120)
    pip = [root / "venv" / "bin" / "pip", "install", "--no-build-isolation", "--no-index", "--quiet", source]
    subprocess.run(pip, check=True, timeout=300)
    return root / "venv" / "bin"


def isolated_env() -> dict:
    # Nothing of the checkout on the module path: the installed copy must stand on its own.
    return {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}


def test_the_installed_package_runs_the_example(installed, core, tmp_path):
    env = dict(isolated_env(), ARVEX_CORE=str(core))
    example = REPOSITORY / "examples" / "python" / "build_and_run.py"
    done = subprocess.run([installed / "python", example, "--frames", "300", "--slots", "2", "--out", "plots"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "300 frames completed" in done.stdout
    where = subprocess.run([installed / "python", "-c", "import arvex; print(arvex.__file__)"], cwd=tmp_path,
                           env=env, capture_output=True, text=True, timeout=60)
    assert str(installed.parent) in where.stdout
    for name in ("node_times", "worker_utilisation", "latency", "latency_over_frames", "gantt"):
        assert (tmp_path / "plots" / f"{name}.png").stat().st_size > 0


def test_the_installed_command_plots_a_recorded_run(installed, tmp_path):
    done = subprocess.run([installed / "arvex", "plot", DATA / "fanout_barrier.report.json",
                           "--trace", DATA / "fanout_barrier.trace.json", "-o", "out", "--format", "svg"],
                          cwd=tmp_path, env=isolated_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [
        "gantt.svg", "latency.svg", "latency_over_frames.svg", "node_times.svg", "worker_utilisation.svg"]
