"""Color science: conversions checked against colour-science and published values,
the colormap and palette registry (counts, order, aliases, telling rows), tables
from stops against a numpy interpolation, the RGBA LUT, CVD simulation against
colour-science's Machado matrices, and the two colormap metrics."""
import inspect
import itertools
import math
import warnings

import numpy as np
import pytest

import _trelvik_core as tc

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import colour

# A 10 x 10 x 10 lattice of byte colors (1,000 colors, corners included).
LEVELS = [int(v) for v in np.linspace(0, 255, 10).round()]
GRID = list(itertools.product(LEVELS, LEVELS, LEVELS))
WHITE = np.array([0.95047, 1.0, 1.08883])
FORWARD = np.array([[0.4124564, 0.3575761, 0.1804375],
                    [0.2126729, 0.7151522, 0.072175],
                    [0.0193339, 0.119192, 0.9503041]])


def np_decode(rgb):
    c = np.asarray(rgb, dtype=np.float64) / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def np_encode(lin):
    lin = np.asarray(lin, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        e = np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * np.abs(lin) ** (1 / 2.4) - 0.055)
    e = np.nan_to_num(e, nan=0.0)
    return np.clip(np.floor(np.clip(e, 0, 1) * 255 + 0.5), 0, 255).astype(int)


def xyz_reference(rgb):
    return np_decode(rgb) @ FORWARD.T


