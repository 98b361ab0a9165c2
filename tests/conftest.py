import numpy as np
import pytest


@pytest.fixture
def rng_np():
    return np.random.default_rng(1234)
