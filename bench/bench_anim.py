"""Animation export: 60 frames of 640 x 480 px (6.4 x 4.8 in at 100 dpi), each a
line plot of 1e4 points, a scatter of 200 points and a title that changes.

- GIF: building the 60 scenes plus scenes_to_gif, against matplotlib's
  FuncAnimation saved with PillowWriter (Agg renders, Pillow quantizes and writes),
  both starting from the same numpy data;
- APNG encoding alone: the same 60 frames already rendered to RGBA pixels, handed
  to scenes_to_apng as one 1:1 image per scene at 72 dpi (so rendering is a copy)
  and to Pillow's APNG writer at compress_level 6; output sizes compared too;
- peak memory of each call above the resident size before it (Linux peak-RSS
  reset through /proc/self/clear_refs, each call in a fresh interpreter after a
  warm-up on two tiny frames), printed beside 2 frames' pixels per worker plus
  the output and beside what holding all 60 rasters would take.

Prints ratios (runner.compare: anchor time / our time, > 1 means we are faster).
matplotlib is optional: without it the GIF comparison is skipped.

Usage: python3 bench/bench_anim.py
"""
import io
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from runner import compare, cpu_median  # noqa: E402

import _trelvik_core as core  # noqa: E402

FRAMES = 60
DPI = 100.0
W_IN, H_IN = 6.4, 4.8
W_PT, H_PT = W_IN * 72, H_IN * 72
N_LINE, N_SCATTER = 10_000, 200
# Plot rectangle inside the page, points (matplotlib's default subplot margins).
L, R, T, B = 0.125 * W_PT, 0.9 * W_PT, 0.12 * H_PT, 0.89 * H_PT


def data():
    rng = np.random.default_rng(3)
    x = np.linspace(0, 10, N_LINE)
    sx = rng.uniform(0, 10, N_SCATTER)
    sy = rng.uniform(-1.5, 1.5, N_SCATTER)
    return x, sx, sy


def frame_y(x, k):
    return np.sin(x - 2 * np.pi * k / FRAMES) + 0.1 * np.sin(7 * x)


def our_scenes(x, sx, sy):
    ax = (R - L) / 10.0
    bx = L
    ay = -(B - T) / 4.0
    by = (T + B) / 2
    out = []
    for k in range(FRAMES):
        s = core.Scene(W_PT, H_PT)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(L, T, R - L, B - T))
        s.add_line_xform(x, frame_y(x, k), ax, bx, ay, by, (31, 119, 180, 255), stroke_width=1.5)
        s.add_markers_xform(sx, np.roll(sy, k), ax, bx, ay, by, "o", 6.0, (255, 127, 14, 255))
        s.end_group()
        s.add_path([(L, T), (R, T), (R, B), (L, B)], stroke_color=(0, 0, 0, 255), stroke_width=0.8, close=True)
        s.add_text(L + 150, T - 8, f"frame {k}", 12.0)
        out.append(s)
    return out


def ours_gif(x, sx, sy):
    return core.scenes_to_gif(our_scenes(x, sx, sy), DPI / 72.0, 5)


def matplotlib_gif(x, sx, sy):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.animation import FuncAnimation, PillowWriter

    path = os.path.join(tempfile.mkdtemp(), "anim.gif")

    def run():
        fig, axes = plt.subplots(figsize=(W_IN, H_IN), dpi=DPI)
        axes.set_xlim(0, 10)
        axes.set_ylim(-2, 2)
        (line,) = axes.plot(x, frame_y(x, 0), lw=1.5)
        scat = axes.scatter(sx, sy, s=36, c="tab:orange")
        title = axes.set_title("frame 0")

        def update(k):
            line.set_ydata(frame_y(x, k))
            scat.set_offsets(np.column_stack([sx, np.roll(sy, k)]))
            title.set_text(f"frame {k}")
            return line, scat, title

        anim = FuncAnimation(fig, update, frames=FRAMES, blit=False)
        anim.save(path, writer=PillowWriter(fps=20), dpi=DPI)
        plt.close(fig)
        with open(path, "rb") as f:
            return f.read()

    return run


