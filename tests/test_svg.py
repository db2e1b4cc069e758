"""Scene.to_svg: the document's exact text for each node kind, number formats,
ids, embedded fonts and images, bad input, and the pictures that an independent
renderer (headless Chromium, rsvg-convert) makes of our documents compared with
our own PNG of the same scene."""
import base64
import io
import math
import os
import re
import shutil
import subprocess
import tempfile
import threading
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import _trelvik_core as tc

BLACK = (0, 0, 0, 255)
HEADER = ('<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg"'
          ' xmlns:xlink="http://www.w3.org/1999/xlink"')


def to_svg(scene, **kw):
    doc = scene.to_svg(**kw)
    ET.fromstring(doc.encode("utf-8"))  # every document must be well-formed XML
    return doc


def split(doc):
    """(style, defs, body) of a document."""
    head_end = doc.index(">\n", doc.index("<svg")) + 2
    assert doc.endswith("</svg>\n")
    rest = doc[head_end:-len("</svg>\n")]
    style = defs = ""
    if rest.startswith("<defs>"):
        end = rest.index("</defs>\n")
        defs, rest = rest[len("<defs>"):end], rest[end + len("</defs>\n"):]
        if defs.startswith("<style>\n"):
            s_end = defs.index("</style>")
            style, defs = defs[len("<style>\n"):s_end], defs[s_end + len("</style>"):]
    return style, defs, rest


def body(scene, **kw):
    return split(to_svg(scene, **kw))[2]


def lut(name="viridis"):
    return tc.colormap_rgba_lut(tc.colormap_table(name), 1.0)


def embedded_pngs(doc):
    return [Image.open(io.BytesIO(base64.b64decode(m)))
            for m in re.findall(r'xlink:href="data:image/png;base64,([^"]*)"', doc)]


@pytest.fixture
def embedded_body():
    """Body text in the embedded Liberation Sans, whatever the host has."""
    tc.set_sans_serif(["Trelvik No Such Family"])
    yield
    tc.set_sans_serif([])


