"""Math labels: segment splitting, spacing, scripts and the size rule, fractions,
radicals, delimiters, large operators, accents, colors, environments, face
choice, unknown commands, and labels built to break the parser.

Expected lengths come from the font files themselves, read with fontTools (the
MATH constants and glyph advances), so they do not restate our own arithmetic;
face choice is observed through the drawn pixels and glyph advances."""
import io
import pathlib
import random

import numpy as np
import pytest
from fontTools.pens.boundsPen import BoundsPen
from fontTools.ttLib import TTFont
from PIL import Image

import _trelvik_core as tc

FONTS = pathlib.Path(__file__).resolve().parent.parent / "fonts"
FIRA = FONTS / "FiraMath-Regular.otf"
STIX = FONTS / "STIXTwoMath-Regular.ttf"
DEJAVU = FONTS / "DejaVuSans-MathSymbols.ttf"
RED = (255, 0, 0, 255)


class Face:
    """Advances, cmap and MATH constants of one font file (fontTools)."""

    _cache = {}

    def __new__(cls, path):
        if path not in cls._cache:
            self = super().__new__(cls)
            font = TTFont(path)
            self.upem = font["head"].unitsPerEm
            self.cmap = font.getBestCmap()
            self.hmtx = font["hmtx"]
            self.math = font["MATH"].table.MathConstants if "MATH" in font else None
            cls._cache[path] = self
        return cls._cache[path]

    def has(self, ch):
        return ord(ch) in self.cmap

    def advance(self, ch, size):
        return self.hmtx[self.cmap[ord(ch)]][0] * size / self.upem

    def const(self, name, size=None):
        v = getattr(self.math, name)
        v = v if isinstance(v, int) else v.Value
        return v if size is None else v * size / self.upem


@pytest.fixture
def scene():
    return tc.Scene(200.0, 100.0)


@pytest.fixture(params=["sans", "stix"])
def fontset(request):
    tc.set_mathtext_fontset(request.param)
    yield request.param
    tc.set_mathtext_fontset("sans")


@pytest.fixture
def stix():
    tc.set_mathtext_fontset("stix")
    yield
    tc.set_mathtext_fontset("sans")


def math_face(fontset):
    return Face(FIRA if fontset == "sans" else STIX)


def width(scene, text, size=10.0, font="body"):
    return scene.measure_math(text, size, font=font)[0]


def pixels(draw, w=60.0, h=40.0, dpi=144.0):
    s = tc.Scene(w, h)
    draw(s)
    return np.asarray(Image.open(io.BytesIO(s.to_png(dpi))).convert("RGBA"))


class TestSegments:
    def test_text_around_math_joins_three_boxes(self, scene):
        whole = scene.measure_math("Area $\\pi r^2$ m", 10)
        parts = [scene.measure_math(t, 10) for t in ("Area ", "$\\pi r^2$", " m")]
        assert whole[0] == pytest.approx(sum(p[0] for p in parts), abs=1e-4)
        assert whole[1] == max(p[1] for p in parts)
        assert whole[2] == max(p[2] for p in parts)

    @pytest.mark.parametrize("label, plain", [
        ("cost: \\$5", "cost: $5"),   # escaped dollar: no math at all
        ("abc", "abc"),
        ("a\\b\\$", "a\\b$"),         # other backslashes stay
    ])
    def test_labels_without_math_are_body_text(self, scene, label, plain):
        w, asc, dep = scene.measure_math(label, 10)
        assert w == pytest.approx(scene.measure_text(plain, 10), abs=1e-4)
        vm = scene.font_vmetrics(10)
        assert (asc, dep) == pytest.approx(vm[:2])

    def test_empty_math_measures_zero_and_draws_nothing(self, scene):
        assert scene.measure_math("$$", 10) == (0.0, 0.0, 0.0)
        blank = pixels(lambda s: None)
        assert np.array_equal(pixels(lambda s: s.add_math(10, 20, "$$", 12)), blank)

    def test_odd_dollar_ends_in_math(self, scene):
        assert width(scene, "a $x") == pytest.approx(width(scene, "a $x$"), abs=1e-4)


