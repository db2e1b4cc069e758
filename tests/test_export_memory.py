"""Memory of the vector exports (to_svg, to_pdf) under hostile scenes.

Each case runs in a child interpreter under an address-space limit, so a
regression shows as a failed case instead of a machine out of memory. The child
reports the peak resident memory of the export itself (VmHWM reset just before
it) and the output's length; the export must either succeed within its bound or
raise the MemoryError that names the cause, and the child must never die."""
import json
import resource
import subprocess
import sys
import textwrap

import pytest

LIMIT_AS = 3_000_000_000

CHILD = r"""
import json, math, re, sys
import _trelvik_core as tc

def status(field):
    return int(re.search(field + r":\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024

{setup}
open("/proc/self/clear_refs", "w").write("5")  # the peak now starts at the current size
base = status("VmRSS")
try:
    out = s.{export}
    result = {{"ok": True, "size": len(out), "peak": status("VmHWM") - base}}
    {extra}
except MemoryError as e:
    result = {{"ok": False, "error": str(e)}}
print(json.dumps(result))
"""


def run_child(setup, export, extra=""):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT_AS, LIMIT_AS))
    code = CHILD.format(setup=textwrap.dedent(setup), export=export, extra=extra)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300, preexec_fn=limit)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.splitlines()[-1])


EXPORTS = ["to_svg()", "to_pdf()"]

# Embedded pixel size of the only image: from the PNG header in an SVG, from the
# image dictionary in a PDF.
IMAGE_SIZE = r"""
    if isinstance(out, str):
        import base64, struct
        png = base64.b64decode(re.search(r'base64,([^"]*)', out).group(1))
        result["image"] = list(struct.unpack(">II", png[16:24]))
    else:
        result["image"] = [int(re.search(rb"/Width (\d+)", out).group(1)),
                           int(re.search(rb"/Height (\d+)", out).group(1))]
"""


class TestImageSizing:
    # A coarse image stretched along one side far past the page: the even shrink
    # to the pixel cap rounded the short side up to one pixel and left the long
    # one at up to 2^32 - 1 pixels (a 2^31 pt side needed 1.5 GB, 1e12 pt would
    # ask for 17 GB).
    @pytest.mark.parametrize("export", EXPORTS)
    @pytest.mark.parametrize("w, h, pw, ph", [
        (2.0 ** 31, 4.0, 2, 2),
        (1e12, 4.0, 2, 2),
        (4.0, 1e15, 3, 2),
        (9.2e18, 2.0 ** 31, 2, 2),  # both sides huge, one still rounds below a pixel
    ])
    def test_thin_stretched_image_stays_within_the_cap(self, export, w, h, pw, ph):
        setup = f"""
            s = tc.Scene(200.0, 150.0)
            s.add_image(bytes(range({pw * ph * 4})), {pw}, {ph}, 0.0, 0.0, {w!r}, {h!r})
        """
        r = run_child(setup, export, IMAGE_SIZE)
        assert r["ok"], r
        width, height = r["image"]
        # Only the page's part is embedded: at 200 dpi a 200 x 150 pt page is
        # 556 x 417 px, and two more on each side.
        assert width * height <= 16_000_000 and width <= 560 and height <= 421
        assert r["peak"] < 600e6

    @pytest.mark.parametrize("export", EXPORTS)
    def test_thin_stretched_heatmap_stays_within_the_cap(self, export):
        # The value path kept five rows of doubles as wide as the output.
        setup = """
            s = tc.Scene(200.0, 150.0)
            lut = tc.colormap_rgba_lut(tc.colormap_table("viridis"), 1.0)
            s.add_colormapped_image([0.0, 0.25, 0.5, 1.0], 2, 2, 0.0, 1.0, lut, True,
                                    0.0, 0.0, 1e12, 4.0)
        """
        r = run_child(setup, export, IMAGE_SIZE)
        assert r["ok"], r
        assert r["image"][0] * r["image"][1] <= 16_000_000
        assert r["peak"] < 700e6


