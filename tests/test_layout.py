"""solve_layout: track sizing and ratio fallback, spans clamped into the grid,
the band stacking inside every axes, the figure-level bands, argument rules,
and the read-only value classes Rect, AxesLayout and Layout."""
import math
import random

import pytest

import _trelvik_core as core

Z9 = (0.0,) * 9
RECTS = ("cell", "plot", "title", "xlabel", "ylabel", "x_tick", "y_tick", "cbar")


def r4(rect):
    return (rect.x, rect.y, rect.w, rect.h)


def cell(title_h=0.0, xlabel_h=0.0, ylabel_w=0.0, x_tick_h=0.0, y_tick_w=0.0, cbar_w=0.0,
         cbar_h=0.0, left_min_w=0.0, right_pad_w=0.0):
    return (title_h, xlabel_h, ylabel_w, x_tick_h, y_tick_w, cbar_w, cbar_h, left_min_w,
            right_pad_w)


class TestFigureFrame:
    def test_single_empty_cell(self):
        lay = core.solve_layout(100, 50, 1, 1, [Z9])
        (ax,) = lay.axes
        assert r4(ax.cell) == r4(ax.plot) == (5, 5, 90, 40)
        assert r4(lay.suptitle) == (5, 5, 90, 0)
        assert r4(lay.legend) == (95, 5, 0, 40)

    def test_zero_rows_and_columns_mean_one(self):
        lay = core.solve_layout(100, 50, 0, 0, [])
        assert [r4(a.cell) for a in lay.axes] == [(5, 5, 90, 40)]

    def test_suptitle_and_legend_take_space_from_the_grid(self):
        lay = core.solve_layout(220, 120, 1, 2, [], outer_margin=10, suptitle_h=20,
                                legend_w=40, wspace=20)
        assert r4(lay.suptitle) == (10, 10, 200, 20)
        assert r4(lay.legend) == (170, 30, 40, 80)
        # columns share 200 - 40 = 160 minus one 20pt gap
        assert [r4(a.cell) for a in lay.axes] == [(10, 30, 70, 80), (100, 30, 70, 80)]

    @pytest.mark.parametrize("margin", [30.0, 60.0, 1e9, math.inf, math.nan])
    def test_margins_beyond_half_the_figure_collapse_to_zero(self, margin):
        lay = core.solve_layout(50, 40, 2, 3, [cell(title_h=3, y_tick_w=4)] * 6,
                                outer_margin=margin, hspace=2, wspace=2)
        assert lay.suptitle.w == 0 and lay.legend.h == 0
        for ax in lay.axes:
            for name in RECTS:
                rect = getattr(ax, name)
                assert not rect.w < 0 and not rect.h < 0, (name, rect)
            assert ax.cell.w == ax.cell.h == ax.plot.w == ax.plot.h == 0

    def test_legend_wider_than_the_inner_width_is_not_clamped(self):
        lay = core.solve_layout(100, 50, 1, 1, [Z9], legend_w=150)
        assert r4(lay.legend) == (-55, 5, 150, 40)
        assert lay.axes[0].cell.w == 0


