"""Scene.to_png as a PNG file: container layout, filters, the parallel zlib
stream and the pixels, checked with Pillow and zlib as independent decoders."""
import io
import math
import struct
import zlib

import numpy as np
import pytest
from PIL import Image

import _trelvik_core as core


def chunks(data):
    assert data[:8] == bytes([137, 80, 78, 71, 13, 10, 26, 10])
    out, pos = [], 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        ctype = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(ctype + body), ctype
        out.append((ctype.decode(), body))
        pos += 12 + length
    assert pos == len(data)
    return out


def filter_types(data):
    """Filter type byte of every row, from the inflated IDAT."""
    ch = dict(chunks(data))
    w, h = struct.unpack(">II", ch["IHDR"][:8])
    raw = zlib.decompress(ch["IDAT"])
    line = w * 4 + 1
    assert len(raw) == line * h
    return [raw[y * line] for y in range(h)]


def decode(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"))


class TestContainer:
    def test_one_pixel_transparent_scene(self):
        data = core.Scene(1, 1).to_png(dpi=72, transparent=True)
        ch = chunks(data)
        assert [c for c, _ in ch] == ["IHDR", "pHYs", "IDAT", "IEND"]
        assert ch[0][1] == struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)
        assert ch[1][1] == struct.pack(">IIB", 2835, 2835, 1)
        assert zlib.decompress(ch[2][1]) == bytes(5)
        assert ch[3][1] == b""

    @pytest.mark.parametrize("dpi, size, ppm", [
        (0.0, (10, 5), 2835), (-5.0, (10, 5), 2835), (math.nan, (10, 5), 2835),
        (math.inf, (10, 5), 2835), (200.0, (28, 14), 7874), (144.0, (20, 10), 5669),
    ])
    def test_dpi_fallback_and_phys(self, dpi, size, ppm):
        data = core.Scene(10, 5).to_png(dpi=dpi)
        ch = dict(chunks(data))
        assert struct.unpack(">II", ch["IHDR"][:8]) == size
        assert ch["pHYs"] == struct.pack(">IIB", ppm, ppm, 1)

    def test_default_dpi_is_200(self):
        assert Image.open(io.BytesIO(core.Scene(72, 36).to_png())).size == (200, 100)

    def test_zlib_header_and_single_idat_for_multi_segment_image(self):
        rng = np.random.default_rng(1)
        img = rng.integers(0, 256, (300, 400, 4), dtype=np.uint8)
        s = core.Scene(400, 300)
        s.add_image(img.tobytes(), 400, 300, 0, 0, 400, 300)
        ch = chunks(s.to_png(dpi=72))
        idat = [body for c, body in ch if c == "IDAT"]
        assert len(idat) == 1
        assert idat[0][:2] == b"\x78\x9c"
        # 480300 filtered bytes: two segments, so a sync-flush marker must appear.
        assert b"\x00\x00\xff\xff" in idat[0]
        assert len(zlib.decompress(idat[0])) == 300 * (400 * 4 + 1)


