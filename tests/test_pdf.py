"""Scene.to_pdf checked by independent readers: qpdf for the file structure,
poppler (pdftotext, pdffonts, pdfinfo, pdftoppm) and MuPDF (mutool) for text,
fonts, structure and pictures, pypdf for objects and content streams, fontTools
for the embedded subsets, an XML parser for the metadata."""
import io
import math
import re
import shutil
import subprocess
import threading
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

import _trelvik_core as tc

pypdf = pytest.importorskip("pypdf")


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed (tools/install_deps.sh installs it)")


def run(args, tmp_path, pdf, **kw):
    path = tmp_path / "doc.pdf"
    path.write_bytes(pdf)
    return subprocess.run([*args, str(path)], capture_output=True, text=True, timeout=120, **kw)


def qpdf_check(pdf, tmp_path):
    need("qpdf")
    r = run(["qpdf", "--check"], tmp_path, pdf)
    # 0: no errors or warnings (2 errors, 3 warnings).
    assert r.returncode == 0, r.stdout + r.stderr


def pdftotext_lines(pdf, tmp_path):
    need("pdftotext")
    path = tmp_path / "doc.pdf"
    path.write_bytes(pdf)
    out = subprocess.run(["pdftotext", str(path), "-"], capture_output=True, text=True, timeout=60)
    return [ln for ln in out.stdout.replace("\f", "").splitlines() if ln.strip()]


def mutool_lines(pdf, tmp_path):
    need("mutool")
    path = tmp_path / "doc.pdf"
    path.write_bytes(pdf)
    out = subprocess.run(["mutool", "draw", "-q", "-F", "txt", "-o", "-", str(path)], capture_output=True,
                         text=True, timeout=60)
    return [ln for ln in out.stdout.replace("\f", "").splitlines() if ln.strip()]


def pdffonts(pdf, tmp_path):
    need("pdffonts")
    r = run(["pdffonts"], tmp_path, pdf)
    assert r.returncode == 0, r.stderr
    rows = r.stdout.splitlines()[2:]
    # name type... encoding emb sub uni object-id
    return [dict(name=row.split()[0], type=" ".join(row.split()[1:-6]), emb=row.split()[-5],
                 sub=row.split()[-4], uni=row.split()[-3]) for row in rows]


def rasterize(pdf, dpi, tool, tmp_path):
    need(tool)
    src = tmp_path / "r.pdf"
    src.write_bytes(pdf)
    out = tmp_path / "r.png"
    if tool == "pdftoppm":
        subprocess.run(["pdftoppm", "-r", str(dpi), "-png", "-singlefile", str(src), str(tmp_path / "r")],
                       check=True, timeout=120)
    else:
        subprocess.run(["mutool", "draw", "-q", "-r", str(dpi), "-o", str(out), str(src)], check=True,
                       capture_output=True, timeout=120)
    return np.asarray(Image.open(out).convert("RGB")).astype(float)


def ours(scene, dpi):
    return np.asarray(Image.open(io.BytesIO(scene.to_png(dpi=dpi))).convert("RGB")).astype(float)


def reader(pdf):
    return pypdf.PdfReader(io.BytesIO(pdf))


def contents(pdf):
    """Page content plus every Form XObject's content, decompressed."""
    r = reader(pdf)
    page = r.pages[0]
    content = page.get_contents()
    texts = [content.get_data().decode("latin-1") if content is not None else ""]
    xobjects = page["/Resources"].get("/XObject", {})
    for name in xobjects:
        obj = xobjects[name].get_object()
        if obj["/Subtype"] == "/Form":
            texts.append(obj.get_data().decode("latin-1"))
    return texts


def xobjects(pdf, subtype):
    page = reader(pdf).pages[0]
    xo = page["/Resources"].get("/XObject", {})
    return [xo[n].get_object() for n in xo if xo[n].get_object()["/Subtype"] == subtype]


def rect(s, x, y, w, h, color, **kw):
    s.add_path([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], fill_color=color, close=True, **kw)


def white_page(w, h):
    s = tc.Scene(w, h)
    rect(s, 0, 0, w, h, (255, 255, 255, 255))
    return s