class TestTracks:
    def test_wspace_between_equal_columns(self):
        lay = core.solve_layout(120, 50, 1, 2, [], wspace=10)
        assert [(a.cell.x, a.cell.w) for a in lay.axes] == [(5, 50), (65, 50)]

    def test_ratios_split_the_available_length(self):
        lay = core.solve_layout(110, 70, 2, 2, [], width_ratios=[1, 3],
                                height_ratios=[2.0, 1.0], wspace=0, hspace=0)
        xs = [(a.cell.x, a.cell.w) for a in lay.axes]
        assert xs[:2] == [(5, 25), (30, 75)]
        assert [a.cell.h for a in lay.axes] == [40, 40, 20, 20]
        assert [a.cell.y for a in lay.axes] == [5, 5, 45, 45]

    @pytest.mark.parametrize(
        "ratios",
        [[1, 0], [1, -2], [1, math.nan], [1, math.inf], [1], [1, 2, 3], []],
    )
    def test_bad_ratios_fall_back_to_equal_tracks(self, ratios):
        lay = core.solve_layout(110, 50, 1, 2, [], width_ratios=ratios)
        assert [a.cell.w for a in lay.axes] == [50, 50]

    def test_subnormal_ratio_is_accepted(self):
        lay = core.solve_layout(110, 50, 1, 2, [], width_ratios=[5e-324, 5e-324])
        assert [a.cell.w for a in lay.axes] == [50, 50]
        lay = core.solve_layout(110, 50, 1, 2, [], width_ratios=[5e-324, 1.0])
        a, b = lay.axes
        assert 0 < a.cell.w < 1e-300 and b.cell.w == 100

    @pytest.mark.parametrize("seed", range(5))
    def test_tracks_tile_the_inner_area(self, seed):
        rng = random.Random(seed)
        nr, nc = rng.randint(1, 6), rng.randint(1, 6)
        wr = [rng.uniform(0.5, 3) for _ in range(nc)]
        hr = [rng.uniform(0.5, 3) for _ in range(nr)]
        m, ws, hs = rng.uniform(0, 10), rng.uniform(0, 8), rng.uniform(0, 8)
        lay = core.solve_layout(600, 400, nr, nc, [], outer_margin=m, wspace=ws, hspace=hs,
                                width_ratios=wr, height_ratios=hr)
        row0 = lay.axes[:nc]
        col0 = lay.axes[::nc]
        assert row0[-1].cell.x1 == pytest.approx(600 - m)
        assert col0[-1].cell.y1 == pytest.approx(400 - m)
        for a, b in zip(row0, row0[1:]):
            assert b.cell.x - a.cell.x1 == pytest.approx(ws)
        for a, b in zip(col0, col0[1:]):
            assert b.cell.y - a.cell.y1 == pytest.approx(hs)
        widths = [a.cell.w for a in row0]
        for w, r in zip(widths, wr):
            assert w / widths[0] == pytest.approx(r / wr[0])


class TestCellBands:
    def test_every_band_of_a_full_record(self):
        # 1x1 grid, cell (5, 5, 190, 140)
        c = cell(title_h=10, xlabel_h=8, ylabel_w=12, x_tick_h=6, y_tick_w=20, cbar_w=15,
                 cbar_h=0, left_min_w=0, right_pad_w=3)
        ax = core.solve_layout(200, 150, 1, 1, [c]).axes[0]
        assert r4(ax.cell) == (5, 5, 190, 140)
        assert r4(ax.title) == (5, 5, 190, 10)
        assert r4(ax.plot) == (37, 15, 195 - 15 - 3 - 37, 145 - 8 - 6 - 15)
        assert r4(ax.x_tick) == (37, 131, 140, 6)
        assert r4(ax.xlabel) == (37, 137, 140, 8)
        assert r4(ax.ylabel) == (5, 5, 12, 140)
        assert r4(ax.y_tick) == (17, 15, 20, 116)
        assert r4(ax.cbar) == (180, 5, 15, 140)

    def test_horizontal_colorbar_sits_under_the_xlabel(self):
        c = cell(xlabel_h=8, x_tick_h=6, cbar_w=15, cbar_h=12)
        ax = core.solve_layout(200, 150, 1, 1, [c]).axes[0]
        assert ax.plot.h == 140 - 8 - 6 - 12
        # cbar_w still narrows the plot, even though the bar is horizontal
        assert ax.plot.w == 190 - 15
        assert r4(ax.cbar) == (5, ax.xlabel.y1, 175, 12)
        assert ax.cbar.y1 == ax.cell.y1

    @pytest.mark.parametrize(
        "cbar_h, horizontal, plot_h",
        [(12.0, True, 128), (0.0, False, 140), (-5.0, False, 145), (math.nan, False, 0)],
    )
    def test_cbar_h_selects_the_orientation_and_always_shortens(self, cbar_h, horizontal,
                                                               plot_h):
        ax = core.solve_layout(200, 150, 1, 1, [cell(cbar_w=15, cbar_h=cbar_h)]).axes[0]
        assert ax.plot.h == plot_h
        if horizontal:
            assert (ax.cbar.x, ax.cbar.w, ax.cbar.h) == (ax.plot.x, ax.plot.w, cbar_h)
        else:
            assert r4(ax.cbar) == (180, 5, 15, 140)

    @pytest.mark.parametrize("left_min_w, gap", [(5.0, 0.0), (20.0, 0.0), (32.0, 12.0)])
    def test_left_min_w_counts_the_tick_band(self, left_min_w, gap):
        ax = core.solve_layout(200, 150, 1, 1,
                               [cell(ylabel_w=10, y_tick_w=20, left_min_w=left_min_w)]).axes[0]
        assert ax.y_tick.x1 == 35
        assert ax.plot.x - ax.y_tick.x1 == gap

    def test_oversized_bands_overlap_while_the_plot_shrinks_to_zero(self):
        ax = core.solve_layout(100, 50, 1, 1, [cell(title_h=100, ylabel_w=200)]).axes[0]
        assert ax.plot.w == 0 and ax.plot.h == 0
        assert ax.title.h == 100 and ax.ylabel.w == 200

    def test_fewer_cells_than_axes_fill_the_rest(self):
        lay = core.solve_layout(200, 100, 1, 2, [cell(title_h=10, y_tick_w=10)])
        a, b = lay.axes
        assert r4(a.plot) != r4(a.cell)
        assert r4(b.plot) == r4(b.cell)

    def test_surplus_cells_are_ignored(self):
        lay = core.solve_layout(200, 100, 1, 1, [Z9, cell(title_h=50)])
        assert len(lay.axes) == 1 and r4(lay.axes[0].plot) == r4(lay.axes[0].cell)

    def test_nan_band_flows_through_and_clamps(self):
        ax = core.solve_layout(200, 150, 1, 1, [cell(title_h=math.nan)]).axes[0]
        assert math.isnan(ax.plot.y) and ax.plot.h == 0


