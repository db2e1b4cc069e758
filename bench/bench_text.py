"""Text benchmarks against matplotlib's Agg text path.

measure_text of 10,000 short labels vs RendererAgg.get_text_width_height_descent,
and add_text + to_png of 2,000 labels at 200 dpi vs RendererAgg.draw_text plus
PNG writing. Both sides use Liberation-class sans faces at the same sizes.
"""
import io

import matplotlib

matplotlib.use("Agg")
from matplotlib.backends.backend_agg import RendererAgg  # noqa: E402
from matplotlib.font_manager import FontProperties  # noqa: E402

import _trelvik_core as tc  # noqa: E402
from runner import compare  # noqa: E402


def labels(n):
    words = ["Time (s)", "Voltage", "1e-3", "Temperature [K]", "x", "Frequency / Hz",
             "0.25", "Signal", "-12.5", "Population density"]
    return [f"{words[i % len(words)]} {i}" for i in range(n)]


def bench_measure():
    texts = labels(10_000)
    scene = tc.Scene(640, 480)
    renderer = RendererAgg(640, 480, 72)
    prop = FontProperties(family="DejaVu Sans", size=10)

    def ours():
        m = scene.measure_text
        for t in texts:
            m(t, 10.0)

    def theirs():
        g = renderer.get_text_width_height_descent
        for t in texts:
            g(t, prop, ismath=False)

    compare("measure_text 10k short labels vs matplotlib", ours, theirs, "matplotlib", repeats=5)


def bench_draw():
    texts = labels(2_000)
    w_pt, h_pt, dpi = 640.0, 480.0, 200.0
    positions = [(20 + (i * 37) % 560, 20 + (i * 53) % 440) for i in range(len(texts))]

    def ours():
        s = tc.Scene(w_pt, h_pt)
        for (x, y), t in zip(positions, texts):
            s.add_text(x, y, t, 9.0)
        return s.to_png(dpi=dpi)

    prop = FontProperties(family="DejaVu Sans", size=9)
    scale = dpi / 72.0

    def theirs():
        r = RendererAgg(int(w_pt * scale), int(h_pt * scale), dpi)
        r.clear()
        gc = r.new_gc()
        for (x, y), t in zip(positions, texts):
            r.draw_text(gc, x * scale, (h_pt - y) * scale, t, prop, 0.0)
        buf = io.BytesIO()
        from PIL import Image
        Image.frombuffer("RGBA", (r.width, r.height), r.buffer_rgba()).save(buf, "png")
        return buf.getvalue()

    compare("add_text+to_png 2k labels @200dpi vs matplotlib", ours, theirs, "matplotlib",
            repeats=3)


def main():
    tc.set_sans_serif(["DejaVu Sans", "Liberation Sans"])
    bench_measure()
    if hasattr(tc.Scene, "to_png"):
        bench_draw()


if __name__ == "__main__":
    main()