class TestSpacing:
    def test_binary_operator_gets_medium_spaces(self, scene):
        parts = sum(width(scene, f"${c}$") for c in "a+b")
        assert width(scene, "$a+b$") - parts == pytest.approx(8 / 18 * 10, abs=1e-4)

    @pytest.mark.parametrize("label, parts", [
        ("$-b$", ["$-$", "$b$"]),          # leading minus is ordinary
        ("$a+$", ["$a$", "$+$"]),          # trailing plus too
        ("$a\\,+b$", None),                # an explicit space blocks the automatic one
    ])
    def test_class_correction(self, scene, label, parts):
        if parts is None:
            expected = (width(scene, "$a$") + width(scene, "$+$") + width(scene, "$b$")
                        + 0.16667 * 10 + 4 / 18 * 10)
        else:
            expected = sum(width(scene, p) for p in parts)
        assert width(scene, label) == pytest.approx(expected, abs=1e-4)

    def test_relation_thick_and_script_level_no_space(self, scene, fontset):
        parts = sum(width(scene, f"${c}$") for c in "a=b")
        assert width(scene, "$a=b$") - parts == pytest.approx(10 / 18 * 10, abs=1e-4)
        ss = 10 * math_face(fontset).const("ScriptPercentScaleDown") / 100
        grow = width(scene, "$a^{a+b}$") - width(scene, "$a^{ab}$")
        assert grow == pytest.approx(width(scene, "$+$", ss), abs=1e-3)


class TestScripts:
    @pytest.mark.parametrize("size", [10.0, 5.0, 20.0])
    def test_script_size_rule_with_floor(self, scene, fontset, size):
        face = math_face(fontset)
        sp = face.const("ScriptPercentScaleDown") / 100
        ssp = face.const("ScriptScriptPercentScaleDown") / 100
        first = max(size * sp, 4.0)
        second = max(first * ssp / sp, 4.0)
        # empty bases and digits: no italic correction or math kerning to account for
        sub = width(scene, "${}_1$", size) - width(scene, "${}_{}$", size)
        assert sub == pytest.approx(width(scene, "$1$", first), abs=1e-3)
        subsub = width(scene, "${}_{{}_1}$", size) - width(scene, "${}_{{}_{}}$", size)
        assert subsub == pytest.approx(width(scene, "$1$", second), abs=1e-3)

    def test_subscript_drops_at_least_the_font_shift(self, scene, fontset):
        face = math_face(fontset)
        _, _, dep = scene.measure_math("$x_i$", 10)
        sub_depth = scene.measure_math("$i$", 10 * face.const("ScriptPercentScaleDown") / 100)[2]
        assert dep >= face.const("SubscriptShiftDown", 10) + sub_depth - 1e-4

    @pytest.mark.parametrize("a, b", [("$x^2_i$", "$x_i^2$"), ("$x^a^b$", "${x^a}^b$")])
    def test_script_order(self, scene, a, b):
        assert scene.measure_math(a, 10) == pytest.approx(scene.measure_math(b, 10), abs=1e-4)

    def test_space_after_script(self, scene, fontset):
        sas = math_face(fontset).const("SpaceAfterScript", 10)
        assert width(scene, "$x_{}$") - width(scene, "$x$") == pytest.approx(sas, abs=1e-4)


class TestLimits:
    @staticmethod
    def script_width(scene, body):
        """Width of `body` set as a first-level script (no automatic spaces)."""
        return width(scene, "${}_{%s}$" % body) - width(scene, "${}_{}$")

    @pytest.mark.parametrize("label, above", [
        ("$\\sum_{i=1}^n$", False),
        ("$\\displaystyle\\sum_{i=1}^n$", True),
        ("$\\sum\\limits_{i=1}^n$", True),
        ("$\\displaystyle\\sum\\nolimits_{i=1}^n$", False),
        ("$\\displaystyle\\int_0^1$", False),
        ("$\\int\\limits_0^1$", True),
        ("$\\displaystyle\\lim_{x\\to 0}$", True),
        ("$x\\limits_0$", True),
    ])
    def test_placement(self, scene, label, above):
        base, scripts = label[1:-1].split("_")
        sub = scripts.split("^")[0].strip("{}")
        w_base = width(scene, f"${base}$")
        w_sub = self.script_width(scene, sub)
        w = width(scene, label)
        if above:  # the widest of base and limits, no space after
            assert w == pytest.approx(max(w_base, w_sub), abs=1e-3)
        else:
            assert w > w_base + 0.9 * w_sub

    def test_display_operator_takes_the_variant_for_the_minimum_height(self, scene, fontset):
        """The first variant at least DisplayOperatorMinHeight tall, else the
        largest (STIX Two Math's largest sum is shorter than its minimum)."""
        path = FIRA if fontset == "sans" else STIX
        font = TTFont(path)
        face = Face(path)
        target = face.const("DisplayOperatorMinHeight")
        variants = font["MATH"].table.MathVariants
        name = font.getBestCmap()[0x2211]
        records = variants.VertGlyphConstruction[
            variants.VertGlyphCoverage.glyphs.index(name)].MathGlyphVariantRecord
        chosen = next((r for r in records if r.AdvanceMeasurement >= target), records[-1])
        bounds = BoundsPen(font.getGlyphSet())
        font.getGlyphSet()[chosen.VariantGlyph].draw(bounds)
        ink = (bounds.bounds[3] - bounds.bounds[1]) * 10 / face.upem
        display = scene.measure_math("$\\displaystyle\\sum$", 10)
        inline = scene.measure_math("$\\sum$", 10)
        assert display[1] + display[2] == pytest.approx(ink, abs=1e-3)
        assert display[1] + display[2] > inline[1] + inline[2]