class TestDocumentBudget:
    @pytest.mark.parametrize("export, name", [("to_svg()", "to_svg"), ("to_pdf()", "to_pdf")])
    def test_many_upsampled_images_are_refused_before_any_work(self, export, name):
        # 70 coarse images, each upsampled to the 16,000,000-pixel cap: 4.5 GB of
        # RGBA to resample and encode. The page is as large as they are (only
        # the page's part of an image is embedded).
        setup = """
            s = tc.Scene(1e5, 1e5)
            for i in range(70):
                s.add_image(bytes(16), 2, 2, 0.0, 0.0, 1e5, 1e5)
        """
        r = run_child(setup, export)
        assert not r["ok"]
        assert r["error"] == (f"{name} would embed images of 1120000000 pixels (4.5 GB of RGBA, "
                              "limit 4 GB); lower the dpi or draw fewer or smaller images")

    @pytest.mark.parametrize("export", EXPORTS)
    def test_images_inside_groups_count_at_their_page_size(self, export):
        # Each image is 1 x 1 pt, but a group scales it by 1e5: the count follows
        # the transforms, as the sizing does.
        setup = """
            s = tc.Scene(1e5, 1e5)
            s.begin_group(1e5, 0.0, 0.0, 1e5, 0.0, 0.0)
            for i in range(70):
                s.add_image(bytes(16), 2, 2, 0.0, 0.0, 1.0, 1.0)
            s.end_group()
        """
        assert not run_child(setup, export)["ok"]

    @pytest.mark.parametrize("export", EXPORTS)
    def test_images_below_the_budget_are_written_one_at_a_time(self, export):
        # Three opaque images upsampled to the cap: the peak is that of one.
        setup = """
            s = tc.Scene(1e5, 1e5)
            for i in range(3):
                s.add_image(bytes([0, 0, i, 255]) * 4, 2, 2, 0.0, 0.0, 1e5, 1e5)
        """
        r = run_child(setup, export, "result['images'] = out.count(b'/Subtype /Image' "
                                     "if isinstance(out, bytes) else '<image')")
        assert r["ok"] and r["images"] == 3
        assert r["peak"] < 250e6


class TestImagesFarPastThePage:
    # A coarse image stretched far past the page is embedded only over the page
    # (plus a margin), at the density the whole would have: seventy of them
    # once took 40 s and 2.8 GB of pixels for a 200 x 150 pt page. What shows
    # must not move: each quadrant of the page keeps its source pixel's color.
    COLORS = [(230, 30, 30, 255), (30, 160, 40, 255), (40, 60, 220, 255), (240, 200, 20, 255)]

    def scene(self, half):
        import _trelvik_core as tc
        s = tc.Scene(200.0, 150.0)
        s.add_path([(0, 0), (200, 0), (200, 150), (0, 150)], fill_color=(255, 255, 255, 255), close=True)
        s.add_image(bytes(v for c in self.COLORS for v in c), 2, 2, 100 - half, 75 - half, 2 * half, 2 * half)
        return s

    def quadrants(self, rgb, scale):
        at = lambda x, y: rgb[int(y * scale), int(x * scale)]
        return [at(60, 40), at(140, 40), at(60, 110), at(140, 110), at(97, 72), at(103, 78)]

    @pytest.mark.parametrize("fmt", ["svg", "pdf"])
    def test_what_shows_is_the_source_pixel_under_it(self, fmt, tmp_path):
        import shutil
        import numpy as np
        from PIL import Image
        want = [c[:3] for c in self.COLORS] + [self.COLORS[0][:3], self.COLORS[3][:3]]
        for half in (50.0, 1e7):
            s = self.scene(half)
            doc = s.to_svg(dpi=150) if fmt == "svg" else s.to_pdf(dpi=150)
            path = tmp_path / f"f.{fmt}"
            path.write_bytes(doc.encode() if isinstance(doc, str) else doc)
            if fmt == "svg":
                cmd = [shutil.which("rsvg-convert"), "--dpi-x", "144", "--dpi-y", "144", "-o",
                       str(tmp_path / "r.png"), str(path)]
            else:
                cmd = [shutil.which("pdftoppm"), "-r", "144", "-png", "-singlefile", str(path), str(tmp_path / "r")]
            subprocess.run(cmd, check=True, capture_output=True, timeout=120)
            rgb = np.asarray(Image.open(tmp_path / "r.png").convert("RGB")).astype(int)
            got = self.quadrants(rgb, 2.0)
            for g, w in zip(got, want):
                assert np.abs(g - np.array(w)).max() <= 12, (half, got)
            assert len(doc) < 400_000, half  # the stretched one embeds about the page, not 1e7 pt

    def test_seventy_stretched_images_export_small(self):
        import math
        import _trelvik_core as tc
        s = tc.Scene(200.0, 150.0)
        lut = tc.colormap_rgba_lut(tc.colormap_table("viridis"), 1.0)
        s.begin_group(1e-05, 0.0, 0.0, 1e-05, 0.0, 0.0)
        for _ in range(70):
            s.add_colormapped_image([0.0, 0.5, 1.0, math.nan], 2, 2, 0.0, 1.0, lut, True, 0.0, 0.0, 1e12, 4.0)
        s.end_group()
        assert len(s.to_pdf(dpi=72.0)) < 1_000_000
        assert len(s.to_svg(dpi=72.0)) < 1_000_000
