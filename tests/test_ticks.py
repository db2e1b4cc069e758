"""nice_ticks: the step search, the cleaning of tick values, the label decimals
and the exact fixed-point label text, plus the degenerate and refused ranges."""
import math
import random

import pytest

import _trelvik_core as core

INF = math.inf
NAN = math.nan


def values(ticks):
    return [v for v, _ in ticks]


def labels(ticks):
    return [s for _, s in ticks]


def is_negative_zero(v):
    return v == 0.0 and math.copysign(1.0, v) < 0


class TestSpecifiedRanges:
    @pytest.mark.parametrize(
        "vmin, vmax, max_ticks, expected_values, expected_labels",
        [
            (0, 1, 7, [0, 0.2, 0.4, 0.6, 0.8, 1.0], ["0.0", "0.2", "0.4", "0.6", "0.8", "1.0"]),
            (0, 100, 7, [0, 20, 40, 60, 80, 100], ["0", "20", "40", "60", "80", "100"]),
            (100, 0, 7, [0, 20, 40, 60, 80, 100], ["0", "20", "40", "60", "80", "100"]),
            (0, 10, 5, [0, 2.5, 5, 7.5, 10], ["0.0", "2.5", "5.0", "7.5", "10.0"]),
            (-1, 1, 5, [-1, -0.5, 0, 0.5, 1], ["-1.0", "-0.5", "0.0", "0.5", "1.0"]),
            (0.1, 0.4, 2, [0.1, 0.4], ["0.1", "0.4"]),
            (3, 3, 7, [3], ["3"]),
            (0.3, 0.3, 7, [0.3], ["0"]),
            (0, 1e20, 7, [0, 2e19, 4e19, 6e19, 8e19, 1e20],
             ["0", "20000000000000000000", "40000000000000000000", "60000000000000000000",
              "80000000000000000000", "100000000000000000000"]),
            (0, 1e-10, 7, [0, 2e-11, 4e-11, 6e-11, 8e-11, 1e-10],
             ["0.00000000000", "0.00000000002", "0.00000000004", "0.00000000006",
              "0.00000000008", "0.00000000010"]),
        ],
    )
    def test_values_and_labels(self, vmin, vmax, max_ticks, expected_values, expected_labels):
        ticks = core.nice_ticks(vmin, vmax, max_ticks)
        # Exact equality: 0.6 must be the cleaned 0.6, not 0.6000000000000001.
        assert values(ticks) == expected_values
        assert labels(ticks) == expected_labels
        assert all(type(v) is float and type(s) is str for v, s in ticks)

    def test_first_tick_is_positive_zero(self):
        # ceil((0 - eps) / 0.2) is -0.0; the stored tick must be +0.
        v = core.nice_ticks(0, 1)[0][0]
        assert v == 0.0 and not is_negative_zero(v)

    @pytest.mark.parametrize(
        "vmin, vmax, expected_label, check",
        [
            (-INF, 0.0, "-inf", lambda v: v == -INF),
            (1.0, NAN, "NaN", math.isnan),
            (NAN, 1.0, "1", lambda v: v == 1.0),
            (INF, INF, "inf", lambda v: v == INF),
            (NAN, NAN, "NaN", math.isnan),
            (5.0, INF, "5", lambda v: v == 5.0),
        ],
    )
    def test_non_finite_limits_give_one_tick(self, vmin, vmax, expected_label, check):
        ticks = core.nice_ticks(vmin, vmax)
        assert len(ticks) == 1
        assert check(ticks[0][0]) and ticks[0][1] == expected_label

    @pytest.mark.parametrize("max_ticks", [0, 1, 2])
    def test_budget_below_two_means_two(self, max_ticks):
        assert core.nice_ticks(0, 1, max_ticks) == core.nice_ticks(0, 1, 2)
        assert values(core.nice_ticks(0, 1, max_ticks)) == [0.0, 1.0]

    def test_negative_zero_limit_keeps_its_sign_but_not_in_the_label(self):
        one = core.nice_ticks(-0.0, -0.0)
        assert is_negative_zero(one[0][0]) and one[0][1] == "0"
        # A computed tick at zero is stored as +0 even from a -0 limit.
        ticks = core.nice_ticks(-0.0, 0.3, 2)
        assert ticks == [(0.0, "0.0")] and not is_negative_zero(ticks[0][0])


class TestLabelText:
    @pytest.mark.parametrize(
        "v, expected",
        [
            (2.5, "2"),      # exact tie rounds to even
            (3.5, "4"),
            (0.5, "0"),
            (-0.5, "0"),     # "-0" loses its sign
            (-1.5, "-2"),
            (-0.3, "0"),
            (1e22, "10000000000000000000000"),
            (1.5e300, format(1.5e300, ".0f")),
            (-123456789.75, "-123456790"),
        ],
    )
    def test_degenerate_range_labels_round_exactly(self, v, expected):
        # An equal pair takes the label step 1, i.e. zero decimals.
        assert core.nice_ticks(v, v) == [(v, expected)]

    def test_labels_never_use_an_exponent(self):
        for lo, hi in [(0, 1e300), (-1e-300, 1e-300), (1e-320, 4e-320), (0, 7e15)]:
            for _, s in core.nice_ticks(lo, hi):
                assert "e" not in s and "E" not in s, (lo, hi, s)


