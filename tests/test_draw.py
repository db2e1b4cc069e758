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

    img = Image.open(io.BytesIO(scene.to_png(dpi=dpi, transparent=True)))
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

    def test_shared_tuples_hold_one_reference_per_item(self):
        # Several 32k blocks, so one tuple is shared across blocks; every list
        # item must own its reference (a miscount frees a tuple still in use).
        import gc
        import sys

        v = np.tile([0.0, 1.0, NAN, 0.5], 30_000)
        colors = core.map_colors(v, LUT, 0.0, 1.0, "linear")
        firsts = colors[:4]
        for k in range(4):
            assert all(c is firsts[k] for c in colors[k::4])
        before = [sys.getrefcount(t) for t in firsts]
        del colors
        gc.collect()
        after = [sys.getrefcount(t) for t in firsts]
        assert [b - a for b, a in zip(before, after)] == [30_000] * 4
        assert firsts == [entry(0), entry(255), (0, 0, 0, 0), entry(128)]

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


RED, BLUE, GREEN = (255, 0, 0, 255), (0, 0, 255, 255), (0, 160, 0, 255)


@needs_png
class TestRenderedLines:
    def test_non_finite_point_breaks_the_line(self):
        # log x: 1, 10, 0, 100, 1000 -> device x 10, 30, (dropped), 50, 70
        s = core.Scene(80, 20)
        s.add_line_xform([1.0, 10.0, 0.0, 100.0, 1000.0], [1.0] * 5, 20.0, 10.0, 0.0, 10.0, BLUE,
                         stroke_width=2.0, cap="butt", x_scale="log")
        row = png_pixels(s)[9:11, :, 3].max(axis=0)
        assert row[15:26].min() > 200 and row[55:66].min() > 200  # both runs drawn
        assert row[32:48].max() == 0  # no segment across the dropped point
        assert row[:9].max() == 0 and row[71:].max() == 0

    def test_simplified_line_covers_the_same_pixels(self):
        # a dense curve (100 points per pixel column) with jitter below the
        # threshold: thinning at 0.1 units must leave the ink where it was,
        # column by column. (Dense noise far above the threshold can lose
        # excursions along the direction: the candidate is the latest point.)
        rng = np.random.default_rng(5)
        x = np.linspace(0, 1, 20000)
        y = 0.5 + 0.45 * np.sin(9 * x) + rng.uniform(-0.0003, 0.0003, 20000)
        extents = []
        for simplify in (True, False):
            s = core.Scene(200, 100)
            s.add_line_xform(x, y, 190.0, 5.0, -90.0, 95.0, BLUE, simplify=simplify)
            alpha = png_pixels(s)[..., 3].astype(int)
            covered = alpha > 128
            cols = np.flatnonzero(covered.any(axis=0))
            rows = [np.flatnonzero(covered[:, c]) for c in cols]
            extents.append({c: (r[0], r[-1]) for c, r in zip(cols, rows)})
        thin, full = extents
        assert len(set(thin) ^ set(full)) <= 2  # a cap pixel at either end
        common = sorted(set(thin) & set(full))
        assert len(common) >= 188
        assert max(abs(thin[c][k] - full[c][k]) for c in common for k in (0, 1)) <= 1


@needs_png
class TestRenderedBands:
    @pytest.mark.parametrize("swap", [False, True])
    def test_band_fills_between_bounds(self, swap):
        # seq 0..10 along one axis, bounds 3 and 7 on the other (identity map)
        s = core.Scene(20, 20)
        s.add_band_xform([2.0, 18.0], [5.0, 5.0], [12.0, 12.0], 1.0, 0.0, 1.0, 0.0, GREEN, swap_axes=swap)
        px = png_pixels(s)
        inside = px[8, 10] if not swap else px[10, 8]  # (row, col)
        assert tuple(inside) == GREEN
        outside = px[2, 10] if not swap else px[10, 2]
        assert outside[3] == 0
        assert px[10, 0][3] == 0 and px[0, 10][3] == 0

    def test_non_finite_bound_is_skipped_not_split(self):
        s = core.Scene(30, 20)
        s.add_band_xform([2.0, 15.0, 28.0], [2.0, 2.0, 2.0], [18.0, NAN, 18.0], 1.0, 0.0, 1.0, 0.0, GREEN)
        px = png_pixels(s)
        assert tuple(px[10, 15]) == GREEN  # the ring joins upper 2 straight to upper 0