class TestFractionsAndRadicals:
    @pytest.mark.parametrize("num, den", [("a", "b"), ("abc", "x"), ("1", "x+y")])
    def test_fraction_width_rule(self, scene, num, den):
        w = width(scene, f"$\\frac{{{num}}}{{{den}}}$")
        inner = max(TestLimits.script_width(scene, num), TestLimits.script_width(scene, den))
        assert w - inner == pytest.approx(0.24 * 10, abs=1e-3)

    def test_frac_reads_single_tokens(self, scene):
        assert width(scene, "$\\frac12$") == width(scene, "$\\frac{1}{2}$")
        assert width(scene, "$\\frac\\alpha\\beta$") == width(scene, "$\\frac{\\alpha}{\\beta}$")
        assert width(scene, "$\\dfrac12$") == width(scene, "$\\tfrac12$") == width(scene, "$\\frac12$")

    def test_fraction_rule_sits_on_the_axis(self, fontset):
        axis = math_face(fontset).const("AxisHeight", 40)
        img = pixels(lambda s: s.add_math(10, 60, "$\\frac{a}{b}$", 40), 80, 100, 72)
        dark = img[..., :3].min(axis=2) < 100
        rows = np.flatnonzero(dark[:, 14:20].all(axis=1))  # columns inside the rule only
        assert rows.size > 0
        assert rows.mean() == pytest.approx(60 - axis, abs=1.0)

    def test_radical_degree_offset(self, scene, fontset):
        face = math_face(fontset)
        sp, ssp = face.const("ScriptPercentScaleDown"), face.const("ScriptScriptPercentScaleDown")
        deg = width(scene, "$3$", max(10 * ssp / sp, 4))
        kb = face.const("RadicalKernBeforeDegree", 10)
        ka = face.const("RadicalKernAfterDegree", 10)
        grow = width(scene, "$\\sqrt[3]{x}$") - width(scene, "$\\sqrt{x}$")
        assert grow == pytest.approx(max(0, deg + kb + ka), abs=1e-3)

    def test_sqrt_without_closing_bracket_takes_bracket_as_body(self, scene):
        assert scene.math_unknown_commands("$\\sqrt[3 x$", 10) == []
        assert width(scene, "$\\sqrt[3 x$") == pytest.approx(width(scene, "$\\sqrt{[}3x$"), abs=1e-4)

    def test_binomial_is_wrapped_in_parentheses(self, scene):
        assert width(scene, "$\\binom{n}{k}$") > width(scene, "$\\frac{n}{k}$")


class TestDelimiters:
    def test_small_body_keeps_base_glyph_large_body_uses_variant(self, scene, fontset):
        paren = Face(FIRA if fontset == "sans" else STIX).advance("(", 10) + \
            Face(FIRA if fontset == "sans" else STIX).advance(")", 10)
        small = width(scene, "$\\left(x\\right)$") - width(scene, "$x$") - 2 * 0.05 * 10
        assert small == pytest.approx(paren, abs=1e-3)
        frac = width(scene, "$\\frac{a}{b}$")
        big = width(scene, "$\\left(\\frac{a}{b}\\right)$") - frac - 2 * 0.05 * 10
        tall = scene.measure_math("$\\left(\\frac{a}{b}\\right)$", 10)
        assert big >= paren
        assert tall[1] + tall[2] > scene.measure_math("$($", 10)[1] * 1.3

    def test_five_heights_grow_monotonically(self, scene):
        bodies = ["x", "\\frac{a}{b}", "\\frac{\\frac{a}{b}}{c}", "\\begin{matrix}a\\\\b\\\\c\\end{matrix}",
                  "\\begin{matrix}a\\\\b\\\\c\\\\d\\\\e\\\\f\\end{matrix}"]
        heights = [sum(scene.measure_math(f"$\\left[{b}\\right]$", 10)[1:]) for b in bodies]
        assert heights == sorted(heights) and len(set(heights)) == 5

    @pytest.mark.parametrize("label", ["$\\left.x\\right|$", "$\\left\\langle x\\right\\rangle$",
                                       "$\\left<x\\right>$", "$\\left(x$", "$x\\right)$"])
    def test_delimiter_forms_record_no_unknown_commands(self, scene, label):
        assert scene.math_unknown_commands(label, 10) == []
        assert width(scene, label) > 0


