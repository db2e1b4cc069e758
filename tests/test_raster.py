"""The raster renderer seen through Scene.to_png: device size and its errors,
fills, strokes, clips, group opacity, images and degenerate input. Pixels are
decoded with Pillow."""
import io
import math

import numpy as np
import pytest
from PIL import Image

import _trelvik_core as core


def render(scene, dpi=72.0, transparent=False):
    return np.asarray(Image.open(io.BytesIO(scene.to_png(dpi=dpi, transparent=transparent))).convert("RGBA")).astype(int)


def square(s, x, y, w, h, color, **kw):
    s.add_path([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], fill_color=color, close=True, **kw)


class TestDeviceSize:
    @pytest.mark.parametrize("transparent, bg", [(False, [255, 255, 255, 255]), (True, [0, 0, 0, 0])])
    def test_size_and_background(self, transparent, bg):
        px = render(core.Scene(100, 50), dpi=144, transparent=transparent)
        assert px.shape == (100, 200, 4)
        assert (px == bg).all()

    @pytest.mark.parametrize("w, h, size", [(0, 0, (1, 1)), (-10, 5, (1, 5)), (math.nan, 3, (1, 3)), (0.4, 2.5, (1, 3))])
    def test_degenerate_sizes_give_at_least_one_pixel(self, w, h, size):
        img = Image.open(io.BytesIO(core.Scene(w, h).to_png(dpi=72)))
        assert img.size == size

    @pytest.mark.parametrize("w, h, dpi, msg", [
        (40000, 40000, 72, "raster would be 40000 x 40000 px (6.4 GB, limit 4 GB); reduce the figure size or the dpi"),
        (1e12, 1, 72, "raster would be 4294967295 x 1 px (17.2 GB, limit 4 GB); reduce the figure size or the dpi"),
        (math.inf, 10, 72, "raster would be 4294967295 x 10 px (171.8 GB, limit 4 GB); reduce the figure size or the dpi"),
        (600000000, 1, 72, "cannot allocate a 600000000 x 1 px raster"),
    ])
    def test_oversized_raster_raises(self, w, h, dpi, msg):
        with pytest.raises(ValueError) as e:
            core.Scene(w, h).to_png(dpi=dpi)
        assert str(e.value) == msg

    def test_wide_scene_renders(self):
        s = core.Scene(40000, 20)
        s.add_path([(0, 10), (40000, 10)], stroke_color=(0, 0, 0, 255), stroke_width=2)
        px = render(s)
        assert px.shape == (20, 40000, 4)
        assert (px[9:11, ::1000, 0] == 0).all()


class TestLongEdges:
    def test_40000_px_diagonal_matches_two_halves(self):
        # Edges with device dx >= 16384 px must be split before rasterizing or the
        # rasterizer lays their coverage down twice.
        def stroke(segments):
            s = core.Scene(40000, 20)
            for seg in segments:
                s.add_path(seg, stroke_color=(0, 0, 0, 255), stroke_width=3)
            return 255 - render(s, transparent=True)[..., 3]

        whole = stroke([[(0, 2), (40000, 18)]])
        halves = stroke([[(0, 2), (20000, 10)], [(20000, 10), (40000, 18)]])
        mask = np.ones(whole.shape, bool)
        mask[:, 19990:20010] = False  # the butt-capped seam of the halves
        np.testing.assert_allclose(whole[mask], halves[mask], atol=1)
        # and the coverage is that of a 3-pt line: about 3 * 40000 px of ink
        assert abs((255 - whole).sum() / 255 - 3 * 40000) < 400


    @pytest.mark.parametrize("width_pt, refused", [(8388607, False), (8388608, True), (8.5e6, True)])
    def test_width_beyond_fixed_point_range_is_refused(self, width_pt, refused):
        # The rasterizer's 24.8 fixed-point cells address 2^23 px; a wider target
        # would fill the wrong columns, so it is refused like an unallocatable one.
        s = core.Scene(width_pt, 1)
        square(s, width_pt - 60000, 0, 5e4, 1, (255, 0, 0, 255))
        if refused:
            with pytest.raises(ValueError, match=rf"^cannot allocate a {int(width_pt)} x 1 px raster$"):
                render(s)
            return
        px = render(s)
        cols = np.nonzero(px[0, :, 1] == 0)[0]
        assert len(cols) == 50000 and cols[0] == width_pt - 60000

    def test_tall_raster_rows_are_band_relative(self):
        # Rows beyond 2^23 device px: the fill must land on its own rows.
        s = core.Scene(1, 8.4e6)
        square(s, 0, 8.39e6, 1, 1000, (255, 0, 0, 255))
        px = render(s)
        rows = np.nonzero(px[:, 0, 1] == 0)[0]
        assert len(rows) == 1000 and rows[0] == 8390000