def expected_decimals(step):
    for d in range(17):
        y = 10.0**d * abs(step)
        if y >= 0.999999999 and abs(y - round(y)) < y * 1e-6:
            return d
    return 17


def python_label(v, d):
    s = format(v, f".{d}f")
    if s.startswith("-0") and set(s[1:]) <= set("0."):
        s = s[1:]
    return s


def random_ranges(seed, count):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        scale = 10.0 ** rng.randint(-12, 12)
        a = rng.uniform(-1, 1) * scale
        b = a + rng.uniform(1e-6, 50) * scale * rng.choice([1, -1])
        out.append((a, b, rng.randint(0, 15)))
    return out


def check_ticks(vmin, vmax, max_ticks):
    ticks = core.nice_ticks(vmin, vmax, max_ticks)
    where = (vmin, vmax, max_ticks, ticks)
    lo, hi = min(vmin, vmax), max(vmin, vmax)
    n = max(max_ticks, 2)
    vs = values(ticks)
    assert vs == sorted(vs), where
    if vs == [lo, hi]:
        return  # no multiple of the step inside: the limits themselves
    assert 1 <= len(vs) <= n + 1, where
    span = hi - lo
    assert all(lo - 1e-6 * span <= v <= hi + 1e-6 * span for v in vs), where
    if len(vs) < 2:
        return
    step = vs[1] - vs[0]
    mant = step / 10.0 ** math.floor(math.log10(step))
    assert any(abs(mant - m) < 1e-6 for m in (1, 2, 2.5, 5, 10)), where
    d = expected_decimals(step)
    assert labels(ticks) == [python_label(v, d) for v in vs], where


class TestTickProperties:
    """Over many random ranges: ticks lie on nice multiples inside the limits,
    there are at most about max_ticks of them, and each label is Python's own
    correctly rounded fixed-point text with the decimals the step needs."""

    @pytest.mark.parametrize("seed", range(4))
    def test_random_ranges(self, seed):
        for vmin, vmax, max_ticks in random_ranges(seed, 100):
            check_ticks(vmin, vmax, max_ticks)

    def test_labels_match_python_formatting_when_decimals_are_many(self):
        ticks = core.nice_ticks(1.0, 1.0 + 3e-12)
        d = len(ticks[0][1].split(".")[1])
        assert d >= 12
        assert [s for _, s in ticks] == [python_label(v, d) for v, _ in ticks]


class TestRefusedAndExtremeRanges:
    @pytest.mark.parametrize("vmin, vmax", [(-1e308, 1e308), (1.7e308, -1.7e308)])
    def test_overflowing_difference_is_refused(self, vmin, vmax):
        with pytest.raises(ValueError, match="overflow"):
            core.nice_ticks(vmin, vmax)

    def test_huge_budget_is_refused_not_allocated(self):
        with pytest.raises(ValueError, match="ticks"):
            core.nice_ticks(0.0, 1.0, 10**15)
        # A large but sane budget still works: step 0.001 fits 1000 intervals.
        ticks = core.nice_ticks(0.0, 1.0, 1001)
        assert len(ticks) == 1001 and ticks[500] == (0.5, "0.500")

    def test_range_beyond_two_to_the_53_terminates(self):
        # first/last exceed 2**53, where k + 1.0 == k; the loop must still stop.
        ticks = core.nice_ticks(1e17, 1e17 + 64)
        assert 1 <= len(ticks) <= 8

    @pytest.mark.parametrize("vmin, vmax", [(0.0, 5e-324), (-5e-324, 5e-324), (1e-320, 3e-320)])
    def test_subnormal_ranges_do_not_fail(self, vmin, vmax):
        ticks = core.nice_ticks(vmin, vmax)
        assert 1 <= len(ticks) <= 8
        assert all(min(vmin, vmax) <= v <= max(vmin, vmax) for v in values(ticks))


class TestArguments:
    def test_keywords_and_defaults(self):
        assert core.nice_ticks(vmax=1, vmin=0) == core.nice_ticks(0, 1, 7)
        assert core.nice_ticks.__text_signature__ == "(vmin, vmax, max_ticks=7)"
        assert core.nice_ticks.__doc__.splitlines() == [
            'Locate "nice" axis ticks for `[vmin, vmax]`, returning `(value, label)`',
            "pairs. Backed by `trelvik_layout::ticks`.",
        ]

    @pytest.mark.parametrize(
        "args, exc, name",
        [
            (("a", 1), TypeError, "vmin"),
            ((0, None), TypeError, "vmax"),
            ((0, 1, 2.5), TypeError, "max_ticks"),
            ((0, 1, -1), OverflowError, None),
        ],
    )
    def test_conversion_errors(self, args, exc, name):
        with pytest.raises(exc) as info:
            core.nice_ticks(*args)
        if name:
            assert str(info.value).startswith(f"argument '{name}': ")
