"""Math benchmarks against matplotlib's mathtext.

measure_math of 200 typical axis labels (Greek, scripts, fractions, sums, roots,
mixed text) vs MathTextParser("path").parse, whose result cache is cleared
before every repeat so both sides lay every label out each time; and add_math +
to_png of the gallery's formula sheet vs matplotlib's Figure.text + savefig at
200 dpi (only the formulas matplotlib can parse, on both sides).
"""
import io
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.mathtext import MathTextParser  # noqa: E402

import _trelvik_core as tc  # noqa: E402
from runner import compare, median_time  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from gallery_math import FORMULAS  # noqa: E402


def typical_labels(n=200):
    heads = [r"$\alpha$", r"$\beta_1$", r"$x_i^2$", r"$\frac{a}{b}$", r"$\sum_{i=1}^n x_i$",
             r"$\sqrt{x^2+y^2}$", r"Time $t$ (s)", r"$\Delta T$ [K]", r"$e^{-\lambda t}$",
             r"$\mu \pm \sigma$", r"$10^{-3}$", r"$\theta_{max}$", r"$\omega / 2\pi$ (Hz)",
             r"$f(x) = x^2 + 1$", r"$\int_0^1 f\,dx$", r"$\log_{10} N$", r"$R^2 = 0.98$",
             r"$\mathbf{v}$ (m/s)", r"$\hat{y}$", r"$\bar{x} \pm \delta$"]
    # Distinct labels (a trailing number), so that no cache can serve a repeat.
    return [f"{heads[k % len(heads)]} {k}" for k in range(n)]


def bench_measure():
    labels = typical_labels()
    scene = tc.Scene(640, 480)
    parser = MathTextParser("path")

    def ours():
        m = scene.measure_math
        for t in labels:
            m(t, 10.0)

    def theirs():
        MathTextParser._parse_cached.cache_clear()
        p = parser.parse
        for t in labels:
            p(t, dpi=72)

    return compare("measure_math 200 labels vs mathtext parse", ours, theirs, "matplotlib",
                   repeats=7)


def parsable(formulas):
    parser = MathTextParser("path")
    ok = []
    for f in formulas:
        try:
            parser.parse(f, dpi=72)
            ok.append(f)
        except ValueError:
            pass
    return ok


def bench_sheet(fontset):
    tc.set_mathtext_fontset(fontset)
    formulas = parsable(FORMULAS)
    w_pt, h_pt, dpi, size = 820.0, 1100.0, 200.0, 11.0
    positions = [(16 + 400 * (i // 20), 50 + 52 * (i % 20)) for i in range(len(formulas))]

    def ours():
        s = tc.Scene(w_pt, h_pt)
        for (x, y), f in zip(positions, formulas):
            s.add_math(x, y, f, size)
        return s.to_png(dpi=dpi)

    matplotlib.rcParams["mathtext.fontset"] = "dejavusans" if fontset == "sans" else "stix"

    def theirs():
        MathTextParser._parse_cached.cache_clear()
        fig = Figure(figsize=(w_pt / 72, h_pt / 72))
        for (x, y), f in zip(positions, formulas):
            fig.text(x / w_pt, 1 - y / h_pt, f, fontsize=size)
        buf = io.BytesIO()
        fig.savefig(buf, format="png", dpi=dpi)
        return buf.getvalue()

    r = compare(f"add_math+to_png {len(formulas)} formulas ({fontset}) vs savefig", ours, theirs,
                "matplotlib", repeats=5)
    # The page itself (a 2278 x 3056 px PNG) costs both sides most of the time;
    # the same export of an empty page, taken off both medians, leaves the
    # share that the formulas cost.
    def ours_empty():
        return tc.Scene(w_pt, h_pt).to_png(dpi=dpi)

    def theirs_empty():
        buf = io.BytesIO()
        Figure(figsize=(w_pt / 72, h_pt / 72)).savefig(buf, format="png", dpi=dpi)
        return buf.getvalue()

    t = {name: median_time(fn, repeats=5) for name, fn in
         (("ours", ours), ("theirs", theirs), ("ours_empty", ours_empty),
          ("theirs_empty", theirs_empty))}
    net_ours = t["ours"] - t["ours_empty"]
    net_theirs = t["theirs"] - t["theirs_empty"]
    print(f"{'  formulas only (empty page taken off)':<48} ours {net_ours * 1e3:10.3f} ms   "
          f"matplotlib {net_theirs * 1e3:10.3f} ms   speed-up x{net_theirs / net_ours:.2f}")
    tc.set_mathtext_fontset("sans")
    return r


def main():
    bench_measure()
    for fontset in ("sans", "stix"):
        bench_sheet(fontset)


if __name__ == "__main__":
    main()
