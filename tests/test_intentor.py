import gc

import pytest

from tarvix import gatebook, intentor


def test_cross_module_subclass_and_python_override():
    assert issubclass(gatebook.X_p, intentor.Intentor)

    class Mine(gatebook.X_p):
        def will(self, w, cp):
            w["phase"] = 42

    assert Mine(q=1).get_pd({"b": 2}) == {"b": 2, "phase": 42, "q": 1}


def test_positional_constructor_argument_rejected():
    with pytest.raises(TypeError):
        intentor.Intentor(1)


def test_reference_cycle_through_kw_is_collected():
    i = intentor.Intentor()
    i.kw["self"] = i
    del i
    assert gc.collect() >= 1