class TestAccentsColorsEnvironments:
    @pytest.mark.parametrize("acc", ["hat", "check", "tilde", "acute", "grave", "dot", "ddot",
                                     "breve", "bar", "vec", "widehat", "widetilde", "overline"])
    def test_accent_height_and_width(self, scene, acc):
        w, a, d = scene.measure_math("$x$", 10)
        assert scene.measure_math(f"$\\{acc}{{x}}$", 10) == pytest.approx((w, a + 2.1, d), abs=1e-4)

    def test_colorbox_measures_as_body(self, scene):
        assert scene.measure_math("$\\colorbox{ff0}{x}$", 10) == scene.measure_math("$x$", 10)

    @pytest.mark.parametrize("color, channel", [
        ("red", None), ("#f00", 0), ("FF000080", 0), (" #00ff00 ", 1), ("12345", None), ("#0f0f", 1),
    ])
    def test_textcolor(self, color, channel):
        img = pixels(lambda s: s.add_math(10, 30, f"$\\textcolor{{{color}}}{{x}}$", 30))
        rgb = img[..., :3].astype(int)
        tinted = [(rgb[..., c] - np.delete(rgb, c, axis=2).max(axis=2) > 60).sum() for c in range(3)]
        if channel is None:  # an invalid color leaves the label in the call's black
            assert tinted == [0, 0, 0] and (rgb.max(axis=2) < 60).sum() > 20
        else:
            assert tinted[channel] > 20 and sum(tinted) == tinted[channel]

    def test_colorbox_fills_behind(self):
        img = pixels(lambda s: s.add_math(10, 30, "$\\colorbox{#00f}{x}$", 20))
        assert ((img[..., 2] > 200) & (img[..., 0] < 50)).sum() > 100

    def test_environment_grid(self, scene):
        grid = scene.measure_math("$\\begin{matrix}a&b\\\\c&d\\end{matrix}$", 10)
        paren = scene.measure_math("$\\begin{pmatrix}a&b\\\\c&d\\end{pmatrix}$", 10)
        assert paren[0] > grid[0] > width(scene, "$ab$")
        # a trailing row separator adds no row; an empty body gives an empty grid
        assert scene.measure_math("$\\begin{matrix}a&b\\\\c&d\\\\ \\end{matrix}$", 10) == grid
        assert scene.measure_math("$\\begin{matrix}\\end{matrix}$", 10) == (0.0, 0.0, 0.0)
        # two rows are taller than one
        one = scene.measure_math("$\\begin{matrix}a&b\\end{matrix}$", 10)
        assert grid[1] + grid[2] > one[1] + one[2]

    def test_cases_and_unknown_environment(self, scene):
        assert width(scene, "$\\begin{cases}a&b\\\\c&d\\end{cases}$") > \
            width(scene, "$\\begin{whatever}a&b\\\\c&d\\end{whatever}$")
        assert scene.math_unknown_commands("$\\begin{whatever}a\\end{whatever}$", 10) == []