class TestFillsAndStrokes:
    def test_fill_then_stroke_order(self):
        s = core.Scene(20, 20)
        square(s, 2, 2, 16, 16, (255, 0, 0, 255), stroke_color=(0, 0, 255, 255), stroke_width=4)
        px = render(s)
        assert list(px[10, 10]) == [255, 0, 0, 255]
        assert list(px[10, 2]) == [0, 0, 255, 255]  # stroke drawn over the fill edge

    @pytest.mark.parametrize("rule, center", [("nonzero", [0, 0, 0, 255]), ("evenodd", [255, 255, 255, 255])])
    def test_fill_rule(self, rule, center):
        s = core.Scene(30, 30)
        pts = [(2, 2), (28, 2), (28, 28), (2, 28), (2, 2), (8, 8), (22, 8), (22, 22), (8, 22), (8, 8)]
        s.add_path(pts, fill_color=(0, 0, 0, 255), close=True, fill_rule=rule)
        px = render(s)
        assert list(px[15, 15]) == center
        assert list(px[4, 4]) == [0, 0, 0, 255]

    @pytest.mark.parametrize("dash", [[5.0, 2.0, 1.0], [4.0], [4.0, -1.0], [math.nan, 2.0], [0.0, 0.0],
                                      [math.inf, 1.0], [1e-30, 1e-30]])
    def test_invalid_or_degenerate_dash_strokes_solid(self, dash):
        solid, dashed = core.Scene(100, 10), core.Scene(100, 10)
        solid.add_path([(0, 5), (100, 5)], stroke_color=(0, 0, 0, 255), stroke_width=2)
        dashed.add_path([(0, 5), (100, 5)], stroke_color=(0, 0, 0, 255), stroke_width=2, dash=dash)
        np.testing.assert_array_equal(render(dashed), render(solid))

    def test_valid_dash_has_gaps(self):
        s = core.Scene(100, 10)
        s.add_path([(0, 5), (100, 5)], stroke_color=(0, 0, 0, 255), stroke_width=2, dash=[5, 5])
        row = render(s)[5, :, 0]
        assert (row[1:4] == 0).all() and (row[6:9] == 255).all() and (row[11:14] == 0).all()

    def test_long_dash_patterns_keep_every_entry(self):
        def row(dash, closed=False):
            s = core.Scene(200, 40)
            s.add_path([(0, 5), (200, 5)], stroke_color=(0, 0, 0, 255), stroke_width=2, dash=dash)
            s.add_path([(10, 15), (190, 15), (190, 35), (10, 35)], stroke_color=(0, 0, 0, 255),
                       stroke_width=2, dash=dash, close=True)
            return render(s)[..., 0]

        short, long = row([5.0, 3.0]), row([5.0, 3.0] * 17)
        assert np.abs(short - long).max() <= 2  # the same pattern, however it is spelled
        # 34 entries: the 17th pair (1 on, 20 off) starts at 16 * 8 = 128
        px = row([5.0, 3.0] * 16 + [1.0, 20.0])
        assert px[5, 128] < 128 and (px[5, 130:148] == 255).all() and (px[5, 150:153] < 128).all()
        # the closed rectangle's closing edge (x = 10, y 35 -> 15) is dashed too
        col = px[15:36, 10]
        assert (col < 128).any() and (col == 255).any()

    def test_sharp_miter_becomes_bevel_beyond_limit_4(self):
        def joined(join, pts):
            s = core.Scene(120, 120)
            s.add_path(pts, stroke_color=(0, 0, 0, 255), stroke_width=10, join=join)
            return render(s)

        sharp = [(10, 110), (60, 10), (110, 110)]  # ~53 deg: miter ratio 2.2, kept
        right = [(20, 100), (20, 20), (100, 20)]
        needle = [(10, 110), (60, 10), (40, 110)]  # ~15 deg: ratio 7.6 > 4, bevelled
        assert (joined("miter", sharp) != joined("bevel", sharp)).any()
        assert (joined("miter", right) != joined("bevel", right)).any()
        np.testing.assert_array_equal(joined("miter", needle), joined("bevel", needle))