class TestDocument:
    def test_empty_scene_is_header_and_end_tag(self):
        assert to_svg(tc.Scene(100, 50)) == (
            HEADER + ' width="100pt" height="50pt" viewBox="0 0 100 50">\n</svg>\n')

    @pytest.mark.parametrize("w, h, size", [
        (640.5, 480, 'width="640.5pt" height="480pt" viewBox="0 0 640.5 480"'),
        (0.1, 1e21, 'width="0.1pt" height="1000000000000000000000pt" viewBox="0 0 0.1 1000000000000000000000"'),
        (1e-7, -0.0, 'width="0.0000001pt" height="-0pt" viewBox="0 0 0.0000001 -0"'),
        (math.nan, math.inf, 'width="NaNpt" height="infpt" viewBox="0 0 NaN inf"'),
    ])
    def test_page_size_in_shortest_form(self, w, h, size):
        assert to_svg(tc.Scene(w, h)).startswith(HEADER + " " + size + ">\n")

    def test_signature_and_doc_string(self):
        assert tc.Scene.to_svg.__doc__ == (
            "Render to an SVG document string (real `<text>` elements).\n\n"
            "`dpi` sets the resolution of any *embedded raster* - a heatmap or\n"
            "contour fill. The page itself is resolution-independent; the bitmap\n"
            "inside it is not, and used to be pinned at 200 ppi however high a dpi\n"
            "was asked for.")
        assert str(tc.Scene.to_svg.__text_signature__) == "($self, dpi=...)"

    @pytest.mark.parametrize("kw, exc, msg", [
        ({"dpi": None}, TypeError, "argument 'dpi'"),
        ({"dpi": "72"}, TypeError, "argument 'dpi'"),
        ({"dpo": 72}, TypeError, "dpo"),
    ])
    def test_bad_arguments(self, kw, exc, msg):
        with pytest.raises(exc, match=msg):
            tc.Scene(10, 10).to_svg(**kw)

    def test_positional_dpi_and_returns_str(self):
        doc = tc.Scene(10, 10).to_svg(72)
        assert isinstance(doc, str)

    def test_open_groups_are_not_written_until_closed(self):
        s = tc.Scene(10, 10)
        s.begin_group(1, 0, 0, 1, 0, 0)
        s.add_path([(0, 0), (1, 1)], stroke_color=BLACK)
        assert body(s) == ""
        s.end_group()
        assert body(s).startswith("<g>\n<path ")

    def test_same_document_from_parallel_threads(self):
        s = tc.Scene(200, 200)
        for i in range(200):
            s.add_path([(i, 0), (0, i)], stroke_color=(i, 0, 0, 255), dash=[2, 1])
        s.add_colormapped_image(np.linspace(0, 1, 400), 20, 20, 0, 1, lut(), True, 0, 0, 100, 100)
        want = s.to_svg(dpi=300)
        out = []
        threads = [threading.Thread(target=lambda: out.append(s.to_svg(dpi=300))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert out == [want] * 4


class TestNumbers:
    @pytest.mark.parametrize("v, text", [
        (1, "1.000"), (2.5, "2.500"), (0.0625, "0.062"), (0.1875, "0.188"), (1.0005, "1.000"),
        (0.0004999, "0.000"), (-0.0004, "-0.000"), (-0.0, "-0.000"), (-12.3456, "-12.346"),
        (123456789.0126, "123456789.013"), (1e20, "100000000000000000000.000"),
        (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"),
    ])
    def test_fixed3_coordinates(self, v, text):
        s = tc.Scene(10, 10)
        s.add_path([(v, 0)], fill_color=BLACK)
        assert body(s) == f'<path d="M{text} 0.000" fill="#000000" stroke="none"/>\n'

    @pytest.mark.parametrize("size, text", [(9.6, "9.6"), (12, "12"), (0.1, "0.1"), (1e-3, "0.001"),
                                            (33.33333333, "33.333332")])
    def test_font_size_is_shortest_f32(self, size, text, embedded_body):
        s = tc.Scene(10, 10)
        s.add_text(0, 0, "x", size)
        assert f'font-size="{text}"' in body(s)

    @pytest.mark.parametrize("a, text", [(0, "0.000"), (1, "0.004"), (128, "0.502"), (254, "0.996")])
    def test_alpha_as_fraction(self, a, text):
        s = tc.Scene(10, 10)
        s.add_path([(0, 0)], fill_color=(255, 0, 0, a))
        assert f'fill="#ff0000" fill-opacity="{text}" stroke="none"' in body(s)


class TestPath:
    PTS = [(0, 0), (10, 0), (10, 10)]

    @pytest.mark.parametrize("kw, attrs", [
        ({"fill_color": (255, 0, 0, 128), "close": True},
         'fill="#ff0000" fill-opacity="0.502" stroke="none"'),
        ({"stroke_color": (1, 2, 255, 255), "cap": "butt", "join": "miter"},
         'fill="none" stroke="#0102ff" stroke-width="1.000"'),
        ({"stroke_color": (0, 0, 0, 10), "stroke_width": 2.5, "cap": "round", "join": "bevel", "dash": [3, 1.5]},
         'fill="none" stroke="#000000" stroke-width="2.500" stroke-opacity="0.039" stroke-linecap="round"'
         ' stroke-linejoin="bevel" stroke-dasharray="3.000,1.500"'),
        ({"stroke_color": BLACK, "cap": "square", "dash": [4]},
         'fill="none" stroke="#000000" stroke-width="1.000" stroke-linecap="square" stroke-linejoin="round"'),
        ({"stroke_color": BLACK, "fill_color": (16, 32, 48, 255), "fill_rule": "evenodd", "dash": [1, 2, 0.1]},
         'fill="#102030" fill-rule="evenodd" stroke="#000000" stroke-width="1.000" stroke-linejoin="round"'
         ' stroke-dasharray="1.000,2.000,0.100"'),
    ])
    def test_attributes(self, kw, attrs):
        s = tc.Scene(20, 20)
        s.add_path(self.PTS, **kw)
        z = " Z" if kw.get("close") else ""
        assert body(s) == f'<path d="M0.000 0.000 L10.000 0.000 L10.000 10.000{z}" {attrs}/>\n'

    def test_empty_path_writes_empty_data(self):
        s = tc.Scene(20, 20)
        s.add_path([], fill_color=BLACK, close=True)
        assert body(s) == '<path d="" fill="#000000" stroke="none"/>\n'

    def test_curves_from_circle_clip_use_cubic_tokens(self):
        s = tc.Scene(20, 20)
        s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(10, 10, 5))
        s.end_group()
        _, defs, _ = split(to_svg(s))
        d = re.search(r'<path d="([^"]*)"', defs).group(1)
        assert re.fullmatch(r"M15\.000 10\.000( C(-?\d+\.\d{3} ){5}-?\d+\.\d{3}){4} Z", d), d


class TestGroups:
    @pytest.mark.parametrize("args, kw, tag", [
        ((1, 0, 0, 1, 0, 0), {}, "<g>"),
        ((1, 0, 0, 1, 0, 0), {"opacity": 1.0}, "<g>"),
        ((1, 0, 0, 1, 0, 0), {"opacity": 1.5}, "<g>"),
        ((1, 0, 0, 1, 0, 0), {"opacity": math.nan}, "<g>"),
        ((1, 0, 0, 1, 0, 0), {"opacity": 0.5}, '<g opacity="0.500">'),
        ((1, 0, 0, 1, 0, 0), {"opacity": -1}, '<g opacity="-1.000">'),
        ((2, 0.5, -0.25, 1, 10, -3), {}, '<g transform="matrix(2.000,0.500,-0.250,1.000,10.000,-3.000)">'),
        ((1, 0, 0, 1, 0, math.nan), {}, '<g transform="matrix(1.000,0.000,0.000,1.000,0.000,NaN)">'),
        ((1, 0, 0, 1, 0, 0), {"opacity": 0.25, "clip": (0, 0, 5, 5)}, '<g opacity="0.250" clip-path="url(#clip0)">'),
    ])
    def test_start_tag(self, args, kw, tag):
        s = tc.Scene(20, 20)
        s.begin_group(*args, **kw)
        s.end_group()
        assert body(s) == tag + "\n</g>\n"

    def test_clip_ids_in_document_order_with_their_paths(self):
        s = tc.Scene(20, 20)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(1, 2, 3, 4))
        s.begin_group(1, 0, 0, 1, 5, 5, clip=(0, 0, 1, 1), clip_circle=(5, 5, 2))  # circle wins
        s.end_group()
        s.end_group()
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, math.nan, 1))
        s.end_group()
        style, defs, b = split(to_svg(s))
        assert style == ""
        clips = re.findall(r'<clipPath id="(clip\d+)" clipPathUnits="userSpaceOnUse"><path d="([^"]*)"/></clipPath>\n', defs)
        assert [c[0] for c in clips] == ["clip0", "clip1", "clip2"]
        assert clips[0][1] == "M1.000 2.000 L4.000 2.000 L4.000 6.000 L1.000 6.000 Z"
        assert clips[1][1].startswith("M7.000 5.000 C")
        assert "NaN" in clips[2][1]
        assert re.findall(r"url\(#(clip\d+)\)", b) == ["clip0", "clip1", "clip2"]

    def test_ids_restart_in_each_document(self):
        s = tc.Scene(20, 20)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 1, 1))
        s.end_group()
        assert to_svg(s) == to_svg(s)

    def test_deep_nesting_is_written_whole(self):
        s = tc.Scene(10, 10)
        depth = 200000
        for _ in range(depth):
            s.begin_group(1, 0, 0, 1, 0, 0)
        s.add_path([(0, 0), (1, 1)], stroke_color=BLACK)
        for _ in range(depth):
            s.end_group()
        b = split(s.to_svg())[2]
        path = '<path d="M0.000 0.000 L1.000 1.000" fill="none" stroke="#000000" stroke-width="1.000" ' \
               'stroke-linejoin="round"/>\n'
        # compared piecewise: a failing == on megabyte strings makes pytest's diff crawl
        assert len(b) == 9 * depth + len(path)
        assert b[:4 * depth] == "<g>\n" * depth
        assert b[4 * depth:-5 * depth] == path
        assert b[-5 * depth:] == "</g>\n" * depth


