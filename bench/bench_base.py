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
    # F64Data intake (the owned copy every lock-releasing entry point takes):
    # hist2d with an empty ys converts all of xs and then has zero vertices to
    # bin, so its time is the intake of xs plus call overhead.
    assert tc.hist2d(x, [], 1, 1, 0.0, 1.0, 0.0, 1.0) == [0.0]
    compare("F64Data intake 1e7 (hist2d, empty ys) vs x.copy()",
            lambda: tc.hist2d(x, [], 1, 1, 0.0, 1.0, 0.0, 1.0), lambda: x.copy(), "x.copy()")


if __name__ == "__main__":
    main()
