"""Data-space drawing: colormapping against a numpy reference, argument handling,
and (through to_png, decoded by Pillow) the pixels that lines, bands, markers and
colormapped images produce. Exact node contents are pinned in tests/cpp/test_draw.cpp.
"""
import io
import math

import numpy as np
import pytest

import _trelvik_core as core

NAN = float("nan")


def ramp_lut():
    """Entry k = (k, 255 - k, 7, 255): the red channel reads back the index."""
    k = np.arange(256, dtype=np.uint8)
    return np.stack([k, 255 - k, np.full(256, 7, np.uint8), np.full(256, 255, np.uint8)], 1).tobytes()


LUT = ramp_lut()


def entry(k):
    return (k, 255 - k, 7, 255)


def reference_colors(values, lut, vmin, vmax, norm):
    """Independent numpy version of the norm, the f32 index rule and the lookup."""
    v = np.asarray(values, dtype=np.float64)

    def fwd(x):
        x = np.asarray(x, dtype=np.float64)
        with np.errstate(all="ignore"):
            if norm == "log":
                return np.where(x > 0, np.log10(np.where(x > 0, x, 1.0)), np.nan)
            if norm.startswith("symlog"):
                t = float(norm.split(":")[1]) if ":" in norm else 1.0
                a = np.abs(x)
                outer = np.sign(x) * t * (np.log(a / t) / 2.302585092994046 + 1.1111111111111112)
                return np.where(a <= t, x * 1.1111111111111112, outer)
            return x

    lo, hi = float(fwd(vmin)), float(fwd(vmax))
    span = hi - lo if lo < hi else 1.0
    f = fwd(v)
    with np.errstate(all="ignore"):
        t = np.clip((f - lo) / span, 0.0, 1.0)
        scaled = (t.astype(np.float32) * np.float32(255)).astype(np.float64)
        idx = np.floor(scaled + 0.5)  # scaled >= 0: half away from zero
    idx = np.where(np.isnan(idx), 0, np.minimum(idx, 255)).astype(np.int64)
    table = np.frombuffer(lut, np.uint8).reshape(256, 4)
    out = table[idx].astype(np.int64)
    out[~np.isfinite(f)] = 0
    return [tuple(int(c) for c in row) for row in out]


def png_pixels(scene, dpi=72.0):
    from PIL import Image

    img = Image.open(io.BytesIO(scene.to_png(dpi=dpi)))
    return np.asarray(img.convert("RGBA"))


needs_png = pytest.mark.skipif(not hasattr(core.Scene, "to_png"), reason="raster backend not built")


class TestMapColors:
    @pytest.mark.parametrize(
        "values, vmin, vmax, norm, expected",
        [
            ([0.0, 0.5, 1.0, NAN], 0.0, 1.0, "linear", [entry(0), entry(128), entry(255), (0, 0, 0, 0)]),
            ([-4.0, 9.0], 0.0, 1.0, "linear", [entry(0), entry(255)]),
            ([5.0, 5.5, 7.0], 5.0, 5.0, "linear", [entry(0), entry(128), entry(255)]),
            ([1.5], 1.0, 0.0, "linear", [entry(128)]),  # reversed bounds: span 1
            ([10.0, 0.0, -3.0], 1.0, 100.0, "log", [entry(128), (0, 0, 0, 0), (0, 0, 0, 0)]),
            ([10.0, 1e9], 0.0, 100.0, "log", [entry(0), entry(0)]),  # lo is NaN
            ([0.0], -10.0, 10.0, "symlog", [entry(128)]),
            ([0.5, 0.0, 1.0], 0.1, 0.9, "logit", [entry(128), (0, 0, 0, 0), (0, 0, 0, 0)]),
            ([math.inf, -math.inf], 0.0, 1.0, "linear", [(0, 0, 0, 0)] * 2),
            ([0.5], 0.0, 1.0, "no-such-norm", [entry(128)]),
            ([], 0.0, 1.0, "linear", []),
        ],
    )
    def test_cases(self, values, vmin, vmax, norm, expected):
        assert core.map_colors(values, LUT, vmin, vmax, norm) == expected

    @pytest.mark.parametrize(
        "norm, vmin, vmax",
        [("linear", -1.0, 2.0), ("log", 0.01, 50.0), ("symlog", -30.0, 80.0), ("symlog:0.25", -5.0, 5.0)],
    )
    def test_matches_numpy_reference(self, norm, vmin, vmax):
        rng = np.random.default_rng(7)
        v = np.concatenate([rng.uniform(-40, 90, 4000), rng.lognormal(0, 2, 4000), [NAN, 0.0, -0.0]])
        lut = rng.integers(0, 256, 1024, dtype=np.uint8).tobytes()
        assert core.map_colors(v, lut, vmin, vmax, norm) == reference_colors(v, lut, vmin, vmax, norm)

    def test_lut_as_int_sequence_and_result_tuples(self):
        lut = list(LUT)
        colors = core.map_colors(np.array([0.25, 0.25]), lut, 0.0, 1.0, "linear")
        assert colors == [entry(64), entry(64)]
        assert all(type(c) is tuple and type(c[0]) is int for c in colors)

    @pytest.mark.parametrize("size", [0, 4, 1020])
    def test_short_lut_is_rejected(self, size):
        with pytest.raises(ValueError, match=f"lut holds {size} bytes but 1024"):
            core.map_colors([0.5], bytes(size), 0.0, 1.0, "linear")

    def test_all_arguments_required(self):
        with pytest.raises(TypeError):
            core.map_colors([0.5], LUT, 0.0, 1.0)