class TestText:
    def test_element_lists_every_glyph(self, embedded_body):
        s = tc.Scene(100, 40)
        s.add_text(10, 20.5, "Hi", 12, color=(200, 10, 20, 100))
        adv = s.measure_text("H", 12)
        b = body(s)
        m = re.fullmatch(r"<text x=\"([^\"]*)\" y=\"([^\"]*)\" font-family=\"'TrelvikFont0', sans-serif\""
                         r" font-size=\"12\" fill=\"#c80a14\" opacity=\"0.392\" xml:space=\"preserve\">Hi</text>\n", b)
        assert m, b
        assert m.group(1) == f"10.000 {10 + adv:.3f}"
        assert m.group(2) == "20.500 20.500"

    @pytest.mark.parametrize("text, escaped", [
        ('a<b & "c"', "a&lt;b &amp; &quot;c&quot;"),
        ("it's >", "it's &gt;"),
        ("x\x01y\x1fz\x7f", "x\ufffdy\ufffdz\x7f"),
        ("tab\there", "tab\there"),
        ("\u00e9\u4e2d\U0001f600\ufffe", "\u00e9\u4e2d\U0001f600\ufffd"),
    ])
    def test_escaping(self, text, escaped, embedded_body):
        s = tc.Scene(100, 40)
        s.add_text(0, 10, text, 10)
        doc = to_svg(s)
        contents = re.findall(r'xml:space="preserve">(.*?)</text>', doc, re.S)
        assert "".join(contents) == escaped
        # and the parser reads back the characters that XML can carry
        root = ET.fromstring(doc.encode("utf-8"))
        got = "".join(e.text or "" for e in root.iter("{http://www.w3.org/2000/svg}text"))
        assert got == escaped.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&").replace("&quot;", '"')

    def test_one_font_face_per_buffer(self, embedded_body):
        s = tc.Scene(100, 40)
        s.add_text(0, 10, "one", 10)
        s.begin_group(1, 0, 0, 1, 0, 0)
        s.add_text(0, 20, "two", 12)
        s.add_text(0, 30, "bold", 12, font="body-bold")
        s.end_group()
        s.add_text(0, 30, "three", 8)
        style, defs, b = split(to_svg(s))
        rules = re.findall(r"@font-face\{font-family:'(TrelvikFont\d+)';src:url\(data:font/ttf;base64,([A-Za-z0-9+/=]*)\)"
                           r" format\('truetype'\);\}\n", style)
        assert [r[0] for r in rules] == ["TrelvikFont0", "TrelvikFont1"]
        assert "".join(f"@font-face{{font-family:'{n}';src:url(data:font/ttf;base64,{d}) format('truetype');}}\n"
                       for n, d in rules) == style
        assert base64.b64decode(rules[0][1]) == tc.body_font_bytes()
        assert defs == ""
        assert re.findall(r"font-family=\"'(\w+)'", b) == ["TrelvikFont0", "TrelvikFont0", "TrelvikFont1", "TrelvikFont0"]

    def test_fallback_runs_get_their_own_face(self, embedded_body):
        s = tc.Scene(100, 40)
        s.add_text(5, 20, "a\u2200b", 10)
        style, _, b = split(to_svg(s))
        assert style.count("@font-face") == 2
        texts = re.findall(r"<text x=\"([^\"]*)\".*?font-family=\"'(\w+)'.*?>(.*?)</text>", b)
        assert [(t[1], t[2]) for t in texts] == [("TrelvikFont0", "a"), ("TrelvikFont1", "\u2200"), ("TrelvikFont0", "b")]
        xs = [float(t[0]) for t in texts]
        assert xs[0] == 5.0 and xs[0] < xs[1] < xs[2]

    @pytest.mark.parametrize("text", ["", "   "])
    def test_runs_without_glyphs_write_nothing(self, text, embedded_body):
        s = tc.Scene(100, 40)
        s.add_text(0, 10, text, 10)
        doc = to_svg(s)
        if text:
            assert doc.count("<text ") == 1
        else:
            assert "<text" not in doc and "<defs>" in doc  # the face is still embedded

    def test_non_finite_origin_stays_well_formed(self, embedded_body):
        s = tc.Scene(100, 40)
        s.add_text(math.nan, math.inf, "ab", 10)
        assert 'x="NaN NaN" y="inf inf"' in to_svg(s)


