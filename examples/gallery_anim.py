"""Animation gallery: 60 frames of a sine wave travelling over a colormapped
field whose colormap rotates, with a title that counts the time, written as an
animated GIF and as an APNG (`.png`) from the same scenes."""
import math
import pathlib

import numpy as np

import _trelvik_core as tc
from save_figure import EXPORTS

W, H = 480.0, 320.0
M = 40.0  # plot margin, points
FRAMES = 60
FPS = 20
BLACK = (0, 0, 0, 255)


def field():
    ny, nx = 120, 180
    yy, xx = np.mgrid[0:ny, 0:nx]
    r = np.hypot(xx - nx * 0.6, yy - ny * 0.45) / 18.0
    return (np.cos(r) * np.exp(-r / 6.0) + 0.25 * np.sin(xx / 14.0)).ravel(), nx, ny


def frame_scene(k, values, nx, ny, table):
    s = tc.Scene(W, H)
    s.add_path([(0, 0), (W, 0), (W, H), (0, H)], fill_color=(250, 250, 248, 255), close=True)
    # The colormap turns one full revolution over the animation.
    shift = round(k * 256 / FRAMES) % 256
    rolled = table[shift:] + table[:shift]
    s.add_colormapped_image(values, nx, ny, float(values.min()), float(values.max()),
                            tc.colormap_rgba_lut(rolled, 1.0), False, M, M, W - 2 * M, H - 2 * M)
    # Data space x in [0, 4 pi], y in [-1.5, 1.5] mapped onto the plot rectangle.
    ax = (W - 2 * M) / (4 * math.pi)
    bx = M
    ay = -(H - 2 * M) / 3.0
    by = H / 2
    xs = np.linspace(0, 4 * math.pi, 600)
    phase = 2 * math.pi * k / FRAMES
    ys = np.sin(xs - phase) * (0.6 + 0.4 * np.cos(xs / 2))
    s.add_line_xform(xs, ys, ax, bx, ay, by, (255, 255, 255, 255), stroke_width=5.0)
    s.add_line_xform(xs, ys, ax, bx, ay, by, (20, 20, 30, 255), stroke_width=2.0)
    crest = (phase + math.pi / 2) % (2 * math.pi)
    s.add_markers_xform([crest, crest + 2 * math.pi], np.sin([math.pi / 2] * 2) * (0.6 + 0.4 * np.cos(
        np.array([crest, crest + 2 * math.pi]) / 2)), ax, bx, ay, by, "o", 9.0, (230, 60, 40, 255),
        edge_color=BLACK, edge_width=1.0)
    s.add_path([(M, M), (W - M, M), (W - M, H - M), (M, H - M)], stroke_color=BLACK, stroke_width=1.0,
               close=True)
    s.add_text(M, M - 12.0, f"Travelling wave, t = {k / FPS:.2f} s (frame {k + 1} of {FRAMES})", 13.0, BLACK)
    return s


def scenes():
    values, nx, ny = field()
    table = tc.colormap_table("twilight")  # cyclic: rotating it has no seam
    return [frame_scene(k, values, nx, ny, table) for k in range(FRAMES)]


def render(out_dir: pathlib.Path) -> list[pathlib.Path]:
    out_dir.mkdir(parents=True, exist_ok=True)
    frames = scenes()
    gif = out_dir / "anim_wave.gif"
    gif.write_bytes(tc.scenes_to_gif(frames, 100.0 / 72.0, 100 // FPS))
    apng = out_dir / "anim_wave.png"
    apng.write_bytes(tc.scenes_to_apng(frames, 100.0, 1, FPS))
    written = [gif, apng]
    # Documents do not move: every other export format gets the first frame as
    # a still beside the animation.
    for suffix, export in EXPORTS.items():
        data = export(frames[0], 100.0)
        path = apng.with_suffix(suffix)
        path.write_bytes(data.encode() if isinstance(data, str) else data)
        written.append(path)
    return written


if __name__ == "__main__":
    import sys

    print(*render(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery")), sep="\n")