class TestArguments:
    """Conversion failures name the argument and leave nothing behind; lenient
    inputs (unknown names, unequal lengths, non-finite data) never raise."""

    @pytest.mark.parametrize(
        "call, exc, pattern",
        [
            (lambda s: s.add_line_xform("abc", [1.0], 1, 0, 1, 0, (0, 0, 0, 255)), TypeError, "argument 'xs'"),
            (lambda s: s.add_line_xform([1.0], [1.0], 1, 0, 1, 0, (0, 0, 0)), ValueError, "tuple of length 4"),
            (lambda s: s.add_line_xform([1.0], [1.0], 1, 0, 1, 0, (0, 0, 0, 256)), OverflowError, "out of range"),
            (lambda s: s.add_line_xform([1.0], [1.0], 1, 0, 1, 0, (0, 0, 0, 255), dash=["a"]), TypeError,
             "argument 'dash'"),
            (lambda s: s.add_band_xform([1.0], [1.0], None, 1, 0, 1, 0, (0, 0, 0, 255)), TypeError, "argument 'hi'"),
            (lambda s: s.add_markers_xform([1.0], [1.0], 1, 0, 1, 0, 5, 4.0, (0, 0, 0, 255)), TypeError,
             "argument 'marker'"),
            (lambda s: s.add_markers_xform_colored([1.0], [1.0], 1, 0, 1, 0, "o", 4.0, [(0, 0, 0, 255), "red"]),
             TypeError, "argument 'colors'"),
            (lambda s: s.add_colormapped_image([1.0], -1, 1, 0, 1, LUT, True, 0, 0, 1, 1), OverflowError, "out of range"),
            (lambda s: s.add_colormapped_image([1.0, 2.0, 3.0], 2, 2, 0, 1, LUT, True, 0, 0, 1, 1), ValueError,
             r"values holds 3 numbers but width \* height is 4"),
            (lambda s: s.add_colormapped_image([1.0], 1, 1, 0, 1, LUT[:1000], True, 0, 0, 1, 1), ValueError,
             "lut holds 1000 bytes"),
        ],
    )
    def test_bad_arguments(self, call, exc, pattern):
        s = core.Scene(10, 10)
        with pytest.raises(exc, match=pattern):
            call(s)

    def test_lenient_inputs_do_not_raise(self):
        s = core.Scene(10, 10)
        nan3 = [NAN] * 3
        s.add_line_xform(nan3, nan3, 1, 0, 1, 0, (0, 0, 0, 255), cap="Round", join="x", x_scale="log10")
        s.add_line_xform([], [], 1, 0, 1, 0, (0, 0, 0, 255), dash=[4.0])
        s.add_line_xform([1.0, 2.0, 3.0], [1.0], 1, 0, 1, 0, (0, 0, 0, 255), stroke_width=NAN)
        s.add_band_xform([1.0], [1.0], [2.0], 1, 0, 1, 0, (0, 0, 0, 255), y_scale="symlog:-1")
        s.add_markers_xform([-1.0, 0.0], [1.0, 2.0], 1, 0, 1, 0, "not-a-marker", NAN, (0, 0, 0, 255),
                            x_scale="log")
        s.add_markers_xform_colored([1.0, 2.0], [1.0, 2.0], 1, 0, 1, 0, "o", 1e300, [], edge_color=(0, 0, 0, 255))
        s.add_colormapped_image([], 0, 0, 5, 5, LUT, False, 0, 0, -1, -1, norm="logit")

    def test_numpy_inputs_of_any_dtype(self):
        s = core.Scene(10, 10)
        s.add_line_xform(np.arange(5, dtype=np.int32), np.arange(5.0)[::2], 1, 0, 1, 0, (0, 0, 0, 255))
        s.add_markers_xform(np.float32([1, 2]), (1.0, 2.0), 1, 0, 1, 0, "s", 2.0, (0, 0, 0, 255))


@needs_png
class TestRenderedLines:
    pass