class TestImages:
    @staticmethod
    def image_scene(px, rect_pt, transform=(1, 0, 0, 1, 0, 0)):
        pw, ph = px
        s = tc.Scene(100, 100)
        s.begin_group(*transform)
        rgba = np.random.default_rng(1).integers(0, 256, size=pw * ph * 4, dtype=np.uint8).tobytes()
        s.add_image(rgba, pw, ph, *rect_pt)
        s.end_group()
        return s

    @pytest.mark.parametrize("px, rect, dpi, size", [
        ((100, 100), (0, 0, 72, 72), 144, (100, 100)),   # at least one pixel per point: kept
        ((100, 100), (0, 0, 72, 72), 50, (50, 50)),      # downsampled to the target
        ((1, 1), (0, 0, 72, 72), 144, (1, 1)),
        ((100, 100), (0, 0, 200, 200), 72, (200, 200)),  # fewer pixels than points: upsampled
        ((1, 100), (0, 0, 200, 200), 72, (1, 200)),      # one pixel wide stays one pixel wide
        ((100, 100), (0, 0, 36, 36), 0, (100, 100)),     # dpi 0 means 200
        ((100, 100), (0, 0, 36, 36), -5, (100, 100)),
        ((100, 100), (0, 0, 18, 18), math.nan, (50, 50)),
        ((10, 20), (0, 0, 72, 72), 100, (100, 100)),
    ])
    def test_embedded_pixel_size(self, px, rect, dpi, size):
        doc = to_svg(self.image_scene(px, rect), dpi=dpi)
        (png,) = embedded_pngs(doc)
        assert png.size == size and png.mode == "RGBA"

    def test_size_follows_group_transforms_and_rect_is_local(self):
        # rotated by 90 degrees and scaled by 2: 10 x 20 pt become 20 x 40 pt on the page
        s = self.image_scene((4, 4), (30, 40, -10, -20), transform=(0, 2, -2, 0, 50, 0))
        doc = to_svg(s, dpi=72)
        (png,) = embedded_pngs(doc)
        assert png.size == (20, 40)
        assert '<image x="20.000" y="20.000" width="10.000" height="20.000" preserveAspectRatio="none" ' \
               'xlink:href="data:image/png;base64,' in doc

    def test_pixel_cap_shrinks_both_axes(self):
        # 2 x 2 px in 4000 x 4000 pt at 144 dpi: target 8000 x 8000, capped at 16e6 pixels
        s = tc.Scene(4000, 4000)
        s.add_image(bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255]), 2, 2,
                    0, 0, 4000, 4000)
        (png,) = embedded_pngs(to_svg(s, dpi=144))
        assert png.size == (4000, 4000)

    def test_own_pixels_kept_exactly(self):
        rgba = bytes(range(256)) * 4  # 16 x 16, alpha varies: straight alpha must survive
        s = tc.Scene(100, 100)
        s.add_image(rgba, 16, 16, 0, 0, 16, 16)
        (png,) = embedded_pngs(to_svg(s, dpi=72))
        assert png.tobytes() == rgba

    def test_heatmap_is_rederived_from_values(self):
        table = lut("viridis")
        colors = {tuple(table[i:i + 4]) for i in range(0, 1024, 4)}
        values = np.random.default_rng(3).random(30 * 20)
        values[::7] = np.nan
        s = tc.Scene(200, 200)
        s.add_colormapped_image(values, 30, 20, 0, 1, table, True, 0, 0, 150, 100)
        (png,) = embedded_pngs(to_svg(s, dpi=144))
        assert png.size == (300, 200)
        px = np.asarray(png).reshape(-1, 4)
        opaque = px[px[:, 3] == 255]
        assert len(opaque) > 0.5 * len(px)
        assert {tuple(p) for p in opaque} <= colors  # table colors only, never blends

    @pytest.mark.parametrize("rgba, w, h", [(b"", 0, 0), (b"\0" * 8, 0, 2), (b"\0" * 12, 2, 2), (b"\0" * 20, 2, 2)])
    def test_unusable_images_write_no_element(self, rgba, w, h):
        s = tc.Scene(100, 100)
        s.add_image(rgba, w, h, 0, 0, 50, 50)
        s.add_path([(0, 0), (1, 1)], stroke_color=BLACK)
        for dpi in (72, 300):
            doc = to_svg(s, dpi=dpi)
            assert "<image" not in doc and "<path" in doc