class TestGroups:
    def test_opacity_composites_children_first(self):
        s = core.Scene(40, 20)
        s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
        square(s, 0, 0, 25, 20, (0, 0, 0, 255))
        square(s, 15, 0, 25, 20, (0, 0, 0, 255))
        s.end_group()
        px = render(s, transparent=True)
        assert (px[..., 3] == px[10, 5, 3]).all()  # the overlap is not darker
        assert abs(px[10, 5, 3] - 128) <= 1

    @pytest.mark.parametrize("opacity", [1.0, math.nan, 7.0])
    def test_full_or_nan_opacity_draws_directly(self, opacity):
        s = core.Scene(10, 10)
        s.begin_group(1, 0, 0, 1, 0, 0, opacity=opacity)
        square(s, 0, 0, 10, 10, (10, 20, 30, 255))
        s.end_group()
        assert (render(s) == [10, 20, 30, 255]).all()

    @pytest.mark.parametrize("opacity", [0.0, -1.0])
    def test_zero_opacity_hides(self, opacity):
        s = core.Scene(10, 10)
        s.begin_group(1, 0, 0, 1, 0, 0, opacity=opacity)
        square(s, 0, 0, 10, 10, (0, 0, 0, 255))
        s.end_group()
        assert (render(s) == 255).all()

    def test_nested_clips_intersect(self):
        s = core.Scene(30, 30)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 20, 20))
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(10, 10, 20, 20))
        square(s, 0, 0, 30, 30, (0, 0, 0, 255))
        s.end_group()
        s.end_group()
        ink = render(s)[..., 0] == 0
        expect = np.zeros((30, 30), bool)
        expect[10:20, 10:20] = True
        np.testing.assert_array_equal(ink, expect)

    def test_clip_follows_group_transform(self):
        s = core.Scene(40, 40)
        s.begin_group(2, 0, 0, 2, 10, 10, clip_circle=(5, 5, 5))
        square(s, 0, 0, 10, 10, (0, 0, 0, 255))
        s.end_group()
        ink = render(s)[..., 0] < 128
        yy, xx = np.mgrid[0:40, 0:40] + 0.5
        inside = (xx - 20) ** 2 + (yy - 20) ** 2 < 9.0 ** 2
        outside = (xx - 20) ** 2 + (yy - 20) ** 2 > 11.0 ** 2
        assert ink[inside].all() and not ink[outside].any()

    def test_open_group_is_not_drawn_until_closed(self):
        s = core.Scene(10, 10)
        s.begin_group(1, 0, 0, 1, 0, 0)
        square(s, 0, 0, 10, 10, (0, 0, 0, 255))
        assert (render(s) == 255).all()
        s.end_group()
        assert (render(s)[..., 0] == 0).all()