# ---- figures shared by several checks ---------------------------------------------------

def paths_clips_opacity():
    s = white_page(320, 240)
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    for k, c in enumerate([(220, 40, 40, 255), (40, 160, 60, 255), (40, 80, 220, 255)]):
        cx, cy = 80 + 40 * math.cos(k * 2.1), 100 + 40 * math.sin(k * 2.1)
        s.add_path([(cx + 50 * math.cos(a / 48 * 2 * math.pi), cy + 50 * math.sin(a / 48 * 2 * math.pi))
                    for a in range(48)], fill_color=c, close=True)
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(170, 20, 130, 120))
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(260, 110, 80))
    for i in range(-10, 30):
        x = 160 + i * 8
        s.add_path([(x, 0), (x + 4, 0), (x + 124, 240), (x + 120, 240)], fill_color=(30, 30, 30, 255), close=True)
    s.end_group()
    s.end_group()
    s.begin_group(0.8 * math.cos(0.3), 0.8 * math.sin(0.3), -0.8 * math.sin(0.3), 0.8 * math.cos(0.3), 190, 160,
                  opacity=0.8)
    s.add_path([(0, 0), (100, 0), (100, 60), (0, 60)], fill_color=(250, 180, 30, 255),
               stroke_color=(90, 40, 0, 255), stroke_width=3, close=True, join="miter")
    s.end_group()
    s.add_path([(20 + i, 200 + 10 * math.sin(i / 9)) for i in range(0, 150, 3)], stroke_color=(0, 0, 0, 255),
               stroke_width=2, dash=[6, 3], cap="round")
    s.add_markers_xform([0, 1, 2, 3], [0, 1, 0, 1], 40, 20, -20, 230, "o", 6, (30, 100, 200, 200))
    return s


def heatmap():
    s = white_page(300, 220)
    n = 60
    vals = [math.sin(i / 7.0) * math.cos(j / 5.0) for j in range(n) for i in range(n)]
    lut = tc.colormap_rgba_lut(tc.colormap_table("viridis"), 1.0)
    s.add_colormapped_image(vals, n, n, -1.0, 1.0, lut, True, 20, 20, 180, 180)
    rgba = bytes(v for y in range(16) for x in range(16) for v in (x * 16, y * 16, 128, 40 + x * 13))
    s.add_image(rgba, 16, 16, 215, 20, 70, 180)
    return s


def text_specimen():
    s = white_page(320, 200)
    y = 24
    for size, font in [(16, "body"), (12, "bold"), (12, "italic"), (11, "math"), (9, "body")]:
        s.add_text(12, y, f"Sphinx of quartz {size}pt Ag", size, font=font)
        y += size + 12
    s.add_text(12, y + 8, "x \u2208 \u211d, \u2200\u03b5 > 0 \u2192 \u222b f", 13)
    s.add_text(12, y + 34, "translucent", 18, color=(200, 30, 30, 128))
    return s


@pytest.fixture
def body(request):
    """Selects a body family for one test and restores the preference."""
    saved = tc.get_sans_serif()
    yield lambda families: tc.set_sans_serif(families)
    tc.set_sans_serif(saved)


# ---- tests -----------------------------------------------------------------------------