def rendered_frames(x, sx, sy):
    """The frames as RGBA arrays, rendered by us once."""
    return [np.asarray(Image.open(io.BytesIO(s.to_png(DPI))).convert("RGBA")) for s in our_scenes(x, sx, sy)]


def pillow_apng(frames):
    images = [Image.fromarray(f, "RGBA") for f in frames]

    def run():
        buf = io.BytesIO()
        images[0].save(buf, format="PNG", save_all=True, append_images=images[1:], duration=50, loop=0,
                       compress_level=6)
        return buf.getvalue()

    return run


def image_scenes(frames):
    out = []
    for f in frames:
        h, w = f.shape[:2]
        s = core.Scene(w, h)
        s.add_image(f.tobytes(), w, h, 0, 0, w, h)
        out.append(s)
    return out


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def peak_extra_mb(fn):
    """Peak resident size during fn() above the resident size before it."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset VmHWM to the current RSS
    before = rss_kb("VmRSS:")
    out = fn()
    return (rss_kb("VmHWM:") - before) / 1024, len(out)


def main():
    print(f"load average {os.getloadavg()}, {os.cpu_count()} logical CPUs")
    x, sx, sy = data()
    try:
        run_mpl = matplotlib_gif(x, sx, sy)
    except ImportError:
        run_mpl = None
        print("matplotlib not installed: GIF comparison skipped")
    if run_mpl:
        compare("60-frame GIF: scenes + scenes_to_gif vs matplotlib", lambda: ours_gif(x, sx, sy), run_mpl,
                "matplotlib", repeats=3)
        ours, theirs = ours_gif(x, sx, sy), run_mpl()
        print(f"    size: ours {len(ours) / 1e6:.2f} MB, matplotlib {len(theirs) / 1e6:.2f} MB")

    frames = rendered_frames(x, sx, sy)
    scenes = image_scenes(frames)
    ours_apng = lambda: core.scenes_to_apng(scenes, 72.0, 1, 20)  # noqa: E731
    compare("60-frame APNG encode vs Pillow (compress_level 6)", ours_apng, pillow_apng(frames), "Pillow",
            repeats=5)
    a, b = ours_apng(), pillow_apng(frames)()
    print(f"    size: ours {len(a) / 1e6:.2f} MB, Pillow {len(b) / 1e6:.2f} MB, ratio {len(a) / len(b):.3f}")

    t_ours, t_pil = cpu_median(ours_apng, 5), cpu_median(pillow_apng(frames), 5)
    print(f"    cpu: ours {t_ours * 1e3:.1f} ms, Pillow {t_pil * 1e3:.1f} ms, ratio x{t_pil / t_ours:.2f}")

    # Each call in a fresh interpreter, so that memory freed by earlier calls and
    # kept by the allocator does not hide the peak.
    frame_mb = frames[0].nbytes / 2**20
    print(f"memory: one frame {frame_mb:.2f} MB, {os.cpu_count()} workers")
    for which in ("gif", "apng"):
        subprocess.run([sys.executable, __file__, "--memory", which], check=True)


def memory(which):
    x, sx, sy = data()
    scenes = our_scenes(x, sx, sy)
    fn = {"gif": lambda: core.scenes_to_gif(scenes, DPI / 72.0, 5),
          "apng": lambda: core.scenes_to_apng(scenes, DPI, 1, 20)}[which]
    # Start the pool's threads and lazy state on two tiny frames first: thread
    # stacks and per-thread allocator arenas are paid once per process.
    tiny = [core.Scene(8, 8), core.Scene(8, 8)]
    core.scenes_to_gif(tiny, 1.0, 1)
    core.scenes_to_apng(tiny, 72.0, 1, 1)
    peak, size = peak_extra_mb(fn)
    frame_mb = 640 * 480 * 4 / 2**20
    bound = 2 * frame_mb * os.cpu_count() + size / 2**20
    print(f"    scenes_to_{which}: peak +{peak:.1f} MB above the scenes; 2 frames per worker + output = "
          f"{bound:.1f} MB; all {FRAMES} rasters would be {FRAMES * frame_mb:.0f} MB")

if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--memory":
        memory(sys.argv[2])
    else:
        main()