class TestFaceChoice:
    @pytest.mark.parametrize("label, font, text, text_font", [
        ("$x$", "body", "x", "body-italic"),
        ("$2$", "body", "2", "body"),
        ("$\\Gamma$", "body", "\u0393", "body"),
        ("$\\alpha$", "body", "\u03b1", "body-italic"),
        ("$\\mathbf{1}$", "body", "1", "body-bold"),
        ("$\\mathrm{x}$", "body-bold", "x", "body-bold"),
        ("$\\mathrm{x}$", "body-italic", "x", "body-italic"),
        ("$\\sin$", "body", "sin", "body"),
        ("$-$", "body", "\u2212", "body"),
    ])
    def test_sans_draws_body_faces(self, label, font, text, text_font):
        ours = pixels(lambda s: s.add_math(10, 30, label, 20, font=font))
        ref = pixels(lambda s: s.add_text(10, 30, text, 20, font=text_font))
        assert np.array_equal(ours, ref)

    @pytest.mark.parametrize("fontset, label, path, ch", [
        ("stix", "$x$", STIX, "\U0001d465"),
        ("stix", "$h$", STIX, "\u210e"),
        ("stix", "$2$", STIX, "2"),
        ("stix", "$\\alpha$", STIX, "\U0001d6fc"),
        ("stix", "$\\Gamma$", STIX, "\u0393"),
        ("stix", "$\\mathbf{1}$", STIX, "\U0001d7cf"),
        ("sans", "$\\oplus$", DEJAVU, "\u2295"),
        ("sans", "$\\mathbb{x}$", None, "\U0001d569"),
        ("sans", "$\\mathbb{R}$", None, "\u211d"),
        ("sans", "$\\mathcal{B}$", None, "\u212c"),
        ("sans", "$\\mathfrak{Z}$", None, "\u2128"),
        ("sans", "$\\mathtt{a}$", None, "\U0001d68a"),
    ])
    def test_math_and_symbol_faces(self, scene, fontset, label, path, ch):
        tc.set_mathtext_fontset(fontset)
        try:
            if path is None:  # the math face, falling back to STIX Two Math
                path = FIRA if Face(FIRA).has(ch) else STIX
            assert width(scene, label) == pytest.approx(Face(path).advance(ch, 10), abs=1e-4)
        finally:
            tc.set_mathtext_fontset("sans")

    @pytest.mark.parametrize("cmd, ch", [("bigcup", "\u22c3"), ("bigwedge", "\u22c0"),
                                         ("bigoplus", "\u2a01"), ("biguplus", "\u2a04")])
    def test_nary_glyphs_fira_lacks_come_from_stix(self, scene, cmd, ch):
        assert not Face(FIRA).has(ch)
        assert width(scene, f"$\\{cmd}$") == pytest.approx(Face(STIX).advance(ch, 10), abs=1e-4)
        assert Face(STIX).advance(ch, 10) != pytest.approx(Face(FIRA).advance("\u2211", 10))

    def test_sum_comes_from_the_math_face(self, scene, fontset):
        expect = math_face(fontset).advance("\u2211", 10)
        assert width(scene, "$\\sum$") == pytest.approx(expect, abs=1e-4)


class TestUnknownCommands:
    @pytest.mark.parametrize("label, names", [
        ("$\\sfrac{1}{2}$", ["sfrac"]),
        ("$\\{x\\}$", ["{", "}"]),
        ("$\\foo a \\bar b \\foo$ and $\\baz$", ["foo", "foo", "baz"]),
        ("$\\alpha\\\\x$", ["\\"]),
        ("$\\alpha\\\\$", ["$"]),      # \\ then $: the second backslash escapes the $
        ("$x\\$", []),                 # the escape ends the segment first
        ("$x\\", [""]),                 # backslash at the end: empty name
        ("no math \\foo", []),
        ("$\\%\\_\\&$", ["%", "_", "&"]),
    ])
    def test_recorded_in_order_with_duplicates(self, scene, label, names):
        assert scene.math_unknown_commands(label, 10) == names

    def test_unknown_command_is_drawn_as_its_letters(self, scene):
        assert width(scene, "$\\sfrac{1}{2}$") == pytest.approx(
            width(scene, "$\\mathrm{sfrac}12$"), abs=1e-4)