class TestDocument:
    def test_empty_scene_is_a_page_of_its_size(self, tmp_path):
        pdf = tc.Scene(100, 50.5).to_pdf()
        assert pdf.startswith(b"%PDF-1.7\n") and pdf.endswith(b"%%EOF\n")
        qpdf_check(pdf, tmp_path)
        r = reader(pdf)
        assert len(r.pages) == 1
        assert [float(v) for v in r.pages[0].mediabox] == [0, 0, 100, 50.5]

    @pytest.mark.parametrize("w, h, shown", [
        (0, 100, "0 x 100"), (-1, 5, "-1 x 5"), (5, math.nan, "5 x NaN"), (math.inf, 5, "inf x 5"),
        (1e-50, 5, "0." + "0" * 49 + "1 x 5"),  # positive, but 0 as a 32-bit float
        (3.402823364973241e38, 5, "340282336497324100000000000000000000000 x 5"),  # the float limit
        (1e39, 5, "1000000000000000000000000000000000000000 x 5"),
    ])
    def test_size_errors(self, w, h, shown):
        for kw in ({}, {"tagged": True}):
            with pytest.raises(ValueError) as e:
                tc.Scene(w, h).to_pdf(**kw)
            assert str(e.value) == f"figure size must be positive, got {shown} pt"

    def test_largest_accepted_size_is_valid(self, tmp_path):
        qpdf_check(tc.Scene(3.4028233e38, 1e30).to_pdf(), tmp_path)

    def test_same_scene_same_bytes(self, body):
        a, b = text_specimen(), text_specimen()
        assert a.to_pdf(tagged=True, title="t") == b.to_pdf(tagged=True, title="t")
        assert heatmap().to_pdf() == heatmap().to_pdf()

    def test_doc_string_and_signature(self):
        assert tc.Scene.to_pdf.__doc__ == (
            "Render to PDF bytes (real, embedded/subsetted, editable text). When\n"
            "`tagged` is set, emit a tagged/accessible PDF whose content is one\n"
            "`Figure` structure element carrying `alt` text, plus document metadata.")
        assert tc.Scene.to_pdf.__text_signature__ == "($self, tagged=False, title=None, alt=None, dpi=...)"

    @pytest.mark.parametrize("kw, name", [({"tagged": 1}, "tagged"), ({"title": 3}, "title"),
                                          ({"alt": b"x"}, "alt"), ({"dpi": None}, "dpi"), ({"dpi": "1"}, "dpi")])
    def test_argument_errors_name_the_argument(self, kw, name):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            tc.Scene(10, 10).to_pdf(**kw)

    def test_threads_export_one_scene_concurrently(self):
        s = paths_clips_opacity()
        want = s.to_pdf()
        got = []
        threads = [threading.Thread(target=lambda: got.append(s.to_pdf())) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert got == [want] * 4


class TestText:
    @pytest.mark.parametrize("extract", [pdftotext_lines, mutool_lines])
    def test_runs_extract_exactly(self, extract, body, tmp_path):
        body(["DejaVu Sans"])  # its default features make ligatures of "ffi" and "fl"
        lines = [
            "plain text, with punctuation (and) \\ backslash",
            "office fluffy waffle",  # ligatures: one glyph for several characters
            "arrow a\u2192b and x \u2208 \u211d",
            "caf\u00e9 na\u00efve \u00c5ngstr\u00f6m",
        ]
        s = white_page(400, 30 * len(lines) + 20)
        for i, line in enumerate(lines):
            s.add_text(10, 30 + 30 * i, line, 12)
        assert extract(s.to_pdf(), tmp_path) == lines

    def test_ligature_run_carries_actual_text(self, body):
        body(["DejaVu Sans"])
        s = tc.Scene(100, 100)
        s.add_text(0, 20, "office", 12)
        s.add_text(0, 40, "plain", 12)
        page = contents(s.to_pdf())[0]
        assert page.count("/ActualText") == 1
        assert "/ActualText <FEFF006F00660066006900630065>" in page

    def test_fallback_face_is_a_second_font(self, tmp_path):
        s = white_page(100, 30)
        s.add_text(5, 20, "a\u211db", 12)
        assert len(reader(s.to_pdf()).pages[0]["/Resources"]["/Font"]) == 2
        assert pdftotext_lines(s.to_pdf(), tmp_path) == ["a\u211db"]

    def test_glyph_positions_follow_the_shaped_run(self, tmp_path):
        # Text drawn by the PDF readers lands where our raster puts it.
        s = white_page(200, 40)
        s.add_text(10, 28, "Wavy AVAT 1234", 20)
        for tool in ("pdftoppm", "mutool"):
            a, b = ours(s, 144), rasterize(s.to_pdf(), 144, tool, tmp_path)
            ink_a = np.where((a < 128).all(axis=2).any(axis=0))[0]
            ink_b = np.where((b < 128).all(axis=2).any(axis=0))[0]
            assert abs(ink_a[0] - ink_b[0]) <= 1 and abs(ink_a[-1] - ink_b[-1]) <= 1

    def test_glyphs_without_a_face_and_hostile_strings_still_extract(self, tmp_path):
        line = "x\u4e00\u4e01y <>&'\" \u0000"  # CJK no face has: drawn as .notdef
        s = white_page(300, 40)
        s.add_text(10, 20, line, 12)
        pdf = s.to_pdf()
        qpdf_check(pdf, tmp_path)
        assert pdftotext_lines(pdf, tmp_path)[0].startswith("x\u4e00\u4e01y <>&'\"")


class TestFonts:
    def test_fonts_embedded_subset_tagged_once(self, body, tmp_path):
        s = text_specimen()
        s.add_text(10, 190, "more text in the same body face", 8)
        fonts = pdffonts(s.to_pdf(), tmp_path)
        names = [f["name"] for f in fonts]
        assert len(fonts) >= 4  # regular, bold, italic, math (plus fallbacks)
        assert len(set(names)) == len(names)
        for f in fonts:
            assert re.fullmatch(r"[A-Z]{6}\+\S+", f["name"]), f
            assert (f["emb"], f["sub"], f["uni"]) == ("yes", "yes", "yes"), f
        assert {f["type"] for f in fonts} == {"CID TrueType", "CID Type 0C (OT)"}  # Liberation, Fira Math

    def test_two_runs_sharing_a_buffer_embed_one_font(self):
        s = tc.Scene(100, 100)
        s.add_text(0, 20, "first", 12)
        s.add_text(0, 40, "second", 30, color=(255, 0, 0, 255))
        fonts = reader(s.to_pdf()).pages[0]["/Resources"]["/Font"]
        assert len(fonts) == 1

    def test_subset_keeps_glyph_ids_and_only_used_outlines(self):
        fontTools = pytest.importorskip("fontTools.ttLib")
        s = tc.Scene(200, 50)
        s.add_text(0, 20, "Hello", 12)
        font = reader(s.to_pdf()).pages[0]["/Resources"]["/Font"]["/F0"].get_object()
        cid = font["/DescendantFonts"][0].get_object()
        data = cid["/FontDescriptor"]["/FontFile2"].get_object().get_data()
        sub = fontTools.TTFont(io.BytesIO(data))
        full = fontTools.TTFont(io.BytesIO(tc.body_font_bytes()))
        cmap = full.getBestCmap()
        used = {full.getGlyphID(cmap[ord(c)]) for c in "Hello"}
        glyf = sub["glyf"]
        order = sub.getGlyphOrder()
        assert len(order) > max(used)  # ids retained, not renumbered
        with_outline = {i for i, name in enumerate(order) if glyf[name].numberOfContours != 0}
        assert with_outline - {0} == used
        assert len(data) < len(tc.body_font_bytes()) / 10
        # the widths we declare are the font's advances
        w = cid["/W"]
        declared = {int(w[k]) + j: float(v) for k in range(0, len(w), 2) for j, v in enumerate(w[k + 1])}
        upem = full["head"].unitsPerEm
        for g in used:
            assert declared[g] == round(full["hmtx"].metrics[full.getGlyphName(g)][0] * 1000 / upem)


class TestRendering:
    # Mean absolute difference (0-255, RGB) between a reader's rendering of our
    # PDF and our own PNG at the same size. Measured: 0.09-2.4 at 72 dpi, below
    # 1.3 at 144 dpi (pdftoppm smooths enlarged images more than we do).
    BOUND = {72: 3.0, 144: 1.8}

    @pytest.mark.parametrize("tool", ["pdftoppm", "mutool"])
    @pytest.mark.parametrize("figure", [paths_clips_opacity, heatmap, text_specimen])
    @pytest.mark.parametrize("dpi", [72, 144])
    def test_readers_draw_what_we_draw(self, figure, tool, dpi, tmp_path):
        s = figure()
        a, b = ours(s, dpi), rasterize(s.to_pdf(dpi=dpi), dpi, tool, tmp_path)
        assert a.shape == b.shape
        assert np.abs(a - b).mean() < self.BOUND[dpi]

    def test_ghostscript_reads_the_figures(self, tmp_path):
        need("gs")
        for i, figure in enumerate([paths_clips_opacity, heatmap, text_specimen]):
            src = tmp_path / f"g{i}.pdf"
            src.write_bytes(figure().to_pdf())
            r = subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dPDFSTOPONERROR", "-sDEVICE=png16m",
                                "-r72", f"-sOutputFile={tmp_path}/g{i}.png", str(src)],
                               capture_output=True, text=True, timeout=120)
            assert r.returncode == 0 and "rror" not in r.stdout + r.stderr, r.stdout + r.stderr