class TestImages:
    def test_downsampling_box_filters(self):
        # 100 columns alternating black / white, drawn 10 px wide: every device
        # pixel averages 10 columns and comes out mid grey (nearest sampling would
        # give pure black or white).
        img = np.zeros((1, 100, 4), np.uint8)
        img[0, 1::2, :3] = 255
        img[..., 3] = 255
        s = core.Scene(10, 1)
        s.add_image(img.tobytes(), 100, 1, 0, 0, 10, 1)
        px = render(s)
        assert (np.abs(px[0, :, :3] - 127.5) <= 1).all()

    def test_enlargement_beyond_8x_is_nearest_neighbour(self):
        rng = np.random.default_rng(5)
        img = rng.integers(0, 256, (10, 10, 4), dtype=np.uint8)
        img[..., 3] = 255
        s = core.Scene(100, 100)
        s.add_image(img.tobytes(), 10, 10, 0, 0, 100, 100)
        px = render(s)
        np.testing.assert_array_equal(px, np.repeat(np.repeat(img, 10, 0), 10, 1))

    def test_transparent_neighbour_does_not_darken(self):
        img = np.array([[[255, 0, 0, 255], [0, 0, 0, 0]]], np.uint8)
        s = core.Scene(1, 1)
        s.add_image(img.tobytes(), 2, 1, 0, 0, 1, 1)
        assert list(render(s, transparent=True)[0, 0]) == [255, 0, 0, 128]

    def test_image_covers_exactly_its_rectangle(self):
        img = np.full((3, 5, 4), 255, np.uint8)
        img[..., :3] = 0
        s = core.Scene(20, 20)
        s.add_image(img.tobytes(), 5, 3, 4, 6, 10, 6)
        ink = render(s)[..., 0] == 0
        expect = np.zeros((20, 20), bool)
        expect[6:12, 4:14] = True
        np.testing.assert_array_equal(ink, expect)

    def test_flipped_and_mirrored_destination(self):
        img = np.array([[[255, 0, 0, 255], [0, 0, 255, 255]]], np.uint8)
        s = core.Scene(20, 10)
        s.add_image(img.tobytes(), 2, 1, 20, 10, -20, -10, flip_x=True)
        px = render(s)
        assert list(px[5, 5]) == [0, 0, 255, 255] and list(px[5, 15]) == [255, 0, 0, 255]

    def test_rotated_image_draws_inside_its_parallelogram(self):
        img = np.zeros((4, 4, 4), np.uint8)
        img[..., 3] = 255
        s = core.Scene(40, 40)
        c, sn = math.cos(math.pi / 4), math.sin(math.pi / 4)
        s.begin_group(c, sn, -sn, c, 20, 6)
        s.add_image(img.tobytes(), 4, 4, 0, 0, 20, 20)
        s.end_group()
        px = render(s)
        assert list(px[20, 20]) == [0, 0, 0, 255]
        assert list(px[2, 2]) == [255, 255, 255, 255]

    @pytest.mark.parametrize("scale", [1.0, 0.5])
    def test_translucent_pixels_round_trip_through_premultiplication(self, scale):
        # Native size draws straight from the image's bytes, half size from a
        # resampled premultiplied copy (2x2 blocks of equal pixels average to
        # themselves); both must give back the pixels up to premultiply rounding.
        rng = np.random.default_rng(2)
        base = rng.integers(0, 256, (20, 30, 4), dtype=np.uint8)
        img = np.repeat(np.repeat(base, 2, 0), 2, 1) if scale < 1 else base
        h, w = img.shape[:2]
        s = core.Scene(w * scale, h * scale)
        s.add_image(img.tobytes(), w, h, 0, 0, w * scale, h * scale)
        px = render(s, transparent=True)
        a = base[..., 3:].astype(int)
        pre = (base[..., :3].astype(int) * a + 127) // 255
        with np.errstate(divide="ignore", invalid="ignore"):
            straight = np.where(a == 255, base[..., :3], np.where(a == 0, 0, np.floor(np.clip(pre / (a / 255) + 0.5, 0, 255))))
        np.testing.assert_array_equal(px[..., 3], base[..., 3])
        np.testing.assert_array_equal(px[..., :3], straight.astype(int))

    @pytest.mark.parametrize("nbytes", [0, 4, 15, 17])
    def test_byte_count_mismatch_draws_nothing(self, nbytes):
        s = core.Scene(10, 10)
        s.add_image(bytes(nbytes), 2, 2, 0, 0, 10, 10)
        assert (render(s) == 255).all()

    @pytest.mark.parametrize("w, h", [(0, 0), (3, 0), (0, 3)])
    def test_empty_grid_draws_nothing(self, w, h):
        s = core.Scene(10, 10)
        s.add_image(b"", w, h, 0, 0, 10, 10)
        assert (render(s) == 255).all()