class TestSpans:
    def test_span_covers_the_gap(self):
        lay = core.solve_layout(120, 50, 1, 2, [Z9], wspace=10, spans=[(0, 0, 1, 2)])
        assert r4(lay.axes[0].cell) == (5, 5, 110, 40)

    @pytest.mark.parametrize(
        "span, expected_cell",
        [
            ((5, 9, 1, 1), (65, 55, 50, 40)),      # beyond the grid: last row/col
            ((0, 1, 0, 0), (65, 5, 50, 40)),       # spans of 0 count as 1
            ((0, 1, 1, 7), (65, 5, 50, 40)),       # colspan clipped at the edge
            ((1, 0, 3, 2), (5, 55, 110, 40)),
            ((0, 0, 2**64 - 1, 2**64 - 1), (5, 5, 110, 90)),  # no overflow
        ],
    )
    def test_spans_are_clamped_into_the_grid(self, span, expected_cell):
        lay = core.solve_layout(120, 100, 2, 2, [], wspace=10, hspace=10, spans=[span])
        assert r4(lay.axes[0].cell) == expected_cell

    def test_spans_take_cells_in_their_own_order(self):
        lay = core.solve_layout(200, 100, 1, 2, [cell(title_h=7), cell(title_h=9)],
                                spans=[(0, 1, 1, 1), (0, 0, 1, 1)])
        assert [(a.cell.x, a.title.h) for a in lay.axes] == [(100, 7), (5, 9)]

    def test_empty_spans_give_no_axes_but_figure_bands(self):
        lay = core.solve_layout(100, 50, 3, 3, [Z9], spans=[], suptitle_h=10, legend_w=20)
        assert lay.axes == []
        assert r4(lay.suptitle) == (5, 5, 90, 10)
        assert r4(lay.legend) == (75, 15, 20, 30)

    def test_none_spans_mean_the_grid(self):
        assert len(core.solve_layout(100, 50, 2, 3, [], spans=None).axes) == 6