class TestTagged:
    def test_figure_with_alt_text_and_metadata(self, tmp_path):
        need("pdfinfo")
        s = paths_clips_opacity()
        s.add_text(10, 230, "label", 10)
        pdf = s.to_pdf(tagged=True, title="Growth <2024> & \u00e9t\u00e9", alt="Three discs, one \u2192 label")
        qpdf_check(pdf, tmp_path)
        struct = run(["pdfinfo", "-struct-text"], tmp_path, pdf)
        assert struct.stdout.split() [:2] == ["Document", "Figure"], struct.stdout
        assert "label" in struct.stdout
        assert "Syntax" not in struct.stderr, struct.stderr
        r = reader(pdf)
        root = r.trailer["/Root"]
        assert isinstance(root["/MarkInfo"]["/Marked"], pypdf.generic.BooleanObject)
        assert bool(root["/MarkInfo"]["/Marked"])
        assert root["/Lang"] == "en"
        figure = root["/StructTreeRoot"]["/K"][0].get_object()["/K"][0].get_object()
        assert figure["/S"] == "/Figure"
        assert figure["/Alt"] == "Three discs, one \u2192 label"
        assert r.metadata.title == "Growth <2024> & \u00e9t\u00e9"
        assert r.metadata.producer == "trelvik"
        xmp = ET.fromstring(root["/Metadata"].get_object().get_data().decode("utf-8").split("?>", 1)[1]
                            .rsplit("<?xpacket", 1)[0])
        ns = {"dc": "http://purl.org/dc/elements/1.1/", "rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
              "pdf": "http://ns.adobe.com/pdf/1.3/"}
        assert xmp.find(".//dc:title/rdf:Alt/rdf:li", ns).text == "Growth <2024> & \u00e9t\u00e9"
        assert xmp.find(".//pdf:Producer", ns).text == "trelvik"
        # the page content is one marked-content sequence owned by the Figure
        page = contents(pdf)[0]
        assert page.count("BDC") == 1 + page.count("/ActualText")
        assert re.search(r"/Figure <</MCID 0>> BDC", page) and page.rstrip().endswith("EMC")

    def test_default_alt_is_figure(self):
        figure = reader(tc.Scene(10, 10).to_pdf(tagged=True)).trailer["/Root"]["/StructTreeRoot"]["/K"][0]
        assert figure.get_object()["/K"][0].get_object()["/Alt"] == "figure"

    def test_untagged_ignores_title_and_alt(self):
        r = reader(tc.Scene(10, 10).to_pdf(title="T", alt="A"))
        root = r.trailer["/Root"]
        assert "/StructTreeRoot" not in root and "/MarkInfo" not in root and "/Metadata" not in root
        assert r.metadata is None or r.metadata.title is None

    def test_hostile_title_still_gives_well_formed_xmp(self, tmp_path):
        title = "a\x00b\x01c ]]> </rdf:li> \ud7ff\ufffe"
        pdf = tc.Scene(10, 10).to_pdf(tagged=True, title=title, alt=")\\(")
        qpdf_check(pdf, tmp_path)
        root = reader(pdf).trailer["/Root"]
        xmp = root["/Metadata"].get_object().get_data().decode("utf-8")
        ET.fromstring(xmp.split("?>", 1)[1].rsplit("<?xpacket", 1)[0])
        assert reader(pdf).metadata.title == title  # the Info dictionary keeps it exactly