class TestDenseGeometry:
    def test_dense_line_past_the_rasterizer_cell_limit_is_drawn_whole(self):
        # About 45 million rasterizer cells in one single-band render: past the
        # rasterizer's own limit, where cells used to be dropped without a word
        # (the line stopped short, with holes). The whole line must be there:
        # it reaches its last point, and it covers at least what each half of
        # it covers drawn alone (each half stays under the limit).
        n = 120_000
        y = np.random.default_rng(1).normal(0, 1, n)
        x = np.arange(n, dtype=float)

        def draw(lo, hi):
            s = core.Scene(288, 216)
            s.add_line_xform(x[lo:hi], y[lo:hi], 260 / n, 14, -120, 108, (0, 0, 255, 255), simplify=False)
            return render(s, dpi=100)[..., 0]  # red: 255 on white, 0 under full blue

        whole = draw(0, n)
        inked = np.nonzero((whole < 128).any(axis=0))[0]
        assert inked.max() >= round(274 * 100 / 72) - 2
        for half in (draw(0, n // 2 + 1), draw(n // 2, n)):
            assert (whole <= half + 8).all()


    def test_reused_outline_memory_does_not_leak_between_renders(self):
        # A long stroke's outline arrays are kept for the next render: a render
        # after a longer, different one must give what it gives alone.
        def line(n, seed):
            y = np.cumsum(np.random.default_rng(seed).standard_normal(n))
            s = core.Scene(400, 300)
            s.add_line_xform(np.linspace(0, 400, n), y, 1.0, 0.0, 150 / np.abs(y).max(), 150,
                             (0, 0, 255, 255), simplify=False)
            return s

        short, long_ = line(30_000, 1), line(90_000, 2)
        first = short.to_png(dpi=144)
        long_.to_png(dpi=144)
        assert short.to_png(dpi=144) == first


class TestSpanBlending:
    def test_covers_blend_as_under_a_full_clip(self):
        # Spans without a mask blend four pixels at a time; under a clip that
        # covers the page the same covers take the per-pixel path: the bytes
        # must agree, over a background of every color and alpha.
        rng = np.random.default_rng(5)
        bg = rng.integers(0, 256, (60, 80, 4), dtype=np.uint8)
        bg[..., :3] = np.minimum(bg[..., :3], bg[..., 3:])  # valid premultiplied
        pts = [tuple(p) for p in rng.uniform(-5, 85, (12, 2))]

        def draw(clipped):
            s = core.Scene(80, 60)
            s.add_image(bg.tobytes(), 80, 60, 0, 0, 80, 60)
            if clipped:
                s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 80, 60))
            for color in [(250, 120, 30, 128), (10, 200, 90, 255), (60, 60, 220, 3)]:
                s.add_path(pts, fill_color=color, close=True)
            if clipped:
                s.end_group()
            return s._render_rgba(dpi=72, transparent=True)[2]

        assert draw(False) == draw(True)