class TestMarkers:
    DIAMOND = [(0, -2), (2, 0), (0, 2), (-2, 0)]

    def test_no_positions_write_nothing(self):
        s = tc.Scene(100, 100)
        s.add_markers_xform([], [], 1, 0, 1, 0, "o", 4, BLACK)
        assert to_svg(s) == to_svg(tc.Scene(100, 100))

    def test_shape_once_and_one_use_per_position(self):
        s = tc.Scene(100, 100)
        s.add_markers_xform([1, 2, 3], [4, 5, 6], 10, 0, 1, 0, "s", 4, (255, 0, 0, 128),
                            edge_color=(0, 0, 255, 255), edge_width=0.5)
        s.add_markers_xform_colored([1, 2, 3], [1, 1, 1], 1, 0, 1, 0, "o", 4, [(1, 2, 3, 255), (4, 5, 6, 7)])
        _, defs, b = split(to_svg(s))
        shapes = re.findall(r'<path id="(m\d+)" d="([^"]*)"/>\n', defs)
        assert [sh[0] for sh in shapes] == ["m0", "m1"]
        assert "".join(f'<path id="{i}" d="{d}"/>\n' for i, d in shapes) == defs
        assert b == (
            '<g fill="#ff0000" fill-opacity="0.502" stroke="#0000ff" stroke-width="0.500" stroke-linecap="round" stroke-linejoin="round">\n'
            '<use xlink:href="#m0" x="10.000" y="4.000"/>\n'
            '<use xlink:href="#m0" x="20.000" y="5.000"/>\n'
            '<use xlink:href="#m0" x="30.000" y="6.000"/>\n'
            '</g>\n' + b[b.index("</g>\n") + 5:])
        uses = re.findall(r'<use xlink:href="#m1" x="([^"]*)" y="1.000" fill="(#\w+)"( fill-opacity="[^"]*")?/>', b)
        assert uses == [("1.000", "#010203", ""), ("2.000", "#040506", ' fill-opacity="0.027"')]

