import os
from pathlib import Path

import pytest

from arvex.errors import CoreNotFoundError
from arvex.runner import find_core

REPOSITORY = Path(__file__).resolve().parents[2]
DATA = Path(__file__).resolve().parent / "data"


@pytest.fixture(scope="session")
def core() -> Path:
    """The arvex-core under test: $ARVEX_CORE (CTest sets it), else whatever find_core finds."""
    try:
        return find_core(os.environ.get("ARVEX_CORE"))
    except CoreNotFoundError as error:
        pytest.skip(f"no arvex-core to run: {error}")