class TestFilters:
    def test_uniform_opaque_image_is_sub_then_up(self):
        types = filter_types(core.Scene(7, 5).to_png(dpi=72))
        assert types == [1, 2, 2, 2, 2]

    def test_zero_rows_use_none(self):
        types = filter_types(core.Scene(7, 5).to_png(dpi=72, transparent=True))
        assert types == [0] * 5

    def test_filters_chosen_and_reversed_correctly_on_varied_rows(self):
        # Rows of different character so several filter types get chosen; Pillow
        # undoing them must give back exactly the pixels we put in.
        h, w = 64, 48
        y, x = np.mgrid[0:h, 0:w]
        img = np.zeros((h, w, 4), np.uint8)
        img[..., 0] = (x * 5) % 256
        img[..., 1] = (y * 3 + x) % 256
        img[..., 2] = np.where(y % 3 == 0, 200, (x * y) % 256)
        img[..., 3] = 255
        img[h // 2:, :, :] = np.random.default_rng(3).integers(0, 256, (h - h // 2, w, 4))
        img[h // 2:, :, 3] = 255
        s = core.Scene(w, h)
        s.add_image(img.tobytes(), w, h, 0, 0, w, h)
        data = s.to_png(dpi=72)
        assert len(set(filter_types(data))) >= 3
        np.testing.assert_array_equal(decode(data), img)


    @staticmethod
    def numpy_filters(img):
        """Filtered rows of all five PNG filter types (bytes per pixel 4), plain numpy."""
        h, w, _ = img.shape
        cur = img.reshape(h, w * 4).astype(np.int16)
        up = np.vstack([np.zeros((1, w * 4), np.int16), cur[:-1]])
        left = np.hstack([np.zeros((h, 4), np.int16), cur[:, :-4]])
        upleft = np.hstack([np.zeros((h, 4), np.int16), up[:, :-4]])
        p = left + up - upleft
        pa, pb, pc = np.abs(p - left), np.abs(p - up), np.abs(p - upleft)
        paeth = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, upleft))
        preds = [np.zeros_like(cur), left, up, (left + up) // 2, paeth]
        return np.stack([((cur - pr) % 256).astype(np.uint8) for pr in preds])

    @pytest.mark.parametrize("kind", ["noise", "smooth", "repeats", "mixed"])
    def test_row_types_and_bytes_match_numpy_reference(self, kind):
        # Minimum sum of |signed byte| over the five filters, lower type on ties,
        # decided independently here and compared with the inflated stream.
        rng = np.random.default_rng(len(kind))
        h, w = 40, 37
        if kind == "noise":
            img = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
        elif kind == "smooth":
            img = np.cumsum(rng.integers(-2, 3, (h, w, 4)), axis=1).astype(np.uint8)
        elif kind == "repeats":
            img = np.repeat(rng.integers(0, 256, (h // 4, w, 4), dtype=np.uint8), 4, axis=0)
        else:
            y, x = np.mgrid[0:h, 0:w]
            img = np.stack([(x * 7) % 256, (y * 5 + x) % 256, np.where(y % 4 == 0, 0, x * y % 256),
                            np.full_like(x, 255)], axis=-1).astype(np.uint8)
            img[10:14] = 0
            img[20:24] = rng.integers(0, 256, (4, w, 4))
        img[..., 3] = 255  # opaque, so the rendered pixels are these bytes
        s = core.Scene(w, h)
        s.add_image(img.tobytes(), w, h, 0, 0, w, h)
        data = s.to_png(dpi=72)
        filt = self.numpy_filters(img)
        scores = np.abs(filt.view(np.int8).astype(np.int64)).sum(axis=2)
        want_types = scores.argmin(axis=0)  # argmin keeps the first (lowest) type on ties
        raw = zlib.decompress(dict(chunks(data))["IDAT"])
        rows = np.frombuffer(raw, np.uint8).reshape(h, w * 4 + 1)
        assert rows[:, 0].tolist() == want_types.tolist()
        np.testing.assert_array_equal(rows[:, 1:], filt[want_types, np.arange(h)])


class TestPixels:
    def test_photo_like_image_round_trips_exactly(self):
        h, w = 700, 900
        y, x = np.mgrid[0:h, 0:w]
        rng = np.random.default_rng(7)
        img = np.empty((h, w, 4), np.uint8)
        img[..., 0] = (128 + 100 * np.sin(x / 40.0) + rng.normal(0, 6, (h, w))).clip(0, 255)
        img[..., 1] = (128 + 100 * np.cos(y / 30.0) + rng.normal(0, 6, (h, w))).clip(0, 255)
        img[..., 2] = ((x + y) % 256)
        img[..., 3] = 255
        s = core.Scene(w, h)
        s.add_image(img.tobytes(), w, h, 0, 0, w, h)
        np.testing.assert_array_equal(decode(s.to_png(dpi=72)), img)

    @pytest.mark.parametrize("color", [(255, 0, 0, 128), (10, 200, 30, 77), (0, 0, 255, 1), (90, 60, 30, 255)])
    def test_transparent_output_is_straight_alpha(self, color):
        s = core.Scene(4, 4)
        s.add_path([(0, 0), (4, 0), (4, 4), (0, 4)], fill_color=color, close=True)
        px = decode(s.to_png(dpi=72, transparent=True))
        a = color[3]
        pre = [(c * a + 127) // 255 for c in color[:3]]
        expect = [min(255, int(p / (a / 255) + 0.5)) for p in pre] + [a]
        assert (px == expect).all()

    def test_opaque_output_blends_over_white(self):
        s = core.Scene(4, 4)
        s.add_path([(0, 0), (4, 0), (4, 4), (0, 4)], fill_color=(0, 0, 0, 128), close=True)
        px = decode(s.to_png(dpi=72))
        assert (px[..., 3] == 255).all()
        assert abs(int(px[0, 0, 0]) - 127) <= 1
