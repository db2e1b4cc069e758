"""Color benchmarks: the colormap metrics against the same computation written with
colour-science + numpy, the registry sweep and table building against matplotlib's
colormap sampling, and CAM16-UCS conversion of a color grid against colour-science's
vectorised model. Every anchor computes the same numbers from the same input."""
import itertools
import time
import warnings

import numpy as np

warnings.simplefilter("ignore")
import colour  # noqa: E402
import matplotlib  # noqa: E402
from matplotlib.colors import LinearSegmentedColormap  # noqa: E402

import _trelvik_core as tc  # noqa: E402
from runner import compare, median_time  # noqa: E402

WHITE = np.array([95.047, 100.0, 108.883])
SURROUND = colour.appearance.VIEWING_CONDITIONS_CAM16["Average"]
FORWARD = np.array([[0.4124564, 0.3575761, 0.1804375],
                    [0.2126729, 0.7151522, 0.072175],
                    [0.0193339, 0.119192, 0.9503041]])


def np_decode(rgb):
    c = np.asarray(rgb, dtype=np.float64) / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def ucs_jab(rgb):
    xyz = np.minimum(np_decode(rgb) @ FORWARD.T * 100, WHITE)
    s = colour.XYZ_to_CAM16(xyz, WHITE, 40, 20, SURROUND)
    return colour.JMh_CAM16_to_CAM16UCS(np.stack([s.J, s.M, s.h], -1))


def uniformity_anchor(table):
    d = np.sqrt((np.diff(ucs_jab(table), axis=0) ** 2).sum(-1))
    return d.std() / d.mean()


def safety_anchor(table, matrix):
    n = len(table)
    idx = [j * (n - 1) // 15 for j in range(16)]
    samples = np.asarray(table)[idx]

    def min_pair(jab):
        d = np.sqrt(((jab[:, None, :] - jab[None, :, :]) ** 2).sum(-1))
        return d[np.triu_indices(len(jab), 1)].min()

    d0 = min_pair(ucs_jab(samples))
    lin = np_decode(samples) @ matrix.T
    e = np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * np.abs(lin) ** (1 / 2.4) - 0.055)
    sim = np.floor(np.clip(e, 0, 1) * 255 + 0.5)
    return min(max(min_pair(ucs_jab(sim)) / d0, 0.0), 1.0)


def bench_metrics():
    table = tc.colormap_table("viridis")

    def ours():
        for _ in range(20):
            tc.perceptual_uniformity(table)

    def anchor():
        for _ in range(20):
            uniformity_anchor(table)

    compare("perceptual_uniformity 256 entries x20", ours, anchor, "colour+numpy", repeats=9)

    matrix = colour.matrix_cvd_Machado2009("Deuteranomaly", 1.0)
    compare("cvd_safety_ratio 256 entries x20",
            lambda: [tc.cvd_safety_ratio(table, "deuteranopia") for _ in range(20)],
            lambda: [safety_anchor(table, matrix) for _ in range(20)], "colour+numpy", repeats=9)


def bench_registry():
    names = tc.list_colormaps()
    mpl_names = [n for n in names if n in matplotlib.colormaps]
    cmaps = [matplotlib.colormaps[n] for n in mpl_names]
    x = np.linspace(0.0, 1.0, 256)

    def ours():
        return [tc.colormap_table(n) for n in mpl_names]

    def anchor():
        out = []
        for cm in cmaps:
            rgb = np.floor(cm(x)[:, :3] * 255 + 0.5).astype(np.uint8)
            out.append(list(map(tuple, rgb.tolist())))
        return out

    compare(f"colormap_table sweep x{len(mpl_names)} vs mpl sampling", ours, anchor,
            "matplotlib", repeats=9)
    sweep = median_time(lambda: [tc.colormap_table(n) for n in names], repeats=21)
    sweep_r = median_time(lambda: [tc.colormap_table(n + "_r") for n in names], repeats=21)
    print(f"{'colormap_table all 127 names':<48} ours {sweep * 1e3:10.3f} ms   "
          f"(all 127 '_r' names {sweep_r * 1e3:.3f} ms)")


def bench_from_stops():
    stops = [(0.0, (10, 20, 120)), (0.35, (240, 240, 240)), (0.6, (200, 60, 30)),
             (1.0, (90, 0, 20))]
    x = np.linspace(0.0, 1.0, 256)
    mpl_stops = [(p, tuple(v / 255 for v in c)) for p, c in stops]

    def anchor():
        cm = LinearSegmentedColormap.from_list("s", mpl_stops, N=256)
        rgb = np.floor(cm(x)[:, :3] * 255 + 0.5).astype(np.uint8)
        return list(map(tuple, rgb.tolist()))

    compare("table_from_stops srgb vs mpl from_list", lambda: tc.colormap_table_from_stops(
        stops, "srgb"), anchor, "matplotlib", repeats=21)
    compare("table_from_stops oklab vs mpl from_list (srgb)",
            lambda: tc.colormap_table_from_stops(stops, "oklab"), anchor, "matplotlib",
            repeats=21)


def bench_lut():
    table = tc.colormap_table("magma")

    def anchor():  # the host-side loop the LUT builder replaces
        a = int(np.clip(0.8, 0, 1) * 255 + 0.5)
        return bytes(itertools.chain.from_iterable((r, g, b, a) for r, g, b in table))

    compare("colormap_rgba_lut vs Python loop", lambda: tc.colormap_rgba_lut(table, 0.8),
            anchor, "python", repeats=51)


def bench_conversion():
    levels = np.linspace(0, 255, 10).round().astype(int).tolist()
    grid = list(itertools.product(levels, levels, levels))
    arr = np.array(grid)
    compare("srgb_to_cam16ucs 1000 colors vs vectorised", lambda: [
        tc.srgb_to_cam16ucs(c) for c in grid], lambda: ucs_jab(arr), "colour", repeats=9)
    compare("srgb_to_oklab 1000 colors vs vectorised", lambda: [
        tc.srgb_to_oklab(c) for c in grid],
        lambda: colour.XYZ_to_Oklab(np_decode(arr) @ FORWARD.T), "colour", repeats=9)


def main():
    t0 = time.perf_counter()
    bench_metrics()
    bench_registry()
    bench_from_stops()
    bench_lut()
    bench_conversion()
    print(f"(color benchmarks took {time.perf_counter() - t0:.1f} s)")


if __name__ == "__main__":
    main()
