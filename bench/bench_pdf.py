"""PDF export of one busy figure against matplotlib's PDF backend.

The figure (the same as bench_svg.py's): a 1e5-point line, 1e4 markers, 200 text
labels and a 500 x 500 heatmap on a 640 x 480 pt page. Only the export is timed:
Scene.to_pdf against matplotlib's savefig(format="pdf"), both at 100 dpi for the
embedded raster. Prints the wall-time ratio (runner.compare), both file sizes,
and the subsetting ratio: the embedded font programs (as subset, and as stored
compressed) against the full font files they come from.

Usage: python3 bench/bench_pdf.py [--quick]
"""
import io
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from busy_figure import data, mpl_figure, our_scene  # noqa: E402
from runner import compare  # noqa: E402

import _trelvik_core as core  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 7
DPI = 100.0


def font_programs(pdf):
    """(subset bytes, stored bytes) of every embedded font program."""
    import pypdf

    page = pypdf.PdfReader(io.BytesIO(pdf)).pages[0]
    subset = stored = 0
    for name, ref in page["/Resources"].get("/Font", {}).items():
        cid = ref.get_object()["/DescendantFonts"][0].get_object()
        desc = cid["/FontDescriptor"].get_object()
        prog = (desc.get("/FontFile2") or desc.get("/FontFile3")).get_object()
        subset += len(prog.get_data())
        stored += len(prog._data)  # the compressed stream as written
    return subset, stored


def main():
    d = data()
    s = our_scene(*d)
    pdf = s.to_pdf(dpi=DPI)
    print(f"ours: {len(pdf) / 1e6:.3f} MB")
    try:
        sub, stored = font_programs(pdf)
        full = len(core.body_font_bytes())
        print(f"subsetting: body font file {full / 1e3:.1f} KB -> subset {sub / 1e3:.1f} KB "
              f"(x{sub / full:.3f}), stored compressed {stored / 1e3:.1f} KB (x{stored / full:.3f})")
    except ImportError:
        print("pypdf is not installed: no subsetting ratio")

    try:
        fig = mpl_figure(*d)
    except ImportError:
        print("matplotlib is not installed: no anchor timings")
        return

    def mpl_pdf():
        buf = io.BytesIO()
        fig.savefig(buf, format="pdf", dpi=DPI)
        return buf.getvalue()

    theirs = mpl_pdf()
    print(f"matplotlib: {len(theirs) / 1e6:.3f} MB; size ours/matplotlib x{len(pdf) / len(theirs):.2f}")
    compare("to_pdf, 1e5 line + 1e4 markers + 200 labels + 500^2 heatmap", lambda: s.to_pdf(dpi=DPI),
            mpl_pdf, anchor_name="matplotlib", repeats=REPEATS)
    compare("to_pdf tagged, same figure", lambda: s.to_pdf(tagged=True, title="bench", dpi=DPI),
            mpl_pdf, anchor_name="matplotlib", repeats=REPEATS)


if __name__ == "__main__":
    main()
