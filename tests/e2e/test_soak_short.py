"""A short soak: a few hundred subscribers come and go for about 25 seconds."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "soak"))
import soak  # noqa: E402


def test_short_soak():
    report, failures = soak.run(seconds=25, steady=200, churners=100, channels=6)
    print("\n".join(f"{k}: {v}" for k, v in report.items()))
    assert not failures, "\n".join(failures)