class TestTransferAndXyz:
    def test_decode_matches_colour_for_every_byte_and_round_trips(self):
        ours = np.array([tc.srgb_to_linear((b, b, b))[0] for b in range(256)])
        ref = colour.cctf_decoding(np.arange(256) / 255.0, function="sRGB")
        np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-12)
        assert all(tc.linear_to_srgb(tc.srgb_to_linear((b, 255 - b, b // 2))) ==
                   (b, 255 - b, b // 2) for b in range(256))

    def test_published_edge_values(self):
        lin = tc.srgb_to_linear((255, 0, 128))
        assert lin[:2] == (1.0, 0.0) and lin[2] == pytest.approx(0.2158605, abs=1e-7)
        assert tc.linear_to_srgb((1.5, -0.2, math.nan)) == (255, 0, 0)
        assert tc.linear_to_srgb((math.inf, -math.inf, 1e-300)) == (255, 0, 0)

    def test_xyz_clamps_white_and_matches_the_matrix(self):
        # The Y row sums to 1.0000001; the clamp brings white back to the white point.
        assert tc.srgb_to_xyz((255, 255, 255)) == (0.95047, 1.0, 1.08883)
        ours = np.array([tc.srgb_to_xyz(c) for c in GRID])
        ref = np.minimum(xyz_reference(GRID), WHITE)
        np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-12)

    def test_round_trips_through_every_space_are_exact(self):
        pairs = [(tc.srgb_to_xyz, tc.xyz_to_srgb), (tc.srgb_to_lab, tc.lab_to_srgb),
                 (tc.srgb_to_oklab, tc.oklab_to_srgb), (tc.srgb_to_oklch, tc.oklch_to_srgb),
                 (tc.srgb_to_cam16ucs, tc.cam16ucs_to_srgb)]
        for fwd, inv in pairs:
            bad = [c for c in GRID if inv(fwd(c)) != c]
            assert not bad, (fwd.__name__, bad[:5])


class TestLab:
    def test_matches_colour_science(self):
        ours = np.array([tc.srgb_to_lab(c) for c in GRID])
        ref = colour.XYZ_to_Lab(xyz_reference(GRID), colour.XYZ_to_xy(WHITE))
        # Deliberate difference: L* is clamped to [0, 100] (white computes to
        # 100.000004 from the matrix's Y row) and a*, b* to [-128, 127].
        ref[:, 0] = np.clip(ref[:, 0], 0, 100)
        ref[:, 1:] = np.clip(ref[:, 1:], -128, 127)
        np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-9)

    def test_ends_and_out_of_gamut(self):
        white = tc.srgb_to_lab((255, 255, 255))
        assert white[0] == 100.0 and abs(white[1]) < 1e-3 and abs(white[2]) < 1e-3
        assert tc.srgb_to_lab((0, 0, 0)) == (0.0, 0.0, 0.0)
        r, g, _ = tc.lab_to_srgb((50, 200, 0))
        assert (r, g) == (255, 0)
        assert tc.lab_to_srgb((math.nan, 0, 0)) == (0, 0, 0)


class TestOklab:
    # Published Oklab coordinates of the sRGB primaries and white.
    @pytest.mark.parametrize("rgb, lab", [
        ((255, 0, 0), (0.627955, 0.224863, 0.125846)),
        ((0, 255, 0), (0.866440, -0.233888, 0.179498)),
        ((0, 0, 255), (0.452014, -0.032457, -0.311528)),
        ((255, 255, 255), (1.0, 0.0, 0.0)),
        ((0, 0, 0), (0.0, 0.0, 0.0)),
    ])
    def test_published_values(self, rgb, lab):
        assert tc.srgb_to_oklab(rgb) == pytest.approx(lab, abs=2e-6)

    def test_oklch_is_the_polar_form(self):
        for c in GRID[::7]:
            L, a, b = tc.srgb_to_oklab(c)
            L2, chroma, hue = tc.srgb_to_oklch(c)
            assert L2 == L and chroma == pytest.approx(math.hypot(a, b), abs=1e-15)
            assert 0.0 <= hue < 360.0
            if chroma > 1e-6:
                assert math.radians(hue) == pytest.approx(math.atan2(b, a) % (2 * math.pi),
                                                          abs=1e-9)

    def test_grays_and_degenerate_inputs(self):
        for v in (0, 1, 128, 255):
            _, chroma, hue = tc.srgb_to_oklch((v, v, v))
            assert chroma < 1e-6 and 0.0 <= hue < 360.0
        gray = tc.oklch_to_srgb((0.7, 0.0, 30))
        assert gray[0] == gray[1] == gray[2]
        for bad_chroma in (-0.1, math.nan):
            assert tc.oklch_to_srgb((0.7, bad_chroma, 30)) == gray
        assert tc.oklab_to_srgb((2.0, 5.0, -5.0)) == (255, 0, 255)  # clipped per channel
        assert tc.oklab_to_srgb((math.nan, math.inf, 0)) == (0, 0, 0)


class TestCam16Ucs:
    def test_matches_colour_science_on_a_1000_color_grid(self):
        ours = np.array([tc.srgb_to_cam16ucs(c) for c in GRID])
        xyz = np.array([tc.srgb_to_xyz(c) for c in GRID]) * 100
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            spec = colour.XYZ_to_CAM16(xyz, WHITE * 100, 40, 20,
                                       colour.appearance.VIEWING_CONDITIONS_CAM16["Average"])
        # J' is clamped to [0, 100]: white computes to 100 minus a rounding error.
        j = np.clip(1.7 * spec.J / (1 + 0.007 * spec.J), 0, 100)
        m = np.log(1 + 0.0228 * spec.M) / 0.0228
        np.testing.assert_allclose(ours[:, 0], j, rtol=0, atol=1e-6)
        np.testing.assert_allclose(ours[:, 1], m, rtol=0, atol=1e-6)
        dh = (ours[:, 2] - spec.h + 180.0) % 360.0 - 180.0
        assert np.max(np.abs(dh)) < 1e-6
        assert np.all((ours[:, 2] >= 0) & (ours[:, 2] < 360))

    def test_inverse_edges(self):
        assert tc.cam16ucs_to_srgb((0, 20, 90)) == (0, 0, 0)  # J' = 0 is black
        assert tc.cam16ucs_to_srgb((-5, 20, 90)) == (0, 0, 0)
        # Hue wraps: -90 and 270 are the same direction.
        c = tc.srgb_to_cam16ucs((30, 90, 200))
        assert tc.cam16ucs_to_srgb((c[0], c[1], c[2] - 360)) == (30, 90, 200)
        assert tc.cam16ucs_to_srgb((c[0], c[1], c[2] + 720)) == (30, 90, 200)
        for junk in [(math.nan,) * 3, (math.inf, math.inf, 0), (50, math.inf, 0),
                     (50, 1e308, -1e308), (1e308, 0, 0)]:
            out = tc.cam16ucs_to_srgb(junk)
            assert len(out) == 3 and all(0 <= v <= 255 for v in out)

    def test_distance_is_the_euclidean_ucs_distance(self):
        a, b = (200, 30, 40), (20, 160, 90)
        (j1, m1, h1), (j2, m2, h2) = tc.srgb_to_cam16ucs(a), tc.srgb_to_cam16ucs(b)
        h1, h2 = math.radians(h1), math.radians(h2)
        ref = math.sqrt((j1 - j2) ** 2 + (m1 * math.cos(h1) - m2 * math.cos(h2)) ** 2 +
                        (m1 * math.sin(h1) - m2 * math.sin(h2)) ** 2)
        assert tc.cam16ucs_distance(a, b) == pytest.approx(ref, rel=1e-12)
        assert tc.cam16ucs_distance(a, b) == tc.cam16ucs_distance(b, a)
        assert all(tc.cam16ucs_distance(c, c) == 0.0 for c in GRID[::37])


class TestArguments:
    FUNCS = ["srgb_to_oklab", "oklab_to_srgb", "srgb_to_oklch", "oklch_to_srgb", "srgb_to_lab",
             "lab_to_srgb", "srgb_to_xyz", "xyz_to_srgb", "srgb_to_linear", "linear_to_srgb",
             "srgb_to_cam16ucs", "cam16ucs_to_srgb"]

    @pytest.mark.parametrize("name", FUNCS)
    def test_signature_and_doc(self, name):
        fn = getattr(tc, name)
        param = {"oklab_to_srgb": "lab", "lab_to_srgb": "lab", "oklch_to_srgb": "lch",
                 "xyz_to_srgb": "xyz", "cam16ucs_to_srgb": "ucs"}.get(name, "rgb")
        assert list(inspect.signature(fn).parameters) == [param]
        assert fn(**{param: (1, 2, 3)}) == fn((1, 2, 3))

    @pytest.mark.parametrize("arg, exc, text", [
        ((256, 0, 0), OverflowError, "out of range integral type conversion attempted"),
        ((-1, 0, 0), OverflowError, "out of range"),
        ((1, 2), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ((1, 2, 3, 4), ValueError, "but got tuple of length 4"),
        ([1, 2, 3], TypeError, "argument 'rgb': "),
        ((1.5, 2, 3), TypeError, "argument 'rgb': "),
        ("abc", TypeError, "argument 'rgb': "),
    ])
    def test_bad_byte_triples(self, arg, exc, text):
        with pytest.raises(exc, match=text.replace("(", r"\(")):
            tc.srgb_to_lab(arg)

    def test_float_triples_take_anything_numeric(self):
        assert tc.lab_to_srgb((50, 0, 0)) == tc.lab_to_srgb((50.0, 0.0, 0.0))
        with pytest.raises(TypeError, match="argument 'xyz': "):
            tc.xyz_to_srgb(("a", 0.0, 0.0))
        with pytest.raises(TypeError, match="argument 'b': "):
            tc.cam16ucs_distance((1, 2, 3), None)


TELLING_ROWS = [
    ("viridis", {0: (68, 1, 84), 1: (68, 2, 86), 254: (251, 231, 35), 255: (253, 231, 37)}),
    ("binary", {0: (255, 255, 255), 128: (127, 127, 127), 255: (0, 0, 0)}),
    ("gist_yarg", {0: (255, 255, 255), 128: (127, 127, 127), 255: (0, 0, 0)}),
    ("jet", {0: (0, 0, 128), 255: (128, 0, 0)}),
    ("twilight", {0: (226, 217, 226), 255: (226, 217, 226)}),
    ("hsv", {0: (255, 0, 0), 255: (255, 0, 24)}),
]

CATEGORY_SIZES = {"perceptually_uniform": 5, "sequential": 69, "diverging": 27, "cyclic": 6,
                  "miscellaneous": 20}


class TestColormapRegistry:
    def test_names_sorted_by_bytes_and_partitioned_by_category(self):
        names = tc.list_colormaps()
        assert len(names) == 127 and names == tc.list_colormaps(None)
        assert names == sorted(names, key=str.encode)
        assert names[:3] == ["Blues", "BrBG", "BuGn"] and names[-3:] == ["vanimo", "viridis", "winter"]
        parts = {cat: tc.list_colormaps(cat) for cat in CATEGORY_SIZES}
        assert {c: len(v) for c, v in parts.items()} == CATEGORY_SIZES
        assert sorted(itertools.chain(*parts.values()), key=str.encode) == names
        assert parts["cyclic"] == ["cet_colorwheel", "cet_isolum", "cmo_phase", "hsv",
                                   "twilight", "twilight_shifted"]
        assert parts["perceptually_uniform"] == ["cividis", "inferno", "magma", "plasma", "viridis"]
        for other in ("Cyclic", "", "cyclic ", "all"):
            assert tc.list_colormaps(other) == []
        assert tc.list_colormaps(category="diverging")[-1] == "vanimo"

    def test_only_aliases_and_known_twins_share_contents(self):
        # Five aliases share a stored table; binary/gist_yarg and gray/gist_gray are
        # separate tables whose published contents happen to be identical.
        groups = {}
        for n in tc.list_colormaps():
            table = tc.colormap_table(n)
            assert len(table) == 256 and all(len(e) == 3 for e in table)
            groups.setdefault(tuple(table), []).append(n)
        shared = sorted(g for g in groups.values() if len(g) > 1)
        assert shared == [["Grays", "Greys", "grays"], ["binary", "gist_yarg", "gist_yerg"],
                          ["gist_gray", "gist_grey", "gray", "grey"]]
        assert len(groups) == 120

    @pytest.mark.parametrize("name, rows", TELLING_ROWS)
    def test_telling_rows(self, name, rows):
        table = tc.colormap_table(name)
        for i, rgb in rows.items():
            assert table[i] == rgb, (name, i)

    def test_gray_is_the_byte_ramp(self):
        assert tc.colormap_table("gray") == [(i, i, i) for i in range(256)]

    def test_reversed_and_unknown_names(self):
        fwd = tc.colormap_table("viridis")
        rev = tc.colormap_table("viridis_r")
        assert rev == fwd[::-1] and rev[0] == (253, 231, 37) and rev[-1] == (68, 1, 84)
        assert tc.colormap_table("Greys_r") == tc.colormap_table("Grays")[::-1]
        for name in ("viridis_r_r", "_r", "r", "", "Viridis", "VIRIDIS", "viridis ", "nope_r"):
            assert tc.colormap_table(name) is None, name

    def test_every_call_returns_a_new_list(self):
        a = tc.colormap_table("magma")
        a[0] = None
        assert tc.colormap_table("magma")[0] == (0, 0, 4)

    def test_matches_matplotlib_when_installed(self):
        mpl = pytest.importorskip("matplotlib")
        # Without matplotlib, colour-science registers a stand-in module under its
        # name, so an import alone does not prove a real one is there.
        version = getattr(mpl, "__version__", None)
        if not isinstance(version, str) or not hasattr(mpl, "colormaps"):
            pytest.skip("matplotlib is not installed")
        if tuple(int(x) for x in version.split(".")[:2]) < (3, 10):
            pytest.skip("needs matplotlib >= 3.10")
        for name in tc.list_colormaps():
            if name.startswith(("cet_", "cmo_")) or name not in mpl.colormaps:
                continue
            ref = mpl.colormaps[name](np.linspace(0, 1, 256))[:, :3]
            ref = np.floor(ref * 255 + 0.5).astype(int)
            assert np.array_equal(np.array(tc.colormap_table(name)), ref), name


PALETTES = {"Accent": 8, "Dark2": 8, "Paired": 12, "Pastel1": 9, "Pastel2": 8, "Set1": 9,
            "Set2": 8, "Set3": 12, "cet_glasbey": 256, "cet_glasbey_cool": 256,
            "cet_glasbey_dark": 256, "cet_glasbey_hv": 256, "cet_glasbey_light": 256,
            "cet_glasbey_warm": 256, "okabe_ito": 8, "sns_bright": 10, "sns_colorblind": 10,
            "sns_dark": 10, "sns_deep": 10, "sns_muted": 10, "sns_pastel": 10, "tab10": 10,
            "tab20": 20, "tab20b": 20, "tab20c": 20}


class TestPalettes:
    def test_names_and_sizes(self):
        assert tc.list_palettes() == list(PALETTES)
        assert {n: len(tc.categorical_palette(n)) for n in PALETTES} == PALETTES

    @pytest.mark.parametrize("name, first", [
        ("tab10", [(31, 119, 180), (255, 127, 14), (44, 160, 44)]),
        ("Set1", [(228, 26, 28)]),
        ("okabe_ito", [(0, 0, 0), (230, 159, 0), (86, 180, 233), (0, 158, 115),
                       (240, 228, 66), (0, 114, 178), (213, 94, 0), (204, 121, 167)]),
        ("sns_deep", [(76, 114, 176), (221, 132, 82)]),
    ])
    def test_published_colors(self, name, first):
        assert tc.categorical_palette(name)[:len(first)] == first

    def test_unknown_names_and_arguments(self):
        for name in ("TAB10", "tab10 ", "", "viridis"):
            assert tc.categorical_palette(name) is None
        with pytest.raises(TypeError):
            tc.list_palettes(1)
        with pytest.raises(TypeError, match="argument 'name': "):
            tc.categorical_palette(10)


BLACK, WHITE8 = (0, 0, 0), (255, 255, 255)


def srgb_reference(stops):
    """Per-channel linear interpolation in gamma-encoded sRGB, with numpy."""
    pos = np.array([p for p, _ in stops])
    cols = np.array([c for _, c in stops], dtype=np.float64) / 255.0
    order = np.argsort(pos, kind="stable")
    t = np.arange(256) / 255.0
    chans = [np.interp(t, pos[order], cols[order, k]) for k in range(3)]
    return np.floor(np.stack(chans, -1) * 255 + 0.5).astype(int)


class TestTableFromStops:
    @pytest.mark.parametrize("space, mid", [("srgb", (128, 128, 128)), ("linear", (188, 188, 188)),
                                            ("oklab", (100, 100, 100)), ("bogus", (100, 100, 100))])
    def test_black_to_white_midpoint_by_space(self, space, mid):
        table = tc.colormap_table_from_stops([(0.0, BLACK), (1.0, WHITE8)], space)
        assert len(table) == 256 and table[0] == BLACK and table[255] == WHITE8
        assert table[128] == mid

    def test_srgb_ramp_is_exact(self):
        table = tc.colormap_table_from_stops([(0.0, BLACK), (1.0, WHITE8)], "srgb")
        assert table == [(i, i, i) for i in range(256)]

    def test_matches_numpy_interpolation_and_order_does_not_matter(self):
        stops = [(0.0, (10, 200, 30)), (0.3, (250, 20, 90)), (0.55, (0, 0, 255)),
                 (1.0, (255, 255, 0))]
        ours = np.array(tc.colormap_table_from_stops(stops, "srgb"))
        assert np.abs(ours - srgb_reference(stops)).max() <= 1
        for space in ("srgb", "lab", "linear", "oklab"):
            assert (tc.colormap_table_from_stops(stops[::-1], space) ==
                    tc.colormap_table_from_stops(stops, space))

    @pytest.mark.parametrize("space", ["lab", "oklab", "linear", "srgb"])
    def test_single_stop_and_clamped_ends(self, space):
        c = (200, 100, 50)
        one = tc.colormap_table_from_stops([(0.5, c)], space)
        assert one == [one[0]] * 256 and max(abs(x - y) for x, y in zip(one[0], c)) <= 1
        a, b = (255, 0, 0), (0, 0, 255)
        table = tc.colormap_table_from_stops([(0.2, a), (0.8, b)], space)
        lo = [i for i in range(256) if i / 255 <= 0.2]
        hi = [i for i in range(256) if i / 255 >= 0.8]
        assert all(table[i] == table[0] for i in lo) and all(table[i] == table[255] for i in hi)
        assert table[lo[-1] + 1] != table[0] and table[hi[0] - 1] != table[255]

    def test_equal_positions_make_a_hard_edge(self):
        stops = [(0.0, BLACK), (0.5, BLACK), (0.5, WHITE8), (1.0, WHITE8)]
        table = tc.colormap_table_from_stops(stops, "srgb")
        assert table[:128] == [BLACK] * 128 and table[128:] == [WHITE8] * 128

    def test_positions_outside_unit_range_and_nan(self):
        wide = tc.colormap_table_from_stops([(-1.0, BLACK), (2.0, WHITE8)], "srgb")
        assert wide[0] == (85, 85, 85) and wide[255] == (170, 170, 170)

    def test_positions_sort_in_ieee_total_order(self):
        ramp_ = tc.colormap_table_from_stops([(0.0, BLACK), (1.0, WHITE8)], "srgb")
        x = (9, 90, 200)
        # +NaN sorts last: it only becomes the (never reached) last position.
        assert tc.colormap_table_from_stops([(math.nan, x), (0.0, BLACK), (1.0, WHITE8)],
                                            "srgb") == ramp_
        # -NaN sorts first: nothing is <= it, so only t = 0 falls in its flat segment.
        neg = tc.colormap_table_from_stops([(1.0, WHITE8), (0.0, BLACK),
                                            (math.copysign(math.nan, -1.0), x)], "srgb")
        assert neg[0] == x and neg[1:] == ramp_[1:]
        # -0.0 sorts before +0.0, so the stop at -0.0 is the first one.
        assert tc.colormap_table_from_stops([(0.0, x), (-0.0, BLACK), (1.0, WHITE8)],
                                            "srgb")[0] == BLACK

    @pytest.mark.parametrize("stops, exc, text", [
        ([], ValueError, "table_from_stops needs at least one stop"),
        ("ab", TypeError, "argument 'stops': Can't extract `str` to `Vec`"),
        ([(0.0, (1, 2))], ValueError, "expected tuple of length 3"),
        ([(0.0, (1, 2, 300))], OverflowError, "out of range"),
        ([(0.0,)], ValueError, "expected tuple of length 2"),
        ([("x", BLACK)], TypeError, "argument 'stops': "),
        (None, TypeError, "argument 'stops': "),
    ])
    def test_bad_stops(self, stops, exc, text):
        with pytest.raises(exc, match=text):
            tc.colormap_table_from_stops(stops, "oklab")

    def test_space_is_required_and_a_str(self):
        with pytest.raises(TypeError):
            tc.colormap_table_from_stops([(0.0, BLACK)])
        with pytest.raises(TypeError, match="argument 'space': "):
            tc.colormap_table_from_stops([(0.0, BLACK)], None)


class TestRgbaLut:
    @pytest.mark.parametrize("alpha, byte", [(0.5, 128), (1.0, 255), (2.0, 255), (-1.0, 0),
                                             (0.0, 0), (math.nan, 0), (math.inf, 255),
                                             (0.2, 51), (1 / 510, 1)])
    def test_layout_and_alpha_byte(self, alpha, byte):
        table = tc.colormap_table("plasma")
        lut = tc.colormap_rgba_lut(table, alpha)
        assert isinstance(lut, bytes) and len(lut) == 1024
        arr = np.frombuffer(lut, np.uint8).reshape(256, 4)
        assert np.array_equal(arr[:, :3], np.array(table)) and np.all(arr[:, 3] == byte)

    @pytest.mark.parametrize("n", [0, 1, 255, 257, 100_000])
    def test_wrong_lengths(self, n):
        with pytest.raises(ValueError, match="^colormap_rgba_lut needs exactly 256 entries$"):
            tc.colormap_rgba_lut([(0, 0, 0)] * n, 1.0)

    def test_table_converted_before_alpha(self):
        with pytest.raises(OverflowError):
            tc.colormap_rgba_lut([(0, 0, 256)] * 256, "x")
        with pytest.raises(TypeError, match="argument 'alpha': "):
            tc.colormap_rgba_lut([(0, 0, 0)] * 256, "x")


KINDS = ["protanopia", "deuteranopia", "tritanopia"]
MACHADO_NAMES = {"protanopia": "Protanomaly", "deuteranopia": "Deuteranomaly",
                 "tritanopia": "Tritanomaly"}


class TestSimulateCvd:
    @pytest.mark.parametrize("kind", KINDS)
    def test_matches_colour_science_machado_matrices(self, kind):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # colour notes tritanomaly is approximate
            m = colour.matrix_cvd_Machado2009(MACHADO_NAMES[kind], 1.0)
        ref = np_encode(np_decode(GRID) @ m.T)
        ours = np.array([tc.simulate_cvd(c, kind) for c in GRID])
        assert np.array_equal(ours, ref)

    @pytest.mark.parametrize("kind", KINDS)
    def test_white_and_black_are_fixed(self, kind):
        assert tc.simulate_cvd((255, 255, 255), kind) == (255, 255, 255)
        assert tc.simulate_cvd((0, 0, 0), kind) == (0, 0, 0)

    def test_red_under_protanopia_is_dark_olive(self):
        assert tc.simulate_cvd((255, 0, 0), "protanopia") == (109, 95, 0)

    @pytest.mark.parametrize("kind, message", [
        ("Protanopia", 'unknown CVD kind "Protanopia"'),
        ("protan", 'unknown CVD kind "protan"'),
        ("", 'unknown CVD kind ""'),
        ('a"b\\c\n', 'unknown CVD kind "a\\"b\\\\c\\n"'),
    ])
    def test_unknown_kinds(self, kind, message):
        for call in (lambda: tc.simulate_cvd((1, 2, 3), kind),
                     lambda: tc.cvd_safety_ratio([(1, 2, 3)] * 4, kind)):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message


def ramp(a, b, n=256):
    return [tuple(int(round(a[k] + (b[k] - a[k]) * i / (n - 1))) for k in range(3))
            for i in range(n)]


class TestCvdSafetyRatio:
    def test_gray_ramp_is_safe_and_red_green_is_not(self):
        gray = tc.colormap_table("gray")
        for kind in KINDS:
            assert tc.cvd_safety_ratio(gray, kind) > 0.95
        red_green = tc.colormap_table_from_stops([(0, (200, 0, 0)), (1, (0, 150, 0))], "oklab")
        assert tc.cvd_safety_ratio(red_green, "deuteranopia") < 0.05
        assert tc.cvd_safety_ratio(tc.colormap_table("RdYlGn"), "deuteranopia") < 0.05
        assert 0.0 <= tc.cvd_safety_ratio(tc.colormap_table("jet"), "deuteranopia") <= 1.0

    def test_samples_sixteen_entries_including_both_ends(self):
        # Samples of a 256-entry table sit at 0, 17, 34, ... 255. A duplicate
        # between two samples is invisible; a duplicate at a sample index is not.
        base = ramp((0, 0, 0), (255, 255, 255))
        hidden = list(base)
        hidden[1] = hidden[0]
        assert tc.cvd_safety_ratio(hidden, "protanopia") == tc.cvd_safety_ratio(base, "protanopia")
        seen = list(base)
        seen[17] = seen[0]
        assert tc.cvd_safety_ratio(seen, "protanopia") == 1.0
        last = list(base)
        last[255] = last[238]
        assert tc.cvd_safety_ratio(last, "protanopia") == 1.0

    def test_short_tables(self):
        assert math.isnan(tc.cvd_safety_ratio([], "protanopia"))
        assert math.isnan(tc.cvd_safety_ratio([(10, 20, 30)], "tritanopia"))
        assert tc.cvd_safety_ratio([(1, 2, 3), (9, 9, 9), (1, 2, 3)], "protanopia") == 1.0
        # Red and green differ a lot; under deuteranopia they nearly merge.
        assert tc.cvd_safety_ratio([(200, 0, 0), (0, 120, 0)], "deuteranopia") < 0.2

    def test_kind_is_checked_before_the_table(self):
        with pytest.raises(ValueError, match="unknown CVD kind"):
            tc.cvd_safety_ratio([], "nope")


def uniformity_reference(table):
    """Roughness computed with colour-science's CAM16 and CAM16-UCS."""
    rgb = np.asarray(table, dtype=np.float64)
    xyz = np.minimum(xyz_reference(rgb), WHITE) * 100
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = colour.XYZ_to_CAM16(xyz, WHITE * 100, 40, 20,
                                colour.appearance.VIEWING_CONDITIONS_CAM16["Average"])
        jab = colour.JMh_CAM16_to_CAM16UCS(np.stack([s.J, s.M, s.h], -1))
    d = np.sqrt((np.diff(jab, axis=0) ** 2).sum(-1))
    return d.std() / d.mean()


class TestPerceptualUniformity:
    @pytest.mark.parametrize("name", ["viridis", "jet", "gray", "twilight"])
    def test_matches_colour_science(self, name):
        table = tc.colormap_table(name)
        assert tc.perceptual_uniformity(table) == pytest.approx(uniformity_reference(table),
                                                                rel=1e-5)

    def test_degenerate_tables(self):
        assert tc.perceptual_uniformity([]) == 0.0
        assert tc.perceptual_uniformity([(1, 2, 3), (200, 0, 0)]) == 0.0
        assert tc.perceptual_uniformity([(40, 50, 60)] * 256) == 0.0

    def test_even_steps_score_lower_than_uneven(self):
        even = [(0, 0, 0), (100, 0, 0), (200, 0, 0)]
        assert tc.perceptual_uniformity([(0, 0, 0), (0, 0, 0), (255, 255, 255)]) == \
            pytest.approx(1.0)  # steps (0, d): std d/2 over mean d/2
        assert tc.perceptual_uniformity(even) < 0.5

    def test_large_table(self):
        table = tc.colormap_table("turbo") * 400  # 102,400 entries
        value = tc.perceptual_uniformity(table)
        assert math.isfinite(value) and value > 0