class TestShapesFarLargerThanThePage:
    # Each once took from 20 s to minutes (work grew with shapes x bands or
    # dashes x covered area). Run in a child process with a generous guard:
    # a stall fails the test instead of hanging the suite.
    CASES = {
        "round-capped dashes 1e9 pt wide": """
s = core.Scene(100, 100)
s.add_path([(0, 50), (200000, 50)], stroke_color=(0, 0, 0, 255), stroke_width=1e9, dash=[1, 1], cap="round")
png = s.to_png(dpi=72)""",
        "symlog dashed line 2**31 wide": """
s = core.Scene(100, 100)
s.add_line_xform([-1000.0, -1.0, 1.0, 1000.0], [1, 2, 3, 4], 10, 50, 10, 0, (0, 0, 0, 255),
                 stroke_width=2**31, dash=[2, 1], x_scale="symlog:1")
png = s.to_png(dpi=72)""",
        "65 huge markers on a tall page": """
s = core.Scene(1, 1e5)
s.add_markers_xform([0.5] * 65, [i * 7.0 for i in range(65)], 1, 0, 1, 0, "h", 3.4e38, (255, 0, 0, 255))
png = s.to_png(dpi=150)""",
        "65 markers with edges 1e6 pt wide on a tall page": """
s = core.Scene(1.0, 1e6)
s.add_markers_xform([0.5] * 65, [i * 7.0 for i in range(65)], 1, 0, 1, 0, "^", 1e6, (255, 0, 0, 255),
                    edge_color=(0, 0, 0, 255), edge_width=1e6)
png = s.to_png(dpi=72)""",
        "edged marker 1e19 across on a taller page": """
s = core.Scene(5, 1e6)
s.add_markers_xform([2.5], [5e5], 1, 0, 1, 0, "o", 1e19, (255, 0, 0, 255), edge_color=(0, 0, 0, 255))
png = s.to_png(dpi=150)""",
        "square-capped dashes 1e9 pt wide on a page one pixel wide": """
s = core.Scene(1.0, 1e5)
s.add_path([(0, 50), (200000, 50), (200000, 0)], stroke_color=(0, 0, 0, 255), stroke_width=1e9,
           dash=[1, 1], cap="square", join="round")
png = s.to_png(dpi=72)""",
        "butt-capped dashes 3.4e38 pt wide at 150 dpi": """
s = core.Scene(1.0, 1e5)
s.add_path([(0, 50), (200000, 50), (200000, 0)], stroke_color=(0, 0, 0, 255), stroke_width=3.4e38,
           dash=[2, 1], cap="butt", join="round")
png = s.to_png(dpi=150)""",
        "sine line 1e6 pt wide on a tall page at 1000 dpi": """
s = core.Scene(1.0, 1e5)
s.add_line_xform(np.linspace(0, 1, 10000), np.sin(np.arange(10000.0)), 1, 0, 1, 5e4, (0, 0, 0, 255),
                 stroke_width=1e6)
png = s.to_png(dpi=1000)""",
        "10,000-point line 1e6 pt wide at 1000 dpi": """
s = core.Scene(1, 1e5)
xs = np.linspace(0, 1, 10000)
s.add_line_xform(xs, xs * 1e5, 1, 0, 1, 0, (0, 0, 0, 255), stroke_width=1e6)
png = s.to_png(dpi=1000)""",
    }

    @pytest.mark.parametrize("name", list(CASES))
    def test_returns_a_drawing_in_bounded_time(self, name):
        import os, subprocess, sys
        code = ("import io, numpy as np, _trelvik_core as core\nfrom PIL import Image\n" + self.CASES[name] +
                "\nim = Image.open(io.BytesIO(png)); im.load(); print(im.size)")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(core.__file__))
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("(")

    def test_huge_marker_covers_the_page_in_every_band(self):
        # Prepared once per render, the huge marker must still reach every
        # band: a page wholly inside its fill comes out all fill color.
        s = core.Scene(100, 2000)
        s.add_markers_xform([50.0], [1000.0], 1, 0, 1, 0, "o", 1e19, (255, 0, 0, 255))
        px = render(s, dpi=150)
        assert (px[..., :3] == [255, 0, 0]).all()


