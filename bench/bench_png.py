"""PNG export floor at plot size (889 x 667 px, a 640 x 480 pt page at 100 dpi),
against Pillow's PNG writer at compress_level=6 on the same pixels.

- empty page: Scene.to_png of an empty scene (opaque white, and transparent);
- image pages: one RGBA image covering the page at dpi 72 (rendering is a plain
  copy), smooth (a colormapped field) and noisy (uniform random bytes).

Both sides deflate at level 6, so most of the time is zlib; the rest is filtering
and, on our side, rendering. Prints wall-time ratios (runner.compare) and CPU-time
ratios (process time, which counts all worker threads).

Usage: python3 bench/bench_png.py
"""
import io
import pathlib
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from runner import compare, cpu_median  # noqa: E402

import _trelvik_core as core  # noqa: E402

W_PX, H_PX = 889, 667
REPEATS = 9


def pillow_png(pixels):
    img = Image.fromarray(pixels, "RGBA")

    def encode():
        buf = io.BytesIO()
        img.save(buf, format="png", compress_level=6)
        return buf.getvalue()

    return encode


def case(label, ours, anchor):
    compare(label, ours, anchor, "Pillow", REPEATS)
    t_ours, t_anchor = cpu_median(ours, REPEATS), cpu_median(anchor, REPEATS)
    print(f"    cpu: ours {t_ours * 1e3:.2f} ms, Pillow {t_anchor * 1e3:.2f} ms, ratio x{t_anchor / t_ours:.2f}")


def main():
    page = core.Scene(640.0, 480.0)
    white = np.full((H_PX, W_PX, 4), 255, np.uint8)
    case("empty page to_png (opaque) vs Pillow white", lambda: page.to_png(dpi=100.0), pillow_png(white))
    case("empty page to_png (transparent) vs Pillow clear", lambda: page.to_png(dpi=100.0, transparent=True),
         pillow_png(np.zeros_like(white)))

    y, x = np.mgrid[0:H_PX, 0:W_PX] / max(W_PX, H_PX)
    field = np.sin(9 * x) * np.cos(7 * y) + x
    t = (field - field.min()) / (field.max() - field.min())
    smooth = np.stack([t * 255, (1 - t) * 200, np.abs(np.sin(6 * t)) * 255, np.full_like(t, 255)], -1).astype(np.uint8)
    noisy = np.random.default_rng(1).integers(0, 256, (H_PX, W_PX, 4), dtype=np.uint8)
    noisy[..., 3] = 255
    for label, px in (("smooth", smooth), ("noisy", noisy)):
        s = core.Scene(W_PX, H_PX)
        s.add_image(px.tobytes(), W_PX, H_PX, 0, 0, W_PX, H_PX)
        case(f"{label} image page to_png vs Pillow", lambda s=s: s.to_png(dpi=72.0), pillow_png(px))


if __name__ == "__main__":
    main()