class TestArguments:
    def test_seven_entry_record_is_refused(self):
        with pytest.raises(ValueError,
                           match="expected tuple of length 9, but got tuple of length 7"):
            core.solve_layout(100, 50, 1, 1, [(0.0,) * 7])

    def test_three_entry_span_is_refused(self):
        with pytest.raises(ValueError,
                           match="expected tuple of length 4, but got tuple of length 3"):
            core.solve_layout(100, 50, 1, 1, [Z9], spans=[(0, 0, 1)])

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            (dict(cells=[list(Z9)]), "cells"),
            (dict(cells="abc"), "cells"),
            (dict(cells=[Z9[:8] + ("x",)]), "cells"),
            (dict(spans=[(0, 0, 1.5, 1)]), "spans"),
            (dict(width="wide"), "width"),
            (dict(nrows=1.0), "nrows"),
            (dict(width_ratios=[1, "a"]), "width_ratios"),
        ],
    )
    def test_type_errors_name_the_argument(self, kwargs, name):
        args = dict(width=100, height=50, nrows=1, ncols=1, cells=[Z9])
        args.update(kwargs)
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            core.solve_layout(**args)

    def test_negative_counts_overflow(self):
        with pytest.raises(OverflowError):
            core.solve_layout(100, 50, -1, 1, [])

    def test_absurd_grid_is_refused_before_allocating(self):
        with pytest.raises(MemoryError):
            core.solve_layout(100, 50, 10**12, 1, [])
        with pytest.raises(MemoryError):
            core.solve_layout(100, 50, 5000, 5000, [])
        # with spans only the tracks are built, so a wide grid is fine
        lay = core.solve_layout(100, 50, 5000, 5000, [], spans=[(4999, 4999, 1, 1)])
        assert lay.axes[0].cell.x1 == pytest.approx(95)

    def test_signature_and_doc(self):
        assert core.solve_layout.__text_signature__ == (
            "(width, height, nrows, ncols, cells, outer_margin=5.0, hspace=0.0, wspace=0.0, "
            "suptitle_h=0.0, legend_w=0.0, spans=None, width_ratios=None, height_ratios=None)")
        assert len(core.solve_layout.__doc__.splitlines()) == 5
        assert core.solve_layout.__doc__.startswith("Solve a figure layout in one pass.")

    def test_any_sequence_of_cells(self):
        assert len(core.solve_layout(100, 50, 1, 2, (Z9, Z9)).axes) == 2


class TestValueClasses:
    @pytest.fixture
    def lay(self):
        return core.solve_layout(100, 50, 1, 1, [cell(title_h=10)], suptitle_h=4)

    @pytest.mark.parametrize("cls", [core.Rect, core.AxesLayout, core.Layout])
    def test_not_constructible(self, cls):
        with pytest.raises(TypeError, match=rf"cannot create '_trelvik_core\.{cls.__name__}'"):
            cls()

    def test_attributes_are_read_only(self, lay):
        with pytest.raises(AttributeError):
            lay.suptitle = lay.legend
        ax = lay.axes[0]
        with pytest.raises(AttributeError):
            ax.plot = ax.cell
        with pytest.raises(AttributeError):
            ax.plot.x = 3.0

    def test_every_read_is_a_fresh_copy(self, lay):
        assert lay.axes is not lay.axes
        assert lay.axes[0] is not lay.axes[0]
        assert lay.suptitle is not lay.suptitle
        axes = lay.axes
        axes.clear()
        assert len(lay.axes) == 1

    def test_fields_and_derived_edges(self, lay):
        p = lay.axes[0].plot
        # rows start under the 4pt suptitle at y = 9 and share 36pt
        assert (p.x, p.y, p.w, p.h) == (5, 19, 90, 26)
        assert (p.x1, p.y1) == (95, 45)
        assert all(type(getattr(p, f)) is float for f in ("x", "y", "w", "h", "x1", "y1"))
        assert [n for n in RECTS if hasattr(lay.axes[0], n)] == list(RECTS)

    def test_objects_outlive_their_parent(self):
        ax = core.solve_layout(100, 50, 1, 1, [Z9]).axes[0]
        rect = ax.cell
        del ax
        assert rect.w == 90

    @pytest.mark.parametrize(
        "width, outer_margin, expected",
        [
            (10.2, -0.1, "Rect(x=-0.10, y=-0.10, w=10.40, h=50.20)"),
            (100.25, 0.125, "Rect(x=0.12, y=0.12, w=100.00, h=49.75)"),  # tie to even
            (100.25, 0.375, "Rect(x=0.38, y=0.38, w=99.50, h=49.25)"),
            (1e300, 0.0, f"Rect(x=0.00, y=0.00, w={1e300:.2f}, h=50.00)"),
            (math.inf, 0.0, "Rect(x=0.00, y=0.00, w=inf, h=50.00)"),
            (100.0, math.nan, "Rect(x=NaN, y=NaN, w=0.00, h=0.00)"),
        ],
    )
    def test_repr_has_two_decimals(self, width, outer_margin, expected):
        lay = core.solve_layout(width, 50, 1, 1, [Z9], outer_margin=outer_margin)
        assert repr(lay.axes[0].cell) == expected

    def test_repr_of_huge_rect_is_complete(self):
        rect = core.solve_layout(1e300, 1e300, 1, 1, [Z9], outer_margin=-1e300).axes[0].cell
        big = f"{-1e300:.2f}"
        assert repr(rect) == (f"Rect(x={big}, y={big}, w={3e300:.2f}, h={3e300:.2f})")