class TestBadInput:
    @pytest.mark.parametrize("build", [
        lambda s: s.add_path([(math.nan, 1), (math.inf, -math.inf)], stroke_color=BLACK, dash=[math.nan, -1]),
        lambda s: s.add_path([(1, 1)], stroke_color=BLACK, stroke_width=math.nan),
        lambda s: (s.begin_group(math.nan, 0, 0, math.inf, 0, 0, clip=(math.nan, 0, 1, 1), opacity=math.nan),
                   s.add_image(b"\xff" * 16, 2, 2, math.nan, 0, math.inf, 5), s.end_group()),
        lambda s: (s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(0, 0, math.nan)), s.end_group()),
        lambda s: s.add_markers_xform([math.nan, 1], [1, math.inf], 1, 0, 1, 0, "o", math.nan, BLACK),
        lambda s: s.add_colormapped_image([math.nan] * 4, 2, 2, 0, 1, lut(), True, 0, 0, 1e308, 1e308),
    ])
    def test_non_finite_input_gives_a_well_formed_document(self, build):
        s = tc.Scene(50, 50)
        build(s)
        for dpi in (72, 1e300):
            to_svg(s, dpi=dpi)

    def test_export_while_another_thread_draws_is_refused_not_torn(self):
        # A writer holding the scene makes the export fail with the borrow error.
        s = tc.Scene(10, 10)
        big = np.zeros(3_000_000)
        errors = []

        def draw():
            s.add_line_xform(big, big, 1, 0, 1, 0, BLACK, simplify=False)

        t = threading.Thread(target=draw)
        t.start()
        while t.is_alive():
            try:
                s.to_svg()
            except RuntimeError as e:
                errors.append(str(e))
        t.join()
        assert set(errors) <= {"Already mutably borrowed"}