class TestArguments:
    def test_signatures_and_defaults(self, scene):
        assert scene.measure_math(text="$x$", size=10) == scene.measure_math("$x$", 10, "body")
        assert scene.add_math(1, 2, "$x$", 10) is None
        assert tc.Scene.add_math.__text_signature__ == \
            '($self, x, y, text, size, color=(0, 0, 0, 255), font="body")'

    @pytest.mark.parametrize("call, exc, msg", [
        (lambda s: s.measure_math("$x$", "10"), TypeError, "argument 'size'"),
        (lambda s: s.measure_math(b"$x$", 10), TypeError, "argument 'text'"),
        (lambda s: s.add_math(0, 0, "$x$", 10, color=(0, 0, 0)), ValueError, "expected tuple"),
        (lambda s: s.math_unknown_commands("$x$"), TypeError, "size"),
    ])
    def test_bad_arguments(self, scene, call, exc, msg):
        with pytest.raises(exc, match=msg):
            call(scene)

    def test_bad_color_appends_nothing(self):
        s = tc.Scene(50, 50)
        blank = s.to_png(72)
        with pytest.raises(OverflowError):
            s.add_math(10, 20, "$x$", 10, color=(0, 0, 0, 256))
        assert s.to_png(72) == blank

    @pytest.mark.parametrize("size", [float("nan"), float("inf"), -10.0, 0.0, 1e30])
    def test_odd_sizes_do_not_fail(self, scene, size):
        scene.measure_math("$\\frac{a}{b}\\sqrt[3]{x}\\left(\\sum_i^n\\right)\\hat{x}$", size)
        scene.add_math(10, 10, "$\\frac{a}{b}\\sqrt[3]{x}\\left(\\sum_i^n\\right)\\hat{x}$", size)
        scene.to_png(72)


class TestHostileInput:
    @pytest.mark.parametrize("label", [
        "$" + "{" * 100000 + "x" + "}" * 100000 + "$",
        "$" + "\\frac{" * 5000 + "$",
        "$" + "\\sqrt{" * 5000 + "x" + "}" * 5000 + "$",
        "$" + "x^" * 50000 + "$",
        "$" + "\\left(" * 5000 + "$",
        "$" + "\\begin{matrix}" * 5000 + "$",
        "$" + "\\sqrt[" * 50000 + "$",
        "$" + "a" * (1 << 20) + "$",
        "$" + "\\textcolor{#f00}{" * 3000 + "$",
    ])
    def test_deep_or_huge_labels_return(self, scene, label):
        w, a, d = scene.measure_math(label, 10)
        assert w > 0

    def test_too_deep_nesting_is_set_as_plain_text(self, scene):
        deep = "{" * 150 + "x" + "}" * 150
        assert scene.measure_math(f"${deep}$", 10) == scene.measure_math(
            deep, 10)  # the source text, as a label without math
        shallow = "{" * 50 + "x" + "}" * 50
        assert scene.measure_math(f"${shallow}$", 10) == scene.measure_math("$x$", 10)

    def test_fuzz_slice(self):
        """A deterministic slice of tools/fuzz_math.py: random TeX-like strings
        through measure_math, math_unknown_commands and add_math + to_png."""
        import importlib.util
        path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "fuzz_math.py"
        spec = importlib.util.spec_from_file_location("fuzz_math", path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        rng = random.Random(1234)
        for _ in range(150):
            mod.one_case(rng, render=rng.random() < 0.05)


class TestFacesInDocuments:
    """Face choice as the PDF writer sees it: the fonts the glyph runs embed."""

    @staticmethod
    def pdf_fonts(label, font="body", text=False):
        from pypdf import PdfReader
        s = tc.Scene(100.0, 40.0)
        (s.add_text if text else s.add_math)(5, 25, label, 12, font=font)
        page = PdfReader(io.BytesIO(s.to_pdf())).pages[0]
        fonts = page["/Resources"].get("/Font", {})
        return {str(f.get_object()["/BaseFont"]).split("+", 1)[-1] for f in fonts.values()}

    @pytest.mark.parametrize("fontset, label, expect", [
        ("sans", "$x$", {"body-italic"}),
        ("sans", "$2$", {"body"}),
        ("sans", "$\\mathbf{1}$", {"body-bold"}),
        ("sans", "$\\oplus$", {"DejaVuSans"}),
        ("sans", "$\\sum$", {"FiraMath-Regular"}),
        ("sans", "$\\bigcup$", {"STIXTwoMath-Regular"}),
        ("sans", "$\\mathbb{R}$", {"FiraMath-Regular"}),
        ("stix", "$x+2$", {"STIXTwoMath-Regular"}),
        ("stix", "$\\oplus\\mathbf{1}$", {"STIXTwoMath-Regular"}),
        ("sans", "$x$ m", {"body-italic", "body"}),
    ])
    def test_embedded_fonts(self, fontset, label, expect):
        if not hasattr(tc.Scene, "to_pdf"):
            pytest.skip("no PDF export")
        # a body face under the name the PDF gives it: that of add_text's run
        expect = {next(iter(self.pdf_fonts("x", e, text=True))) if e.startswith("body") else e
                  for e in expect}
        tc.set_mathtext_fontset(fontset)
        try:
            assert self.pdf_fonts(label) == expect
        finally:
            tc.set_mathtext_fontset("sans")
