"""Fonts and text: settings, font resolution against a private font directory,
shaping metrics checked against the font tables (read independently with
fontTools), bad input, and glyphs in the raster output."""
import io
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

import _trelvik_core as tc

FONTS = pathlib.Path(__file__).resolve().parent.parent / "fonts"
NO_FAMILY = ["Trelvik No Such Family"]
LIBERATION_VARIANTS = [
    ("body", "LiberationSans-Regular"), ("body-bold", "LiberationSans-Bold"),
    ("body-italic", "LiberationSans-Italic"), ("body-bolditalic", "LiberationSans-BoldItalic")]


@pytest.fixture
def embedded_body():
    """Body text in the embedded Liberation Sans, whatever the host has."""
    tc.set_sans_serif(NO_FAMILY)
    yield
    tc.set_sans_serif([])


# ---- a private font directory, seen through fontconfig's own FONTCONFIG_FILE ----------

def _box_font(path, family, style, ps_name, cmap, weight=400):
    """A TrueType font whose every glyph is a 500 x 700 box, advance 600/1000 em."""
    pen = TTGlyphPen(None)
    for x, y in [(50, 0), (50, 700), (550, 700), (550, 0)]:
        (pen.lineTo if x != 50 or y != 0 else pen.moveTo)((x, y))
    pen.closePath()
    box = pen.glyph()
    names = [".notdef"] + sorted(set(cmap.values()) - {".notdef"})
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf({n: box for n in names})
    fb.setupHorizontalMetrics({n: (600, 50) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": family, "styleName": style, "psName": ps_name})
    fb.setupOS2(usWeightClass=weight, fsSelection=0x40)
    fb.setupPost()
    fb.save(str(path))


@pytest.fixture(scope="module")
def private_fonts(tmp_path_factory):
    """A font directory with one regular-only family, a stand-in for one of the
    fallback families, and files that are not usable fonts."""
    root = tmp_path_factory.mktemp("fonts")
    fonts = root / "fonts"
    fonts.mkdir()
    # U+2603 maps to glyph 0: still "covered" by the cmap rule.
    _box_font(fonts / "testsans.ttf", "Trelvik Test Sans", "Regular", "TrelvikTestSans-Regular",
              {0x41: "A", 0x42: "B", 0x20: "space", 0x2603: ".notdef"})
    _box_font(fonts / "symbola.ttf", "Symbola", "Regular", "TrelvikFixtureSymbola",
              {0x2602: "umbrella"})
    full = root / "bold.ttf"
    _box_font(full, "Trelvik Test Sans", "Bold", "TrelvikTestSans-Bold", {0x41: "A"}, weight=700)
    data = full.read_bytes()
    for percent in (30, 60, 97):
        (fonts / f"trunc{percent}.ttf").write_bytes(data[: len(data) * percent // 100])
    (fonts / "garbage.ttf").write_bytes(b"\x00\x01\x00\x00" + b"not a font" * 40)
    (fonts / "empty.otf").write_bytes(b"")
    conf = root / "fonts.conf"
    conf.write_text(
        '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
        f"<fontconfig><dir>{fonts}</dir><cachedir>{root / 'cache'}</cachedir></fontconfig>\n")
    return conf


def run_isolated(conf, code, **env_vars):
    """Runs `code` in a fresh interpreter whose only host fonts are the private
    ones; the code leaves its answer in `out`, which comes back through JSON."""
    script = "import json, _trelvik_core as tc\nout = None\n" + textwrap.dedent(code) + \
        "\nprint(json.dumps(out))\n"
    env = dict(os.environ, FONTCONFIG_FILE=str(conf), **env_vars)
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- settings ------------------------------------------------------------------------------

class TestSettings:
    def test_sans_serif_list_round_trip_and_reset(self):
        assert tc.get_sans_serif() == ["Arial", "Helvetica", "Liberation Sans"]
        try:
            tc.set_sans_serif(("B", "A"))
            assert tc.get_sans_serif() == ["B", "A"]
            tc.set_sans_serif([])
            assert tc.get_sans_serif() == ["Arial", "Helvetica", "Liberation Sans"]
        finally:
            tc.set_sans_serif([])

    @pytest.mark.parametrize("bad", ["Arial", ["Arial", 3], 5])
    def test_bad_family_lists_change_nothing(self, bad):
        tc.set_sans_serif(["Keep"])
        try:
            with pytest.raises(TypeError, match="^argument 'families': "):
                tc.set_sans_serif(bad)
            assert tc.get_sans_serif() == ["Keep"]
        finally:
            tc.set_sans_serif([])

    def test_mathtext_fontset(self):
        assert tc.get_mathtext_fontset() == "sans"
        try:
            tc.set_mathtext_fontset("stix")
            assert tc.get_mathtext_fontset() == "stix"
            tc.set_mathtext_fontset("sans")
            assert tc.get_mathtext_fontset() == "sans"
        finally:
            tc.set_mathtext_fontset("sans")

    @pytest.mark.parametrize("name, shown", [
        ("STIX", '"STIX"'),
        ("", '""'),
        ('a"b\\c', r'"a\"b\\c"'),
        ("x\ny\t\x00\x1b\x85", r'"x\ny\t\0\u{1b}\u{85}"'),
        ("Fira ∑", '"Fira ∑"'),
    ])
    def test_unknown_fontset_message_quotes_the_name(self, name, shown):
        with pytest.raises(ValueError) as err:
            tc.set_mathtext_fontset(name)
        assert str(err.value) == f"unknown mathtext fontset {shown}; expected 'sans' or 'stix'"
        assert tc.get_mathtext_fontset() == "sans"

    @pytest.mark.parametrize("fn", ["get_sans_serif", "get_mathtext_fontset",
                                    "resolved_font_name", "resolved_font_variants",
                                    "body_font_bytes"])
    def test_no_argument_functions_reject_arguments(self, fn):
        with pytest.raises(TypeError):
            getattr(tc, fn)(1)


# ---- resolution ----------------------------------------------------------------------------

class TestResolution:
    def test_default_list_on_a_host_without_those_families(self, private_fonts):
        out = run_isolated(private_fonts, """
            out = [tc.resolved_font_name(), tc.resolved_font_variants(),
                   len(tc.body_font_bytes())]
        """)
        assert out[0] == "Liberation Sans"
        assert [tuple(v) for v in out[1]] == LIBERATION_VARIANTS
        assert out[2] == (FONTS / "LiberationSans-Regular.ttf").stat().st_size

    def test_regular_only_family_serves_every_style_and_names_are_exact(self, private_fonts):
        out = run_isolated(private_fonts, """
            tc.set_sans_serif(["trelvik test sans", "Trelvik Test Sans"])
            out = [tc.resolved_font_name(), tc.resolved_font_variants()]
            tc.set_sans_serif(["trelvik test sans"])
            out.append(tc.resolved_font_name())
        """)
        assert out[0] == "Trelvik Test Sans"
        # The 97% copy of the bold face still reads; the shorter ones are skipped.
        names = dict(map(tuple, out[1]))
        assert names["body"] == names["body-italic"] == "TrelvikTestSans-Regular"
        assert names["body-bold"] in ("TrelvikTestSans-Bold", "TrelvikTestSans-Regular")
        assert out[2] == "Liberation Sans"

    def test_broken_font_files_do_not_stop_resolution_or_drawing(self, private_fonts):
        out = run_isolated(private_fonts, """
            s = tc.Scene(100, 40)
            tc.set_sans_serif(["Trelvik Test Sans"])
            widths = [s.measure_text("AB", 10, font=k) for k in ("body", "bold", "italic")]
            s.add_text(5, 30, "AB", 10, font="bold")
            out = widths
        """)
        assert out == [12.0, 12.0, 12.0]  # two 600/1000 em boxes at 10 pt

    def test_without_fontconfig_configuration_home_font_dirs_are_scanned(self, private_fonts,
                                                                         tmp_path):
        fonts = tmp_path / ".local" / "share" / "fonts"
        fonts.mkdir(parents=True)
        src = private_fonts.parent / "fonts" / "testsans.ttf"
        (fonts / "testsans.ttf").write_bytes(src.read_bytes())
        out = run_isolated(tmp_path / "no-such-fonts.conf", """
            tc.set_sans_serif(["Trelvik Test Sans"])
            out = tc.resolved_font_name()
        """, HOME=str(tmp_path))
        assert out == "Trelvik Test Sans"

    def test_embedded_bytes_are_the_shipped_file(self, embedded_body):
        assert tc.body_font_bytes() == (FONTS / "LiberationSans-Regular.ttf").read_bytes()
        assert tc.resolved_font_name() == "Liberation Sans"
        assert tc.resolved_font_variants() == LIBERATION_VARIANTS

    def test_liberation_sans_in_the_list_always_resolves(self):
        try:
            tc.set_sans_serif(["Trelvik No Such Family", "Liberation Sans"])
            assert tc.resolved_font_name() == "Liberation Sans"
        finally:
            tc.set_sans_serif([])


class TestFallbackFaces:
    def test_stix_before_first_text_call_becomes_first_fallback(self, private_fonts):
        # STIX Two Math has U+2603, Fira Math and the private fonts do not.
        out = run_isolated(private_fonts, """
            tc.set_mathtext_fontset("stix")
            out = tc.Scene(10, 10).missing_glyphs("\\u2603")
        """)
        assert out == []

    def test_stix_after_first_text_call_leaves_fira_first(self, private_fonts):
        out = run_isolated(private_fonts, """
            s = tc.Scene(10, 10)
            s.add_text(0, 0, "x", 10)
            tc.set_mathtext_fontset("stix")
            out = [s.missing_glyphs("\\u2603"), s.missing_glyphs("\\u2603", font="math")]
        """)
        # The fallback list was built under "sans"; the math selector reads the
        # flag anew and STIX itself covers the snowman.
        assert out == [["\u2603"], []]

    def test_missing_glyphs_consults_host_fallbacks_and_reports_once(self, private_fonts):
        out = run_isolated(private_fonts, """
            tc.set_sans_serif(["Trelvik Test Sans"])
            s = tc.Scene(10, 10)
            out = [s.missing_glyphs("A\\u2602 \\u3042B\\u2603\\u3042\\u2200\\x07"),
                   s.measure_text("A\\u3042", 10)]
        """)
        # U+2602 from the "Symbola" stand-in, U+2200 from Fira Math, U+2603 maps to
        # glyph 0 in the body face (covered), controls and spaces are neutral.
        assert out[0] == ["\u3042"]
        assert out[1] == 12.0  # .notdef of the body face, no fallback in measuring


# ---- metrics -------------------------------------------------------------------------------

def _os2_vmetrics(path, size):
    """Rule D computed from fontTools' reading of the tables, in float32."""
    font = TTFont(path)
    os2, hhea, post = font["OS/2"], font["hhea"], font["post"]
    s = np.float32(size) / np.float32(font["head"].unitsPerEm)
    if os2.version >= 4 and os2.fsSelection & 0x80:
        asc, desc, gap = os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap
    else:
        asc, desc, gap = hhea.ascent, hhea.descent, hhea.lineGap
    f = np.float32
    return ((f(asc) * s, -f(desc) * s, f(gap) * s),
            (-f(post.underlinePosition) * s, f(post.underlineThickness) * s,
             -f(os2.yStrikeoutPosition) * s, f(os2.yStrikeoutSize) * s))


class TestMetrics:
    def test_liberation_sans_at_10pt(self, embedded_body):
        s = tc.Scene(10, 10)
        assert s.font_vmetrics(10) == (9.052734375, 2.119140625, 0.3271484375)
        assert s.text_decorations(10) == (0.3271484375, 0.732421875, -2.587890625, 0.498046875)

    @pytest.mark.parametrize("font, file, fontset", [
        ("body-bold", "LiberationSans-Bold.ttf", "sans"),
        ("italic", "LiberationSans-Italic.ttf", "sans"),
        ("math", "FiraMath-Regular.otf", "sans"),
        ("math", "STIXTwoMath-Regular.ttf", "stix"),
        ("math-italic", "LiberationSans-Italic.ttf", "stix"),
    ])
    @pytest.mark.parametrize("size", [7.3, 12.0, 1000.0])
    def test_against_the_font_tables(self, embedded_body, font, file, fontset, size):
        tc.set_mathtext_fontset(fontset)
        try:
            s = tc.Scene(10, 10)
            vm, deco = _os2_vmetrics(FONTS / file, size)
            assert s.font_vmetrics(size, font=font) == tuple(float(v) for v in vm)
            assert s.text_decorations(size, font=font) == tuple(float(v) for v in deco)
        finally:
            tc.set_mathtext_fontset("sans")

    def test_measure_text_is_the_sum_of_font_advances(self, embedded_body):
        font = TTFont(FONTS / "LiberationSans-Regular.ttf")
        cmap, hmtx = font.getBestCmap(), font["hmtx"]
        s = tc.Scene(10, 10)
        for text in ["HIH", "0123456789", "ulm"]:  # no kerning pairs among these
            units = sum(hmtx[cmap[ord(c)]][0] for c in text)
            assert s.measure_text(text, 12.0) == pytest.approx(units * 12 / 2048, rel=1e-6)
        assert s.measure_text("", 12.0) == 0.0
        # Kerning is applied: "AV" is tighter than its two advances.
        av = (hmtx[cmap[65]][0] + hmtx[cmap[86]][0]) * 12 / 2048
        assert s.measure_text("AV", 12.0) < av

    def test_measure_uses_the_selected_face_only(self, embedded_body):
        s = tc.Scene(10, 10)
        notdef = TTFont(FONTS / "LiberationSans-Regular.ttf")["hmtx"][".notdef"][0] * 10 / 2048
        assert s.measure_text("\u2200", 10) == pytest.approx(notdef, rel=1e-6)
        fira = TTFont(FONTS / "FiraMath-Regular.otf")
        forall = fira["hmtx"][fira.getBestCmap()[0x2200]][0] * 10 / 1000
        assert s.measure_text("\u2200", 10, font="math") == pytest.approx(forall, rel=1e-6)

    def test_many_font_buffers_keep_metrics_right(self):
        # Every set_sans_serif makes the next resolution load a fresh buffer, so
        # this runs the metrics cache through more than one clearing.
        try:
            for _ in range(70):
                tc.set_sans_serif(NO_FAMILY)
                assert tc.Scene(1, 1).font_vmetrics(10)[0] == 9.052734375
        finally:
            tc.set_sans_serif([])


# ---- the Scene methods with bad input --------------------------------------------------------

class TestArguments:
    @pytest.mark.parametrize("text", ["", "\x00", "a\x00b\x07\x1b", "\t\n", "\ufffd\U0010ffff",
                                      "\u0645\u0631\u062d\u0628\u0627", "x" * 20000])
    @pytest.mark.parametrize("size", [0.0, -12.0, float("nan"), float("inf"), 1e300, 1e-30])
    def test_odd_text_and_sizes_are_drawable(self, text, size):
        s = tc.Scene(50, 20)
        s.add_text(1, 15, text, size)
        w = s.measure_text(text, size)
        assert isinstance(w, float)
        assert isinstance(s.missing_glyphs(text), list)
        s.font_vmetrics(size)

    def test_lone_surrogate_is_a_conversion_error_naming_the_argument(self):
        s = tc.Scene(10, 10)
        for call in (lambda: s.add_text(0, 0, "a\ud800", 10), lambda: s.measure_text("\udfff", 10),
                     lambda: s.missing_glyphs("\ud800")):
            with pytest.raises(UnicodeError, match=r"^argument 'text': 'utf-8' codec") as err:
                call()
            assert isinstance(err.value.__cause__, UnicodeEncodeError)

    @pytest.mark.parametrize("call, param, exc", [
        (lambda s: s.add_text(0, 0, b"x", 10), "text", TypeError),
        (lambda s: s.add_text(0, 0, "x", "10"), "size", TypeError),
        (lambda s: s.add_text(0, 0, "x", 10, color=(1, 2, 3)), None, ValueError),
        (lambda s: s.add_text(0, 0, "x", 10, color=(1, 2, 3, 256)), None, OverflowError),
        (lambda s: s.add_text(0, 0, "x", 10, font=None), "font", TypeError),
        (lambda s: s.measure_text(5, 10), "text", TypeError),
        (lambda s: s.font_vmetrics(None), "size", TypeError),
        (lambda s: s.text_decorations(10, font=1), "font", TypeError),
        (lambda s: s.missing_glyphs(["a"]), "text", TypeError),
    ])
    def test_conversion_errors(self, call, param, exc):
        with pytest.raises(exc) as err:
            call(tc.Scene(10, 10))
        if param:
            assert str(err.value).startswith(f"argument '{param}': ")

    def test_signatures(self):
        import inspect
        sig = inspect.signature(tc.Scene(1, 1).add_text)
        assert list(sig.parameters) == ["x", "y", "text", "size", "color", "font"]
        assert sig.parameters["color"].default == (0, 0, 0, 255)
        assert sig.parameters["font"].default == "body"
        assert list(inspect.signature(tc.set_sans_serif).parameters) == ["families"]


class TestHostileText:
    """Text that used to abort the interpreter inside the shaper (65,536 marks on
    one base) or took time quadratic in a run of marks or format characters. Each
    runs in a child interpreter, so an abort fails one case instead of the suite;
    the timeout is far above what the cases need and only catches a stall."""

    CASES = {
        "arabic_65536_marks": """
            s = tc.Scene(100, 100)
            s.add_text(1, 10, "\u0627" + "\u064b" * 65536, 12.0)
            out = len(s.to_png(dpi=72)) > 0""",
        "hebrew_100000_points": """
            s = tc.Scene(100, 100)
            s.add_text(1, 10, "\u05d0" + "\u05b8" * 100000, 12.0)
            out = len(s.to_png(dpi=72)) > 0""",
        "measure_160000_rlo": """
            out = tc.Scene(1, 1).measure_text("\u202e" * 160000, 12.0) == 0.0""",
        "mixed_bidi_controls_at_1e30": """
            import random
            r = random.Random(7)
            ctl = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u200e\u200f"
            s = tc.Scene(100, 100)
            s.add_text(1, 10, "".join(r.choice(ctl) for _ in range(45000)), 1e30)
            out = len(s.to_png(dpi=72)) > 0""",
        "acute_10000_at_inf_size": """
            s = tc.Scene(1, 1e5)
            s.add_text(1, 0.25, "a" + "\u0301" * 10000, float("inf"))
            out = True""",
    }

    @pytest.mark.parametrize("case", sorted(CASES))
    def test_returns_without_aborting_or_stalling(self, case):
        script = "import _trelvik_core as tc\n" + textwrap.dedent(self.CASES[case]) + \
            "\nprint(out)\n"
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.split() == ["True"]

    def test_marks_past_the_cut_do_not_move_the_pen(self, embedded_body):
        # They are drawn where their piece starts, so text after them stays put.
        s = tc.Scene(10, 10)
        assert s.measure_text("e" + "\u0301" * 300 + "x", 20.0) == \
            s.measure_text("e" + "\u0301" * 3 + "x", 20.0)


# ---- glyphs in the raster --------------------------------------------------------------------

def _png(scene, **kw):
    from PIL import Image
    img = Image.open(io.BytesIO(scene.to_png(**kw)))
    return np.asarray(img.convert("RGBA")).astype(int)


def _ink(px):
    """Rows and columns of pixels that are not the white background."""
    ys, xs = np.nonzero((px[..., :3] != 255).any(axis=2))
    return ys, xs


needs_png = pytest.mark.skipif(not hasattr(tc.Scene, "to_png"), reason="raster not built")


@needs_png
class TestGlyphsInPNG:
    def test_text_sits_on_the_baseline_in_its_color(self, embedded_body):
        # "HH" at 40 pt, 144 dpi (2 px per pt). H spans x 168..1312 and y 0..1409 of
        # 2048 units, and advances 1479.
        s = tc.Scene(120, 60)
        s.add_text(10, 50, "HH", 40, color=(200, 30, 10, 255))
        px = _png(s, dpi=144)
        ys, xs = _ink(px)
        k = 40 / 2048 * 2
        assert ys.max() == 99  # baseline y = 50 pt = row 100; ink ends just above it
        assert abs(ys.min() - (100 - 1409 * k)) <= 1
        assert abs(xs.min() - (20 + 168 * k)) <= 1
        assert abs(xs.max() - (20 + (1479 + 1312) * k)) <= 1
        # Stems are ~7 px wide: full-coverage pixels carry exactly the color.
        colors, counts = np.unique(px[ys, xs].reshape(-1, 4), axis=0, return_counts=True)
        assert tuple(colors[counts.argmax()]) == (200, 30, 10, 255)

    def test_transparent_background_keeps_glyph_alpha(self, embedded_body):
        s = tc.Scene(60, 40)
        s.add_text(5, 30, "I", 30, color=(0, 0, 255, 255))
        px = _png(s, dpi=72, transparent=True)
        assert px[..., 3].max() == 255 and px[0, 0, 3] == 0
        opaque = px[px[..., 3] == 255]
        assert (opaque[:, :3] == (0, 0, 255)).all()

    @pytest.mark.parametrize("text", ["", "   ", "\u00a0\u2009"])
    def test_nothing_to_draw_leaves_the_background(self, text, embedded_body):
        s = tc.Scene(40, 20)
        s.add_text(5, 15, text, 12)
        assert (_png(s, dpi=72) == 255).all()

    def test_fallback_glyph_is_drawn_not_the_missing_box(self, embedded_body):
        # U+2200 comes from Fira Math: a V-shaped glyph, empty at its lower left
        # corner, where the primary face's .notdef box has ink.
        def corner_ink(text):
            s = tc.Scene(60, 60)
            s.add_text(10, 50, text, 40)
            px = _png(s, dpi=72)
            ys, xs = _ink(px)
            return (px[ys.max() - 2, xs.min():xs.min() + 4, :3] < 128).any()
        assert not corner_ink("\u2200")
        nowhere = "\U000F0001"  # supplementary private use: in no face we know of
        if tc.Scene(1, 1).missing_glyphs(nowhere) != [nowhere]:
            pytest.skip("a host font maps U+F0001")
        assert corner_ink(nowhere)  # drawn as the body face's .notdef box

    def test_clip_cuts_text(self, embedded_body):
        s = tc.Scene(100, 40)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 30, 40))
        s.add_text(5, 30, "MMMMMM", 24, color=(0, 120, 0, 255))
        s.end_group()
        ys, xs = _ink(_png(s, dpi=72))
        assert xs.size and xs.max() < 30

    def test_odd_sizes_render(self, embedded_body):
        s = tc.Scene(50, 20)
        for size in (float("nan"), float("inf"), -12.0, 0.0, 1e300):
            s.add_text(5, 15, "Ag", size)
        assert _png(s, dpi=72).shape == (20, 50, 4)

    def test_banded_render_draws_every_glyph_like_a_single_pass(self, embedded_body):
        # 20,000 glyphs above the page make the scene busy enough to render in
        # bands of 32 rows; the visible lines straddle band edges and must come
        # out as they do in the unbanded render of the visible lines alone.
        def scene(with_offpage):
            s = tc.Scene(400, 300)
            if with_offpage:
                s.add_text(0, -5000, "W" * 20000, 12)
            for i in range(12):
                s.add_text(7 + i, 20 + 23.3 * i, "Banded glyphs \u2200 gjpq HH", 17,
                           color=(10 * i, 0, 200, 255))
            return _png(s, dpi=144)
        banded, single = scene(True), scene(False)
        assert _ink(single)[0].size > 10000
        assert np.abs(banded - single).max() <= 2