# ---- independent renderers ----------------------------------------------------------

def tool(name):
    path = shutil.which(name)
    assert path, f"{name} is not installed: run tools/install_deps.sh"
    return path


def chromium_png(svg_path, width_px, height_px):
    with tempfile.TemporaryDirectory() as profile:
        shot = Path(profile) / "shot.png"
        subprocess.run(
            [tool("chromium"), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             f"--user-data-dir={profile}", "--force-device-scale-factor=1",
             "--default-background-color=ffffffff", f"--window-size={width_px},{height_px}",
             f"--screenshot={shot}", svg_path.as_uri()],
            check=True, timeout=120, capture_output=True)
        return np.asarray(Image.open(shot).convert("RGB")).astype(float)


def rsvg_png(svg_path):
    out = subprocess.run([tool("rsvg-convert"), "--dpi-x", "96", "--dpi-y", "96", "--background-color", "white",
                          str(svg_path)], check=True, timeout=120, capture_output=True).stdout
    return np.asarray(Image.open(io.BytesIO(out)).convert("RGB")).astype(float)


def paths_figure():
    s = tc.Scene(240, 180)
    s.add_path([(0, 0), (240, 0), (240, 180), (0, 180)], fill_color=(255, 255, 255, 255), close=True)
    for i, (cap, join) in enumerate([("butt", "miter"), ("round", "round"), ("square", "bevel")]):
        y = 20 + 22 * i
        s.add_path([(15, y + 12), (45, y), (75, y + 12)], stroke_color=(30, 60, 160, 255), stroke_width=7,
                   cap=cap, join=join)
        s.add_path([(90, y + 6), (225, y + 6)], stroke_color=(200, 40, 40, 255), stroke_width=3,
                   dash=[9, 4, 2, 4], cap=cap)
    s.begin_group(1, 0, 0, 1, 0, 90, clip=(10, 0, 100, 80), opacity=0.6)
    s.add_path([(0, 10), (120, 10), (120, 70), (0, 70)], fill_color=(20, 160, 90, 255), close=True)
    s.add_path([(30, 0), (90, 90)], stroke_color=(0, 0, 0, 255), stroke_width=6)
    s.end_group()
    s.begin_group(1, 0, 0, 1, 170, 135, clip_circle=(0, 0, 35))
    star = [(32 * math.cos(a), 32 * math.sin(a)) for a in -math.pi / 2 + 0.8 * math.pi * np.arange(5)]
    s.add_path(star, fill_color=(230, 140, 20, 255), close=True, fill_rule="evenodd")
    s.add_path([(-40, -40), (40, 40)], stroke_color=(80, 0, 120, 160), stroke_width=10)
    s.end_group()
    return s


def heatmap_figure():
    s = tc.Scene(240, 180)
    s.add_path([(0, 0), (240, 0), (240, 180), (0, 180)], fill_color=(255, 255, 255, 255), close=True)
    yy, xx = np.mgrid[0:60, 0:80]
    values = np.sin(xx / 9.0) * np.cos(yy / 7.0)
    values[20:26, 30:40] = np.nan
    # 120 x 90 pt at 96 dpi: 160 x 120 px from 80 x 60 values; placed on whole pixels
    s.add_colormapped_image(values.ravel(), 80, 60, -1, 1, lut("magma"), True, 60, 45, 120, 90)
    s.add_path([(60, 45), (180, 45), (180, 135), (60, 135)], stroke_color=(0, 0, 0, 255), close=True)
    return s


