"""The Scene object: borrowing across threads, and the building rules of the
generic drawing methods as they show in the rendered pixels."""
import io
import threading

import numpy as np
import pytest
from PIL import Image

import _trelvik_core as tc

BLACK = (0, 0, 0, 255)
RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)


def pixels(scene, dpi=72.0):
    return np.asarray(Image.open(io.BytesIO(scene.to_png(dpi))).convert("RGBA"))


def busy_scene():
    """A scene whose export takes long enough to overlap with other calls."""
    s = tc.Scene(800.0, 600.0)
    rng = np.random.default_rng(0)
    for _ in range(10):
        pts = [tuple(p) for p in rng.uniform(0, 600, (200, 2))]
        s.add_path(pts, stroke_color=(0, 0, 255, 120), stroke_width=2.0)
    return s


class TestBorrowing:
    def test_writer_during_export_is_refused_and_changes_nothing(self):
        s = busy_scene()
        reference = s.to_png(100.0)
        refused, added, exported = [], [], []
        done = threading.Event()

        def export():
            try:
                for _ in range(3):
                    exported.append(s.to_png(100.0))
            finally:
                done.set()

        t = threading.Thread(target=export)
        t.start()
        while not done.is_set():
            try:
                s.add_path([(0, 0), (800, 600)], stroke_color=RED, stroke_width=50.0)
                added.append(1)
                break  # a write got in between two exports: stop changing the scene
            except RuntimeError as e:
                refused.append(str(e))
        t.join()
        assert refused, "no write attempt overlapped a running export"
        assert set(refused) == {"Already borrowed"}
        # Every export shows the scene before or after the one write, never a mix.
        after = s.to_png(100.0)
        assert len(exported) == 3 and all(png in (reference, after) for png in exported)

    def test_concurrent_exports_of_one_scene(self):
        s = busy_scene()
        expected = s.to_png(72.0)
        results, errors = [], []

        def export():
            try:
                for _ in range(2):
                    results.append(s.to_png(72.0))
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=export) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        assert len(results) == 6 and all(r == expected for r in results)

    def test_exports_of_different_scenes_from_threads(self):
        scenes = [tc.Scene(50.0, 50.0) for _ in range(4)]
        for i, s in enumerate(scenes):
            s.add_path([(0, 0), (50, 0), (50, 50), (0, 50)], fill_color=(60 * i, 0, 0, 255), close=True)
        out = [None] * 4

        def export(i):
            out[i] = pixels(scenes[i])

        threads = [threading.Thread(target=export, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(4):
            assert tuple(out[i][25, 25]) == (60 * i, 0, 0, 255)


class TestGroupsAndPaths:
    def test_end_group_without_open_group_is_a_no_op(self):
        s = tc.Scene(10.0, 10.0)
        assert s.end_group() is None
        assert s.to_png(72.0) == tc.Scene(10.0, 10.0).to_png(72.0)

    def test_open_group_is_drawn_only_after_closing(self):
        s = tc.Scene(20.0, 20.0)
        s.begin_group(1, 0, 0, 1, 0, 0)
        s.add_path([(0, 0), (20, 0), (20, 20), (0, 20)], fill_color=RED, close=True)
        assert tuple(pixels(s)[10, 10]) == (255, 255, 255, 255)
        s.end_group()
        assert tuple(pixels(s)[10, 10]) == RED

    def test_circle_clip_wins_over_rectangle(self):
        s = tc.Scene(40.0, 40.0)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 10, 10), clip_circle=(20, 20, 15))
        s.add_path([(0, 0), (40, 0), (40, 40), (0, 40)], fill_color=RED, close=True)
        s.end_group()
        px = pixels(s)
        assert tuple(px[20, 20]) == RED        # inside the circle, outside the rectangle
        assert tuple(px[2, 2])[:3] == (255, 255, 255)  # inside the rectangle, outside the circle

    @pytest.mark.parametrize("kwargs, expect_gap", [
        ({"dash": [4]}, False),            # one entry: solid
        ({"dash": [4, 4]}, True),
        ({"cap": "ROUND"}, False),         # case-sensitive: butt caps
    ])
    def test_stroke_settings(self, kwargs, expect_gap):
        s = tc.Scene(40.0, 10.0)
        s.add_path([(2, 5), (38, 5)], stroke_color=BLACK, stroke_width=2.0, **kwargs)
        row = pixels(s)[5, 2:38, 0]
        assert (row > 200).any() == expect_gap

    def test_cap_names_are_exact(self):
        def left_end(cap):
            s = tc.Scene(20.0, 10.0)
            s.add_path([(5, 5), (15, 5)], stroke_color=BLACK, stroke_width=4.0, cap=cap)
            return pixels(s)[5, 3, 0]
        assert left_end("ROUND") == 255 and left_end("butt") == 255
        assert left_end("square") < 50 and left_end("round") < 200

    @pytest.mark.parametrize("radius", [float("nan"), float("inf"), 1e60, 1e300])
    def test_circle_clip_with_extreme_radius(self, radius):
        # A huge circle holds the whole scene; a NaN or infinite one has no
        # sensible region. Neither may ask for an unbounded outline.
        s = tc.Scene(20.0, 20.0)
        s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(10.0, 10.0, radius))
        s.add_path([(0, 0), (20, 0), (20, 20), (0, 20)], fill_color=RED, close=True)
        s.end_group()
        px = pixels(s)
        if radius < float("inf"):
            assert tuple(px[10, 10]) == RED

    def test_empty_points_append_nothing_visible(self):
        s = tc.Scene(10.0, 10.0)
        s.add_path([], fill_color=RED, close=True)
        assert s.to_png(72.0) == tc.Scene(10.0, 10.0).to_png(72.0)


class TestImages:
    def test_flip_x_reorders_pixels(self):
        s = tc.Scene(2.0, 1.0)
        s.add_image(bytes(RED + BLUE), 2, 1, 0, 0, 2, 1, flip_x=True)
        px = pixels(s)
        assert tuple(px[0, 0]) == BLUE and tuple(px[0, 1]) == RED

    def test_flip_with_short_buffer_keeps_bytes_and_draws_nothing(self):
        s = tc.Scene(2.0, 1.0)
        s.add_image(bytes(RED), 2, 1, 0, 0, 2, 1, flip_x=True)
        assert tuple(pixels(s)[0, 0]) == (255, 255, 255, 255)

    def test_flip_y_with_surplus_bytes(self):
        s = tc.Scene(1.0, 2.0)
        s.add_image(bytes(RED + BLUE + BLACK), 1, 2, 0, 0, 1, 2, flip_y=True)
        px = pixels(s)
        assert tuple(px[0, 0]) == BLUE and tuple(px[1, 0]) == RED

    @pytest.mark.parametrize("width, height", [(0, 2), (2, 0), (0, 0)])
    def test_flipped_empty_image_draws_nothing(self, width, height):
        s = tc.Scene(4.0, 4.0)
        s.add_image(bytes(16), width, height, 0, 0, 4, 4, flip_x=True, flip_y=True)
        assert s.to_png(72.0) == tc.Scene(4.0, 4.0).to_png(72.0)

    def test_negative_size_draws_upright(self):
        s = tc.Scene(20.0, 20.0)
        s.add_image(bytes(RED + BLUE), 1, 2, 10, 10, -5, -5)  # red on top, blue below
        px = pixels(s)
        assert tuple(px[6, 7]) == RED and tuple(px[9, 7]) == BLUE
        assert tuple(px[12, 7])[:3] == (255, 255, 255)
