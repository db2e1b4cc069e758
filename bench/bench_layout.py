"""Layout benchmarks: solve_layout against matplotlib's constrained layout pass on
an equivalent empty 10x10 figure (reported only: the anchor measures text and
iterates, ours is handed the band sizes), and nice_ticks against
MaxNLocator(7).tick_values plus ScalarFormatter labels over a table of ranges."""
import random

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import MaxNLocator, ScalarFormatter  # noqa: E402

import _trelvik_core as tc  # noqa: E402
from runner import compare  # noqa: E402


def bench_solve_layout():
    cells = [(12.0, 10.0, 12.0, 9.0, 22.0, 0.0, 0.0, 0.0, 4.0)] * 100

    def ours():
        lay = tc.solve_layout(1000.0, 800.0, 10, 10, cells, hspace=6.0, wspace=6.0,
                              suptitle_h=20.0, legend_w=60.0)
        return [a.plot for a in lay.axes]  # the host reads every plot rect

    fig = plt.figure(figsize=(1000 / 72, 800 / 72), layout="constrained")
    fig.subplots(10, 10)
    fig.canvas.draw()
    engine = fig.get_layout_engine()

    compare("solve_layout 10x10 vs constrained_layout pass (reported only)", ours,
            lambda: engine.execute(fig), "matplotlib", repeats=3)
    plt.close(fig)


def tick_ranges():
    rng = random.Random(1)
    out = [(0, 1), (0, 100), (-1, 1), (0, 1e20), (0, 1e-10), (3.2, 7.9), (-250, 1250)]
    while len(out) < 200:
        scale = 10.0 ** rng.randint(-6, 8)
        a = rng.uniform(-1, 1) * scale
        out.append((a, a + rng.uniform(0.1, 10) * scale))
    return out


def bench_nice_ticks():
    ranges = tick_ranges()

    def ours():
        return [tc.nice_ticks(a, b, 7) for a, b in ranges]

    loc = MaxNLocator(7)
    fmt = ScalarFormatter(useOffset=False)
    fmt.create_dummy_axis()

    def anchor():
        out = []
        for a, b in ranges:
            locs = loc.tick_values(a, b)
            fmt.axis.set_view_interval(a, b)
            out.append(list(zip(locs, fmt.format_ticks(locs))))
        return out

    compare(f"nice_ticks x{len(ranges)} ranges vs MaxNLocator(7)+ScalarFormatter", ours,
            anchor, "matplotlib", repeats=9)


def main():
    bench_solve_layout()
    bench_nice_ticks()


if __name__ == "__main__":
    main()