def marker_grid(count, jitter, seed=3):
    """Marker centres on a 10-unit grid, non-overlapping, offset by sub-pixel jitter."""
    rng = np.random.default_rng(seed)
    i = np.arange(count)
    x = 8.0 + 10.0 * (i % 12) + (rng.uniform(0, 1, count) if jitter else 0.0)
    y = 8.0 + 10.0 * (i // 12) + (rng.uniform(0, 1, count) if jitter else 0.0)
    return x, y


@needs_png
class TestRenderedMarkers:
    def render(self, x, y, chunks, colored=False, marker="o", edge=None):
        s = core.Scene(130, 80)
        for part in np.array_split(np.arange(len(x)), chunks):
            if colored:
                cols = [RED if k % 2 else BLUE for k in part]
                s.add_markers_xform_colored(x[part], y[part], 1.0, 0.0, 1.0, 0.0, marker, 6.0, cols,
                                            edge_color=edge, edge_width=1.0)
            else:
                s.add_markers_xform(x[part], y[part], 1.0, 0.0, 1.0, 0.0, marker, 6.0, GREEN,
                                    edge_color=edge, edge_width=1.0)
        # premultiplied, so faint edge pixels compare by ink, not by straight color
        px = png_pixels(s).astype(int)
        px[..., :3] = px[..., :3] * px[..., 3:] // 255
        return px

    @pytest.mark.parametrize("colored", [False, True])
    @pytest.mark.parametrize("marker, edge", [("o", None), ("s", BLUE), ("^", (0, 0, 0, 255))])
    def test_stamped_node_matches_exact_drawing(self, colored, marker, edge):
        # 64 markers in one node are stamped; the same markers split into two
        # nodes of 32 are drawn exactly. Off-grid centres differ only by the
        # 1/8-pixel position quantisation.
        x, y = marker_grid(64, jitter=True)
        stamped = self.render(x, y, 1, colored, marker, edge)
        exact = self.render(x, y, 2, colored, marker, edge)
        diff = np.abs(stamped - exact)
        assert exact[..., 3].sum() > 64 * 20 * 255  # markers were drawn
        # each edge moved by at most 1/16 px in x and y: <= 2 * 255/16 per pixel,
        # plus rounding; a few percent of the total ink
        assert diff.max() <= 40
        assert diff.sum() < 0.05 * exact.sum()
        # the quantisation is visible: this is the stamping path, not exact drawing
        assert diff.max() > 0

    def test_on_grid_positions_stamp_like_exact(self):
        x, y = marker_grid(64, jitter=False)
        diff = np.abs(self.render(x, y, 1) - self.render(x, y, 2))
        assert diff.max() <= 2

    def test_below_64_markers_is_exact(self):
        x, y = marker_grid(63, jitter=True)
        assert np.array_equal(self.render(x, y, 1), self.render(x, y, 3))

    def test_colored_drops_color_with_its_point(self):
        s = core.Scene(40, 12)
        s.add_markers_xform_colored([5.0, 20.0, 35.0], [1.0, -1.0, 1.0], 1.0, 0.0, 1.0, 6.0, "s", 8.0,
                                    [RED, GREEN, BLUE], y_scale="log")
        px = png_pixels(s)
        assert tuple(px[6, 5]) == RED
        assert px[6, 20][3] == 0  # the dropped point leaves no marker
        assert tuple(px[6, 35]) == BLUE  # and its color did not move on

    def test_outline_orientation(self):
        # '^' at diameter 10: apex up (y down device space), base 9.5 wide at +4
        s = core.Scene(20, 20)
        s.add_markers_xform([10.0], [10.0], 1.0, 0.0, 1.0, 0.0, "^", 10.0, RED)
        alpha = png_pixels(s)[..., 3]
        assert alpha[6].sum() < alpha[12].sum()  # narrow near the top, wide near the base
        assert alpha[4].max() == 0 or alpha[4].sum() < 255  # nothing above the apex at y=5
        assert alpha[13, 6:14].min() == 255  # base row inside (y 13 < 14)
        assert alpha[15].max() == 0  # nothing below the base at y=14
        # 's' at diameter 10 covers exactly the 10x10 pixel block 5..14
        s = core.Scene(20, 20)
        s.add_markers_xform([10.0], [10.0], 1.0, 0.0, 1.0, 0.0, "s", 10.0, RED)
        alpha = png_pixels(s)[..., 3]
        assert alpha[5:15, 5:15].min() == 255
        assert alpha.sum() == 100 * 255

    def test_line_marker_without_edge_uses_fill_color(self):
        s = core.Scene(20, 20)
        s.add_markers_xform([10.0], [10.0], 1.0, 0.0, 1.0, 0.0, "+", 12.0, RED, edge_width=0.1)
        px = png_pixels(s)
        assert tuple(px[10, 6][:3]) == RED[:3] and px[10, 6][3] > 100  # stroke >= 1 unit wide
        assert px[5, 5][3] == 0


def pile(n, w, h, seed):
    """n marker centres scattered over a w x h page (a little past its edges) and
    per-marker colors, two thirds opaque and the rest translucent."""
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(-3, w + 3, n), rng.uniform(-3, h + 3, n)
    rgb = rng.integers(0, 256, (n, 3))
    alpha = np.where(np.arange(n) % 3 == 0, rng.integers(1, 255, n), 255)
    return x, y, [tuple(int(v) for v in c) for c in np.column_stack([rgb, alpha])]


@needs_png
class TestDenseScatter:
    """A dense node skips the markers that later markers of the same node cover
    opaquely. The same markers cut into 16 nodes are each too sparse for that,
    and stamping is per marker: both must give the same bytes."""

    @staticmethod
    def render(w, h, x, y, cols, nodes, colored, edge, clip, dpi, size):
        s = core.Scene(w, h)
        if clip:
            s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(w / 2 + 0.3, h / 2 - 0.2, h / 2.5))
        for part in np.array_split(np.arange(len(x)), nodes):
            if colored:
                s.add_markers_xform_colored(x[part], y[part], 1.0, 0.0, 1.0, 0.0, "o", size,
                                            [cols[k] for k in part], edge_color=edge, edge_width=1.0)
            else:
                s.add_markers_xform(x[part], y[part], 1.0, 0.0, 1.0, 0.0, "s", size, (30, 90, 200, 255),
                                    edge_color=edge, edge_width=1.0)
        if clip:
            s.end_group()
        return s.to_png(dpi=dpi)

    @pytest.mark.parametrize("colored, edge, clip", [
        (True, None, False),
        (True, (0, 0, 0, 255), False),
        (True, (200, 0, 0, 128), True),
        (False, None, True),
        (False, (0, 0, 0, 255), False),
    ])
    @pytest.mark.parametrize("w, h, n, dpi, size", [
        (100.0, 80.0, 6000, 72.0, 6.0),      # one band
        (640.0, 480.0, 60000, 100.0, 10.0),  # banded
    ])
    def test_one_node_equals_sixteen(self, colored, edge, clip, w, h, n, dpi, size):
        x, y, cols = pile(n, w, h, seed=n)
        one = self.render(w, h, x, y, cols, 1, colored, edge, clip, dpi, size)
        sixteen = self.render(w, h, x, y, cols, 16, colored, edge, clip, dpi, size)
        assert one == sixteen

    def test_top_markers_over_a_pile(self):
        # An opaque red pile. Near (40, 30) its markers all sit exactly there,
        # under a translucent green marker of the same footprint: the red must
        # still show through it. On top at (20, 30) an opaque blue marker; far
        # from the pile the node's very first marker, which nothing covers.
        rng = np.random.default_rng(4)
        n = 6000
        px_, py_ = rng.uniform(0, 60, n), rng.uniform(0, 60, n)
        near = np.hypot(px_ - 40, py_ - 30) < 8
        px_[near], py_[near] = 40.0, 30.0
        x = np.concatenate([[90.0], px_, [20.0, 40.0]])
        y = np.concatenate([[70.0], py_, [30.0, 30.0]])
        green = (0, 200, 0, 128)
        cols = [(250, 200, 10, 255)] + [RED] * n + [BLUE, green]
        s = core.Scene(100, 80)
        s.add_markers_xform_colored(x, y, 1.0, 0.0, 1.0, 0.0, "o", 6.0, cols)
        px = png_pixels(s).astype(int)
        assert tuple(px[30, 20]) == BLUE
        assert tuple(px[70, 90]) == (250, 200, 10, 255)
        # green at alpha 128 over opaque red: premultiplied source-over
        a = 128
        want = (round((255 - a) * 255 / 255), round(a * 200 / 255), 0, 255)
        assert np.abs(px[30, 40] - np.array(want)).max() <= 2


