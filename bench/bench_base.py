"""Foundation benchmarks: finite data range and float64 array intake."""
import numpy as np

import _trelvik_core as tc
from runner import compare


def main():
    rng = np.random.default_rng(0)
    x = rng.standard_normal(10_000_000)
    x[::1000] = np.nan

    def numpy_range():
        a = x[np.isfinite(x)]
        return a.min(), a.max()

    assert tc.data_range(x) == tuple(float(v) for v in numpy_range())
    compare("data_range 1e7 float64 vs numpy isfinite+min/max",
            lambda: tc.data_range(x), numpy_range, "numpy")
    # F64Data intake: positive_range of an all-negative array does no range work
    # beyond one compare per value, so the time is dominated by the copy.
    neg = -np.abs(x) - 1.0
    compare("F64Data intake 1e7 (positive_range, no hits) vs x.copy()",
            lambda: tc.positive_range(neg), lambda: neg.copy(), "x.copy()")


if __name__ == "__main__":
    main()