class TestBadGeometry:
    @pytest.mark.parametrize("points", [
        [(math.nan, 0), (10, 10), (0, 10)],
        [(math.inf, 0), (10, 10), (0, 10)],
        [(1e300, 0), (-1e300, 10), (0, 1e300)],
        [(1e38, 1e38), (-1e38, 5), (3, -1e38)],
        [(5, 5)],
        [],
    ])
    def test_bad_coordinates_never_crash(self, points):
        s = core.Scene(50, 50)
        s.add_path(points, fill_color=(0, 0, 0, 255), stroke_color=(255, 0, 0, 255),
                   stroke_width=3, close=True, dash=[2, 1])
        square(s, 40, 40, 5, 5, (0, 0, 255, 255))
        px = render(s)
        assert list(px[42, 42]) == [0, 0, 255, 255]

    @pytest.mark.parametrize("width", [1e30, -4.0, math.nan, math.inf, 0.0])
    def test_extreme_stroke_widths(self, width):
        s = core.Scene(20, 20)
        s.add_path([(0, 10), (20, 10)], stroke_color=(0, 0, 0, 255), stroke_width=width, join="round", cap="round")
        render(s)

    @pytest.mark.parametrize("t", [(math.nan, 0, 0, 1, 0, 0), (1e300, 0, 0, 1e300, 0, 0), (0, 0, 0, 0, 5, 5),
                                   (1, 0, 0, 1, math.inf, 0)])
    def test_degenerate_group_transforms(self, t):
        s = core.Scene(20, 20)
        s.begin_group(*t, clip=(0, 0, 10, 10), opacity=0.5)
        square(s, 0, 0, 10, 10, (0, 0, 0, 255))
        s.end_group()
        render(s)