@needs_png
class TestRenderedColormappedImage:
    FIELD = [0.0, 1.0 / 3, 2.0 / 3, 1.0]  # a b / c d -> entries 0, 85, 170, 255

    @pytest.mark.parametrize(
        "origin_upper, flip_x, w, h, quadrants",
        [
            (True, False, 20.0, 20.0, [0, 85, 170, 255]),
            (False, False, 20.0, 20.0, [170, 255, 0, 85]),
            (False, True, 20.0, 20.0, [255, 170, 85, 0]),
            (True, True, 20.0, 20.0, [85, 0, 255, 170]),
            (True, False, -20.0, -20.0, [0, 85, 170, 255]),  # negative size does not mirror
        ],
    )
    def test_orientation(self, origin_upper, flip_x, w, h, quadrants):
        s = core.Scene(40, 40)
        x0 = 10.0 if w > 0 else 30.0
        s.add_colormapped_image(self.FIELD, 2, 2, 0.0, 1.0, LUT, origin_upper, x0, x0, w, h, flip_x=flip_x)
        px = png_pixels(s)
        got = [int(px[r, c][0]) for r, c in ((15, 15), (15, 25), (25, 15), (25, 25))]
        assert got == quadrants
        assert px[5, 5][3] == 0

    def test_non_finite_values_are_transparent(self):
        s = core.Scene(20, 10)
        s.add_colormapped_image([1.0, NAN, -2.0, 100.0], 4, 1, 1.0, 100.0, LUT, True, 0, 0, 20, 10, norm="log")
        px = png_pixels(s)
        assert tuple(px[5, 2]) == entry(0)
        assert px[5, 7][3] == 0 and px[5, 12][3] == 0  # NaN and a negative under log
        assert tuple(px[5, 17]) == entry(255)

    def test_enlarged_image_keeps_exact_lut_colors(self):
        # re-derived from the values at the device size: every opaque pixel is
        # one of the table's entries, not a blend of two neighbours
        rng = np.random.default_rng(4)
        field = rng.uniform(0, 1, 6 * 5)
        s = core.Scene(60, 50)
        s.add_colormapped_image(field, 6, 5, 0.0, 1.0, LUT, True, 0, 0, 60, 50)
        px = png_pixels(s, dpi=288.0).reshape(-1, 4)
        table = {entry(k) for k in range(256)}
        assert {tuple(int(c) for c in p) for p in px[::97]} <= table


class TestEmptyColormappedImage:
    @pytest.mark.parametrize("width, height", [(0, 2**32 - 1), (2**32 - 1, 0), (0, 0)])
    def test_empty_grid_appends_an_image_that_draws_nothing(self, width, height):
        s = core.Scene(10.0, 10.0)
        s.add_colormapped_image([], width, height, 0.0, 1.0, bytes(range(256)) * 4, True,
                                0.0, 0.0, 10.0, 10.0)
        assert s.to_png(72.0) == core.Scene(10.0, 10.0).to_png(72.0)
