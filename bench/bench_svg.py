"""SVG export of one busy figure against matplotlib's SVG backend.

The figure: a 1e5-point line, 1e4 markers, 200 text labels and a 500 x 500
heatmap on a 640 x 480 pt page. Only the export is timed: Scene.to_svg against
matplotlib's savefig(format="svg"), once with its default (text as paths) and
once with svg.fonttype="none" (text as <text>). Prints the wall-time ratios
(runner.compare) and CPU-time ratios, both output sizes, how much of ours is the base64 of the
embedded font files, and the peak extra resident memory of to_svg (measured in a
fresh process after resetting the kernel's high-water mark) relative to the
returned document.

Usage: python3 bench/bench_svg.py
"""
import io
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from busy_figure import data, mpl_figure, our_scene  # noqa: E402
from runner import compare, cpu_median  # noqa: E402

REPEATS = 5


def peak_memory():
    """Peak extra RSS of to_svg / document size, in a fresh process."""
    # glibc keeps freed blocks resident, so the scene's build garbage (and a
    # warm-up call) would hide to_svg's own growth: hand free memory back first.
    code = f"""
import ctypes, gc, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from busy_figure import data, our_scene
s = our_scene(*data())
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
open("/proc/self/clear_refs", "w").write("5")  # reset the high-water mark
base = status("VmRSS:")
doc = s.to_svg(dpi=100.0)
print(status("VmHWM:") - base, len(doc))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    extra, size = map(int, out.split())
    return extra, size


def main():
    d = data()
    s = our_scene(*d)
    doc = s.to_svg(dpi=100.0)
    fonts = sum(len(m) for m in re.findall(r"@font-face\{[^}]*\}\n", doc))
    print(f"ours: {len(doc) / 1e6:.2f} MB, of which font files (base64) {fonts / 1e6:.2f} MB ({100 * fonts / len(doc):.0f}%)")

    extra, size = peak_memory()
    print(f"to_svg peak extra memory {extra / 1e6:.1f} MB for a {size / 1e6:.2f} MB document: x{extra / size:.2f}")

    try:
        fig = mpl_figure(*d)
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no anchor timings")
        return

    def mpl_svg(fonttype):
        def run():
            with plt.rc_context({"svg.fonttype": fonttype}):
                buf = io.BytesIO()
                fig.savefig(buf, format="svg", dpi=100)
                return buf.getvalue()
        return run

    for fonttype in ("path", "none"):
        size = len(mpl_svg(fonttype)())
        print(f"matplotlib svg.fonttype={fonttype}: {size / 1e6:.2f} MB")
    for fonttype, label in (("path", "text as paths"), ("none", "fonttype none")):
        compare(f"to_svg vs savefig svg ({label})", lambda: s.to_svg(dpi=100.0), mpl_svg(fonttype),
                "matplotlib", REPEATS)
        ours, theirs = cpu_median(lambda: s.to_svg(dpi=100.0), REPEATS), cpu_median(mpl_svg(fonttype), REPEATS)
        print(f"    cpu: ours {ours * 1e3:.1f} ms, matplotlib {theirs * 1e3:.1f} ms, ratio x{theirs / ours:.2f}")


if __name__ == "__main__":
    main()