class TestDeepNesting:
    @pytest.mark.parametrize("depth, ok", [(1000, True), (1001, False), (5000, False)])
    def test_group_depth_limit(self, depth, ok):
        s = core.Scene(10, 10)
        for _ in range(depth):
            s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.99 if depth < 2000 else 1.0)
        square(s, 0, 0, 10, 10, (0, 0, 0, 255))
        for _ in range(depth):
            s.end_group()
        if ok:
            assert (render(s)[..., 3] == 255).all()
        else:
            with pytest.raises(ValueError) as e:
                s.to_png(dpi=72)
            assert str(e.value) == f"groups are nested {depth} levels deep; at most 1000 can be rendered"

    def test_nested_layers_stay_within_bounded_memory(self):
        # 999 nested translucent groups on a 500 x 500 px page: a layer per level
        # of the whole page is 1 GB here (and 5 GB on a 1280 x 960 figure, enough
        # for the kernel to kill the process). Measured in a child process so the
        # peak belongs to this render alone.
        import os
        import subprocess
        import sys
        if "asan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("the sanitizer's allocator makes peak-RSS figures meaningless")
        code = (
            "import resource, _trelvik_core as core\n"
            "s = core.Scene(500, 500)\n"
            "for _ in range(999): s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.9)\n"
            "s.add_path([(0, 0), (500, 500), (0, 500)], fill_color=(0, 0, 0, 255), close=True)\n"
            "for _ in range(999): s.end_group()\n"
            "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "s.to_png(dpi=72)\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        grown_mb = int(out.stdout) / 1024
        assert grown_mb < 300, f"render grew the process by {grown_mb:.0f} MB"


class TestConcurrency:
    def test_two_threads_render_the_same_scene(self):
        import threading

        s = core.Scene(600, 500)
        rng = np.random.default_rng(4)
        for _ in range(300):
            pts = [tuple(p) for p in rng.uniform(0, 1, (20, 2)) * (600, 500)]
            s.add_path(pts, stroke_color=(0, 0, 0, 255), fill_color=(200, 100, 50, 120), close=True)
        expect = s.to_png(dpi=100)
        results = []
        threads = [threading.Thread(target=lambda: results.append(s.to_png(dpi=100))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [expect] * 4

    def test_threads_rendering_text_share_the_glyph_cache(self):
        # Four pages at sizes nothing has drawn yet, rendered at once (their
        # outlines are first read concurrently), then again one by one (now
        # from the cache): the same bytes both times.
        import threading

        rng = np.random.default_rng(8)
        scenes = []
        for k in range(4):
            s = core.Scene(500, 400)
            for i in range(400):
                s.add_text(float(rng.uniform(-20, 480)), float(rng.uniform(0, 410)),
                           f"Glyphs {i} of page {k}", 7.123 + k + (i % 3) * 0.5,
                           font=("body", "bold", "italic")[i % 3])
            scenes.append(s)
        results = [None] * 4

        def run(k):
            results[k] = scenes[k].to_png(dpi=150)

        threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [s.to_png(dpi=150) for s in scenes]
        assert len(set(results)) == 4


class TestText:
    def test_glyphs_sit_on_the_baseline_with_descenders_below(self):
        s = core.Scene(60, 40)
        s.add_text(5, 30, "H", 20.0, color=(200, 0, 0, 255))
        s.add_text(30, 30, "g", 20.0, color=(200, 0, 0, 255))
        px = render(s, dpi=144)  # 2 px per point
        ink = px[..., 1] < 128
        rows_h = np.nonzero(ink[:, 10:55].any(axis=1))[0]
        rows_g = np.nonzero(ink[:, 60:110].any(axis=1))[0]
        # cap height of the body face is about 0.73 em: 14.6 pt above the baseline
        assert abs(rows_h.min() / 2 - (30 - 14.6)) < 1.0 and abs((rows_h.max() + 1) / 2 - 30) < 0.6
        assert (rows_g.max() + 1) / 2 > 33  # the descender goes below the baseline
        solid = px[px[..., 1] == 0]  # fully covered pixels carry the exact color
        assert len(solid) > 100 and (solid == [200, 0, 0, 255]).all()

    def test_text_respects_group_clip_and_transform(self):
        s = core.Scene(100, 40)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 30, 40))
        s.add_text(5, 30, "MMMMMM", 20.0)
        s.end_group()
        ink = render(s)[..., 0] < 128
        assert ink[:, :30].any() and not ink[:, 30:].any()


class TestRawRender:
    """Scene._render_rgba: the pixels to_png encodes, before encoding."""

    @pytest.mark.parametrize("transparent", [False, True])
    def test_matches_the_png(self, transparent):
        s = core.Scene(120, 80)
        square(s, 10, 10, 60, 40, (30, 160, 90, 140))
        s.add_path([(0, 70), (120, 5)], stroke_color=(200, 0, 0, 255), stroke_width=3)
        w, h, px = s._render_rgba(dpi=150, transparent=transparent)
        raw = np.frombuffer(px, np.uint8).reshape(h, w, 4).astype(int)
        png = render(s, dpi=150, transparent=transparent)
        assert (w, h) == (250, 167) and raw.shape == png.shape
        if transparent:
            # Premultiplied here, straight in the PNG: premultiplying the PNG's
            # pixels back gives the raw ones to within rounding.
            a = png[..., 3:]
            assert (raw[..., 3] == png[..., 3]).all()
            assert np.abs(raw[..., :3] - (png[..., :3] * a + 127) // 255).max() <= 1
        else:
            assert (raw == png).all()

    def test_errors_as_to_png(self):
        with pytest.raises(ValueError, match="raster would be 40000 x 40000 px"):
            core.Scene(40000, 40000)._render_rgba(dpi=72)
        with pytest.raises(TypeError, match="dpi"):
            core.Scene(10, 10)._render_rgba(dpi="high")