class TestMapping:
    @pytest.mark.parametrize("opacity, composited, alpha", [
        (0.5, True, 0.5), (-0.2, True, 1.0), (0.0, True, 0.0), (1.0, False, None), (math.nan, False, None),
        (1.5, False, None)])
    def test_group_opacity(self, opacity, composited, alpha, tmp_path):
        s = white_page(60, 30)
        s.begin_group(1, 0, 0, 1, 0, 0, opacity=opacity)
        rect(s, 10, 5, 30, 20, (255, 0, 0, 255))
        rect(s, 20, 5, 30, 20, (255, 0, 0, 255))
        s.end_group()
        pdf = s.to_pdf()
        groups = [x for x in xobjects(pdf, "/Form") if "/Group" in x]
        assert len(groups) == (1 if composited else 0)
        px = rasterize(pdf, 72, "mutool", tmp_path)
        shown = 1.0 if alpha is None else alpha
        want = 255 * (1 - shown)  # green channel of red over white
        # the overlap is no darker than either square alone: one group, one alpha
        for x in (15, 30, 45):
            assert abs(px[15, x, 1] - want) < 3

    def test_stroke_settings(self):
        s = tc.Scene(50, 50)
        s.add_path([(0, 0), (40, 40)], stroke_color=(0, 0, 255, 255), stroke_width=2, dash=[4, 2],
                   cap="round", join="bevel")
        s.add_path([(0, 40), (40, 0)], stroke_color=(0, 0, 255, 255), stroke_width=2.5, dash=[4])
        s.add_markers_xform([1], [1], 1, 0, 1, 0, "^", 5, (0, 0, 0, 255), edge_color=(9, 9, 9, 255))
        page, marker = contents(s.to_pdf())
        assert "[4 2] 0 d" in page and "1 J" in page and "2 j" in page
        assert page.count(" d\n") == 2 and "[] 0 d" in page  # a one-entry dash is solid
        # the page starts at miter limit 10; a recorded marker sets it itself
        assert "10 M" in marker and set(re.findall(r"(\S+) M\n", page + marker)) == {"10"}

    @pytest.mark.parametrize("points, close", [([(5, 5)], False), ([(5, 5), (math.nan, 9), (20, 20)], True),
                                               ([(0, 0), (math.inf, 1)], False), ([(0, 0), (1e39, 5)], True),
                                               ([], True)])
    def test_paths_that_draw_nothing(self, points, close, tmp_path):
        s = tc.Scene(30, 30)
        s.add_path(points, stroke_color=(0, 0, 0, 255), fill_color=(0, 0, 0, 255), close=close)
        pdf = s.to_pdf()
        qpdf_check(pdf, tmp_path)
        assert not re.search(r"\b(m|l|f|B|S)\n", contents(pdf)[0])

    def test_clip_with_nan_draws_children_unclipped(self, tmp_path):
        s = white_page(40, 40)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(math.nan, 0, 10, 10))
        rect(s, 0, 0, 40, 40, (0, 0, 0, 255))
        s.end_group()
        assert (rasterize(s.to_pdf(), 72, "pdftoppm", tmp_path) < 10).all()

    def test_markers_recorded_once_or_colored_each(self, tmp_path):
        s = white_page(100, 40)
        s.add_markers_xform([0, 1, 2, 3, 4], [0] * 5, 20, 10, 1, 10, "s", 8, (0, 0, 0, 255))
        s.add_markers_xform_colored([0, 1, 2], [0] * 3, 20, 10, 1, 30, "s", 8,
                                    [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)])
        pdf = s.to_pdf()
        forms = xobjects(pdf, "/Form")
        assert len(forms) == 1 and contents(pdf)[0].count(" Do") == 5
        px = rasterize(pdf, 72, "mutool", tmp_path)
        assert (px[10, 10::20][:5] < 20).all()
        assert [tuple(px[30, x]) for x in (10, 30, 50)] == [(255, 0, 0), (0, 255, 0), (0, 0, 255)]

    @pytest.mark.parametrize("pixels, points, dpi, embedded", [
        (100, 72, 144, 100), (100, 72, 50, 50), (1, 72, 144, 1), (100, 200, 72, 200), (100, 72, 0, 100),
        (100, 72, -5, 100), (400, 72, math.nan, 200)])
    def test_image_sizing(self, pixels, points, dpi, embedded):
        s = tc.Scene(300, 300)
        s.add_image(bytes([90, 30, 200, 255]) * pixels * pixels, pixels, pixels, 0, 0, points, points)
        (im,) = xobjects(s.to_pdf(dpi=dpi), "/Image")
        assert (im["/Width"], im["/Height"]) == (embedded, embedded)
        assert "/SMask" not in im

    def test_image_sizing_caps_pixels(self):
        s = tc.Scene(4000, 4000)
        s.add_image(bytes(4) * 3000 * 10, 3000, 10, 0, 0, 4000, 4000)
        (im,) = xobjects(s.to_pdf(dpi=144), "/Image")
        assert im["/Width"] * im["/Height"] <= 16000000

    def test_image_alpha_is_a_soft_mask(self, tmp_path):
        s = white_page(40, 20)
        s.add_image(bytes([255, 0, 0, 255, 0, 0, 255, 0]), 2, 1, 0, 0, 40, 20)
        (im,) = xobjects(s.to_pdf(dpi=72), "/Image")
        assert im["/SMask"].get_object()["/ColorSpace"] == "/DeviceGray"
        px = rasterize(s.to_pdf(dpi=72), 72, "pdftoppm", tmp_path)
        assert tuple(px[10, 5]) == (255, 0, 0) and tuple(px[10, 35]) == (255, 255, 255)

    @pytest.mark.parametrize("colors, indexed", [(1, True), (256, True), (257, False)])
    def test_images_of_few_colors_are_indexed(self, colors, indexed, tmp_path):
        # 257 columns, column x colored (x mod colors): exact colors either way
        row = [(x % colors * 7 % 256, x % colors // 37 * 9, 200, 255) for x in range(257)]
        s = tc.Scene(257, 4)
        s.add_image(bytes(v for _ in range(4) for px in row for v in px), 257, 4, 0, 0, 257, 4)
        pdf = s.to_pdf(dpi=72)
        (im,) = xobjects(pdf, "/Image")
        space = im["/ColorSpace"]
        assert (space[0] == "/Indexed") if indexed else (space == "/DeviceRGB")
        px = rasterize(pdf, 72, "mutool", tmp_path)
        assert [tuple(px[2, x]) for x in range(257)] == [px_[:3] for px_ in row]

    @pytest.mark.parametrize("rgba, w, h", [(b"", 0, 0), (bytes(12), 2, 2), (bytes(16), 0, 4),
                                            (bytes(20), 2, 2)])
    def test_images_without_matching_pixels_draw_nothing(self, rgba, w, h, tmp_path):
        s = tc.Scene(20, 20)
        s.add_image(rgba, w, h, 0, 0, 10, 10)
        pdf = s.to_pdf()
        qpdf_check(pdf, tmp_path)
        assert xobjects(pdf, "/Image") == []


def hostile_scenes():
    def nan_everything():
        s = tc.Scene(50, 50)
        s.begin_group(math.nan, 0, 0, 1, 0, 0, clip=(math.nan,) * 4, opacity=math.nan)
        s.add_path([(0, 0), (1, 1)], stroke_color=(0, 0, 0, 255))
        s.end_group()
        s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(math.inf, 0, 5), opacity=-math.inf)
        s.add_path([(0, 0), (10, 10), (0, 10)], stroke_color=(0, 0, 0, 255), stroke_width=math.nan,
                   fill_color=(1, 2, 3, 4), dash=[math.nan, -1])
        s.add_path([(0, 0), (10, 10)], stroke_color=(0, 0, 0, 255), stroke_width=-3, dash=[0, 0])
        s.add_text(math.nan, 5, "x", 12)
        s.add_text(5, 5, "x", math.nan)
        s.add_text(5, 5, "x", 0)
        s.add_text(5, 5, "x", 1e39)
        s.add_image(bytes(16), 2, 2, math.nan, 0, 5, 5)
        s.add_image(bytes(16), 2, 2, 0, 0, math.inf, 5)
        s.add_markers_xform([math.nan, 1], [1, math.inf], 1, 0, 1, 0, "o", math.nan, (0, 0, 0, 255))
        s.end_group()
        return s

    def huge_coordinates():
        s = tc.Scene(1e30, 1e30)
        s.begin_group(1e30, 0, 0, 1e-30, 1e20, -1e20, opacity=0.5)
        s.add_path([(1e30, -1e30), (3e38, 3e38), (-3e38, 0)], fill_color=(0, 0, 0, 255), stroke_color=(0, 0, 0, 9))
        s.add_text(1e30, 1e30, "far", 1e30)
        s.end_group()
        s.begin_group(0, 0, 0, 0, 0, 0)  # flattens everything: draws nothing
        s.add_path([(0, 0), (1, 1)], stroke_color=(0, 0, 0, 255))
        s.end_group()
        return s

    def empty_and_degenerate():
        s = tc.Scene(0.001, 1e6)
        s.add_path([], fill_color=(0, 0, 0, 255), close=True)
        s.add_path([(1, 1)] * 3, stroke_color=(0, 0, 0, 255), close=True)
        s.add_text(0, 0, "", 10)
        s.add_markers_xform([], [], 1, 0, 1, 0, "o", 3, (0, 0, 0, 255))
        s.begin_group(1, 0, 0, 1, 0, 0)
        s.end_group()
        return s

    def deep_but_allowed():
        s = tc.Scene(20, 20)
        for i in range(300):
            s.begin_group(1, 0, 0, 1, 0.01, 0, clip=(0, 0, 20, 20), opacity=0.99 if i % 50 == 0 else 1.0)
        rect(s, 0, 0, 10, 10, (0, 0, 0, 255))
        for _ in range(300):
            s.end_group()
        return s

    return [nan_everything, huge_coordinates, empty_and_degenerate, deep_but_allowed]


class TestBadInput:
    @pytest.mark.parametrize("build", hostile_scenes(), ids=lambda f: f.__name__)
    @pytest.mark.parametrize("tagged", [False, True])
    def test_hostile_scenes_give_valid_files(self, build, tagged, tmp_path):
        pdf = build().to_pdf(tagged=tagged, title="\x00)\\", alt="<\ud7ff>", dpi=math.nan)
        qpdf_check(pdf, tmp_path)
        need("mutool")
        r = run(["mutool", "draw", "-q", "-r", "1", "-o", str(tmp_path / "x.png")], tmp_path, pdf)
        assert r.returncode == 0 and "error" not in r.stderr.lower(), r.stderr

    def test_too_deep_nesting_is_refused(self):
        s = tc.Scene(10, 10)
        for _ in range(1001):
            s.begin_group(1, 0, 0, 1, 0, 0)
        for _ in range(1001):
            s.end_group()
        with pytest.raises(ValueError, match="^groups are nested 1001 levels deep; at most 1000 can be written$"):
            s.to_pdf()

    def test_open_groups_are_not_written(self):
        s = white_page(20, 20)
        before = s.to_pdf()
        s.begin_group(1, 0, 0, 1, 0, 0)
        rect(s, 0, 0, 5, 5, (0, 0, 0, 255))
        assert s.to_pdf() == before


class TestGallery:
    def test_every_gallery_figure_is_a_checked_pdf(self, gallery_dir, tmp_path):
        need("qpdf")
        need("pdffonts")
        pngs = sorted(gallery_dir.glob("*.png"))
        assert pngs
        for png in pngs:
            pdf = png.with_suffix(".pdf")
            r = subprocess.run(["qpdf", "--check", str(pdf)], capture_output=True, text=True)
            assert r.returncode == 0, (pdf.name, r.stdout)
            fonts = pdffonts(pdf.read_bytes(), tmp_path)
            assert len({f["name"] for f in fonts}) == len(fonts), pdf.name
            assert all((f["emb"], f["sub"], f["uni"]) == ("yes", "yes", "yes") for f in fonts), pdf.name
