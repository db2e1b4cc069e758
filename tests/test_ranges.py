"""Finite data ranges for autoscaling."""
import math
import sys

import numpy as np
import pytest

import _trelvik_core as tc

NAN, INF = math.nan, math.inf
M = sys.float_info.max


def same(a, b):
    """Equality that also tells +0.0 from -0.0."""
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b and math.copysign(1, a) == math.copysign(1, b) if isinstance(a, float) else a == b


@pytest.fixture(params=["list", "array"])
def as_input(request):
    return (lambda v: list(v)) if request.param == "list" else (lambda v: np.array(v, dtype=float))


class TestDataRange:
    @pytest.mark.parametrize("values, expected", [
        ([], None),
        ([NAN, INF, -INF], None),
        ([3, NAN, 1], (1.0, 3.0)),
        ([0.0, -0.0], (0.0, 0.0)),
        ([-0.0, 0.0], (-0.0, -0.0)),
        ([5.0], (5.0, 5.0)),
        ([INF, 2.0, -INF, NAN, -1.0], (-1.0, 2.0)),
        ([1.0, -0.0, 2.0, 0.0], (-0.0, 2.0)),
    ])
    def test_cases(self, as_input, values, expected):
        assert same(tc.data_range(as_input(values)), expected)

    @pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 1001])
    def test_every_position_matters(self, n):
        # A lone extreme at any index (vector lanes and tail alike) is found.
        for i in range(n):
            v = np.ones(n)
            v[i] = -5.0
            assert tc.data_range(v) == (-5.0, 1.0 if n > 1 else -5.0)

    def test_large_random_against_numpy(self):
        rng = np.random.default_rng(1)
        x = rng.standard_normal(100_003)
        x[rng.integers(0, x.size, 500)] = NAN
        x[rng.integers(0, x.size, 5)] = INF
        f = x[np.isfinite(x)]
        assert tc.data_range(x) == (f.min(), f.max())

    def test_zero_sign_with_vector_lanes(self):
        v = np.full(64, 0.0)
        v[37] = -0.0
        v[0:5] = [3.0, 1.0, 2.0, 1.0, 1.5]
        assert same(tc.data_range(-v[5:]), (-0.0, -0.0))  # first qualifying zero is -0.0
        assert same(tc.data_range(v[5:]), (0.0, 0.0))


class TestPositiveRange:
    @pytest.mark.parametrize("values, expected", [
        ([-1, 0, 2, 5], (2.0, 5.0)),
        ([0, -3], None),
        ([5e-324], (5e-324, 5e-324)),
        ([INF, NAN, -0.0, 3.0], (3.0, 3.0)),
    ])
    def test_cases(self, as_input, values, expected):
        assert same(tc.positive_range(as_input(values)), expected)


class TestPairedRange:
    @pytest.mark.parametrize("xs, ys, expected", [
        ([1, 100, 2], [1, NAN, 3], ((1.0, 2.0), (1.0, 3.0))),
        ([1, 2, 3], [4, 5], ((1.0, 2.0), (4.0, 5.0))),
        ([NAN], [1.0], None),
        ([], [], None),
    ])
    def test_cases(self, as_input, xs, ys, expected):
        assert same(tc.paired_range(as_input(xs), as_input(ys)), expected)

    def test_large_against_numpy(self):
        rng = np.random.default_rng(2)
        x, y = rng.standard_normal((2, 10_001))
        x[::7] = NAN
        y[::11] = INF
        ok = np.isfinite(x) & np.isfinite(y)
        assert tc.paired_range(x, y) == ((x[ok].min(), x[ok].max()), (y[ok].min(), y[ok].max()))


class TestOffsetRange:
    @pytest.mark.parametrize("values, offsets, two_sided, expected", [
        ([10], [2], True, (8.0, 12.0)),
        ([10], [2], False, (12.0, 12.0)),
        ([M], [M], True, (0.0, 0.0)),
        ([1, 2, 3], [1], True, (0.0, 2.0)),
        ([NAN], [1], True, None),
    ])
    def test_cases(self, as_input, values, offsets, two_sided, expected):
        assert same(tc.offset_range(as_input(values), as_input(offsets), two_sided), expected)

    def test_default_is_two_sided(self):
        assert tc.offset_range([10.0], [2.0]) == (8.0, 12.0)

    def test_zero_sign_follows_candidate_order(self):
        # Candidates in order: d0 = -0.0 - 0.0 = -0.0, u0 = -0.0 + 0.0 = 0.0.
        assert same(tc.offset_range([-0.0], [0.0]), (-0.0, -0.0))
        assert same(tc.offset_range([-0.0], [0.0], False), (0.0, 0.0))