def text_figure():
    s = tc.Scene(240, 180)
    s.add_path([(0, 0), (240, 0), (240, 180), (0, 180)], fill_color=(255, 255, 255, 255), close=True)
    s.add_text(12, 30, "Specimen AVWa Hxgj", 22, color=(20, 20, 30, 255))
    s.add_text(12, 60, "body-bold 0123456789", 14, font="body-bold", color=(150, 20, 20, 255))
    s.add_text(12, 84, "Italic quartz judge", 14, font="body-italic")
    s.add_text(12, 115, "Fallback: \u2200x \u2208 \u211d, x\u00b2 \u2265 0", 16, color=(20, 60, 160, 255))
    s.add_text(12, 150, "a<b & \"c\" it's", 18, color=(0, 120, 0, 180))
    return s


FIGURES = {"paths": paths_figure, "heatmap": heatmap_figure, "text": text_figure}
# Mean absolute difference per channel (0-255) against our own PNG at 96 dpi.
# Measured with Debian 12's chromium and librsvg 2.54: chromium 0.23 / 0.13 / 2.2
# and rsvg 0.06 / 0.01 / 16.5 for paths / heatmap / text; the bounds leave about
# 1.5-2.5x margin. Text differs by hinting and anti-aliasing in Chromium; rsvg
# ignores @font-face and sets the text in a host face, hence its loose bound.
BOUNDS = {
    ("chromium", "paths"): 0.6, ("chromium", "heatmap"): 0.4, ("chromium", "text"): 3.5,
    ("rsvg", "paths"): 0.2, ("rsvg", "heatmap"): 0.1, ("rsvg", "text"): 25.0,
}


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    out = tmp_path_factory.mktemp("svg_render")
    tc.set_sans_serif(["Trelvik No Such Family"])
    try:
        scenes = {name: make() for name, make in FIGURES.items()}
    finally:
        tc.set_sans_serif([])
    result = {}
    for name, s in scenes.items():
        svg_path = out / f"{name}.svg"
        svg_path.write_text(s.to_svg(dpi=96), encoding="utf-8")
        ours = np.asarray(Image.open(io.BytesIO(s.to_png(dpi=96))).convert("RGB")).astype(float)
        h, w = ours.shape[:2]
        result[name] = {"ours": ours, "chromium": chromium_png(svg_path, w, h), "rsvg": rsvg_png(svg_path)}
        if os.environ.get("TRELVIK_KEEP_RENDERS"):
            keep = Path(os.environ["TRELVIK_KEEP_RENDERS"])
            keep.mkdir(parents=True, exist_ok=True)
            for k, px in result[name].items():
                Image.fromarray(px.astype(np.uint8)).save(keep / f"{name}_{k}.png")
    return result


class TestIndependentRenderers:
    @pytest.mark.parametrize("renderer", ["chromium", "rsvg"])
    @pytest.mark.parametrize("figure", list(FIGURES))
    def test_mean_difference_to_our_png(self, rendered, renderer, figure):
        ours, theirs = rendered[figure]["ours"], rendered[figure][renderer]
        assert theirs.shape == ours.shape
        mad = np.abs(theirs - ours).mean()
        print(f"{renderer} {figure}: mean abs diff {mad:.3f}")
        assert mad < BOUNDS[(renderer, figure)]

    def test_chromium_uses_the_embedded_faces(self, rendered):
        # Ink of the text figure must sit where ours is: compare dark-pixel masks.
        ours = rendered["text"]["ours"].mean(axis=2) < 128
        theirs = rendered["text"]["chromium"].mean(axis=2) < 128
        overlap = (ours & theirs).sum() / max(ours.sum(), 1)
        assert overlap > 0.9


class TestGallery:
    def test_every_gallery_figure_has_an_svg_that_xmllint_accepts(self, gallery_dir):
        pngs = sorted(gallery_dir.glob("*.png"))
        svgs = sorted(gallery_dir.glob("*.svg"))
        assert pngs and [p.with_suffix(".svg") for p in pngs] == svgs
        res = subprocess.run([tool("xmllint"), "--noout", *map(str, svgs)], capture_output=True, text=True)
        assert res.returncode == 0, res.stderr
