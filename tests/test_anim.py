"""scenes_to_gif and scenes_to_apng: the byte layout of both files, every frame
decoded by Pillow against the scene's own to_png pixels, NeuQuant quality, LZW
at every code size, and the failures."""
import io
import math
import struct
import threading
import zlib

import numpy as np
import pytest
from PIL import Image, ImageSequence

import _trelvik_core as core

WHITE = (255, 255, 255, 255)
LOOP_BLOCK = b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"


def image_scene(pixels):
    """A scene showing an RGBA array 1:1 at scale 1 (rendering copies it)."""
    h, w = pixels.shape[:2]
    s = core.Scene(w, h)
    s.add_image(np.ascontiguousarray(pixels, np.uint8).tobytes(), w, h, 0, 0, w, h)
    return s


def rect_scene(w, h, x, color):
    """White page with one pixel-aligned rectangle: exactly two colours."""
    s = core.Scene(w, h)
    s.add_path([(x, 2), (x + 4, 2), (x + 4, 6), (x, 6)], fill_color=color, close=True)
    return s


def gradient(w, h):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([x * 255 // (w - 1), y * 255 // (h - 1), (x + y) * 255 // (w + h - 2),
                     np.full_like(x, 255)], -1).astype(np.uint8)


def rgb(png_or_frame):
    im = Image.open(io.BytesIO(png_or_frame)) if isinstance(png_or_frame, bytes) else png_or_frame
    return np.asarray(im.convert("RGB"))


def parse_gif(data):
    """Split a GIF into its blocks, checking the layout every file must have."""
    assert data[:6] == b"GIF89a"
    width, height = struct.unpack("<HH", data[6:10])
    assert data[10:13] == b"\x80\x00\x00" and data[13:19] == bytes(6)
    pos, loop, frames = 19, False, []
    if data[pos:pos + 19] == LOOP_BLOCK:
        loop, pos = True, pos + 19
    while data[pos] != 0x3B:
        gce = data[pos:pos + 8]
        assert gce[:4] == b"\x21\xf9\x04\x04" and gce[6:] == b"\x00\x00"
        (delay,) = struct.unpack("<H", gce[4:6])
        desc = data[pos + 8:pos + 18]
        assert desc[0] == 0x2C and struct.unpack("<HHHH", desc[1:9]) == (0, 0, width, height)
        packed = desc[9]
        assert packed & 0xF8 == 0x80
        entries = 2 ** ((packed & 7) + 1)
        pos += 18
        table = data[pos:pos + 3 * entries]
        pos += 3 * entries
        min_code = data[pos]
        pos += 1
        codes, sizes = b"", []
        while data[pos]:
            n = data[pos]
            sizes.append(n)
            codes += data[pos + 1:pos + 1 + n]
            pos += 1 + n
        pos += 1
        assert all(n == 255 for n in sizes[:-1])
        frames.append(dict(delay=delay, packed=packed, table=table, min_code=min_code, codes=codes))
    assert pos == len(data) - 1, "bytes after the trailer"
    return dict(size=(width, height), loop=loop, frames=frames)


def chunks(data):
    assert data[:8] == bytes([137, 80, 78, 71, 13, 10, 26, 10])
    out, pos = [], 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        ctype, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(ctype + body), ctype
        out.append((ctype.decode(), body))
        pos += 12 + length
    assert pos == len(data)
    return out


def busy_scene(seed):
    s = core.Scene(320, 240)
    rng = np.random.default_rng(seed)
    for _ in range(4):
        pts = [tuple(p) for p in rng.uniform(0, 240, (60, 2))]
        s.add_path(pts, stroke_color=(20, 60, 200, 200), stroke_width=1.5)
    return s


class TestGifLayout:
    @pytest.mark.parametrize("infinite", [True, False])
    def test_one_frame_bytes(self, infinite):
        data = core.scenes_to_gif([core.Scene(10, 10)], 1.0, 7, infinite=infinite)
        head = b"GIF89a\x0a\x00\x0a\x00\x80\x00\x00" + bytes(6) + (LOOP_BLOCK if infinite else b"")
        frame = b"\x21\xf9\x04\x04\x07\x00\x00\x00" + b"\x2c\x00\x00\x00\x00\x0a\x00\x0a\x00\x80"
        assert data.startswith(head + frame)
        # A blank page: one colour, so a 2-entry table (white, then padding black).
        rest = data[len(head + frame):]
        assert rest[:6] == b"\xff\xff\xff\x00\x00\x00" and rest[6] == 2
        assert data.endswith(b"\x00\x3b")
        f = parse_gif(data)
        assert f["loop"] is infinite and len(f["frames"]) == 1

    def test_three_frames_two_and_many_colours(self):
        red, blue = (200, 0, 0, 255), (0, 0, 255, 255)
        g = gradient(12, 8)
        g[..., 0] = np.arange(96).reshape(8, 12) * 2 + 1  # 96 distinct, under 256
        big = np.random.default_rng(0).integers(0, 256, (24, 12, 4), dtype=np.uint8)
        big[..., 3] = 255
        scenes = [rect_scene(12, 8, 1, red), image_scene(g), image_scene(big[:8]), rect_scene(12, 8, 5, blue)]
        big_scene = image_scene(big)  # 288 pixels, all different
        f = parse_gif(core.scenes_to_gif(scenes, 1.0, 300, infinite=False))
        assert f["size"] == (12, 8) and not f["loop"]
        assert [fr["delay"] for fr in f["frames"]] == [300] * 4
        two, many, rand, two_blue = f["frames"]
        # Two colours: a table of 2 (packed 0x80) holding exactly them, code size 2.
        assert two["packed"] == 0x80 and two["min_code"] == 2
        assert two["table"] == bytes(WHITE[:3]) + bytes(red[:3])
        assert two_blue["table"] == bytes(WHITE[:3]) + bytes(blue[:3])
        # 96 colours: table of 128 (packed 0x86), largest index 95 needs 7 bits.
        assert many["packed"] == 0x86 and many["min_code"] == 7
        assert rand["packed"] == 0x86 and rand["min_code"] == 7
        # Over 256 distinct colours: a full 256-entry table (packed 0x87).
        (one,) = parse_gif(core.scenes_to_gif([big_scene], 1.0, 0))["frames"]
        assert one["packed"] == 0x87 and 2 <= one["min_code"] <= 8


class TestApngLayout:
    @pytest.mark.parametrize("infinite, plays", [(True, 0), (False, 1)])
    def test_one_frame_chunks(self, infinite, plays):
        data = core.scenes_to_apng([core.Scene(10, 5)], 72.0, 3, 0, infinite=infinite)
        ch = chunks(data)
        assert [c for c, _ in ch] == ["IHDR", "pHYs", "acTL", "fcTL", "IDAT", "IEND"]
        assert ch[0][1] == struct.pack(">IIBBBBB", 10, 5, 8, 6, 0, 0, 0)
        assert ch[2][1] == struct.pack(">II", 1, plays)
        # delay_den 0 is written unchanged.
        assert ch[3][1] == struct.pack(">IIIIIHHBB", 0, 10, 5, 0, 0, 3, 0, 0, 0)
        assert zlib.decompress(ch[4][1]) == (b"\x01" + b"\xff" * 4 + bytes(36)) + (b"\x02" + bytes(40)) * 4

    def test_three_frames_sequence_numbers(self):
        scenes = [busy_scene(k) for k in range(3)]
        ch = chunks(core.scenes_to_apng(scenes, 72.0, 1, 25))
        assert [c for c, _ in ch] == ["IHDR", "pHYs", "acTL", "fcTL", "IDAT", "fcTL", "fdAT",
                                      "fcTL", "fdAT", "IEND"]
        assert ch[2][1] == struct.pack(">II", 3, 0)
        seq = [struct.unpack(">I", body[:4])[0] for c, body in ch if c in ("fcTL", "fdAT")]
        assert seq == [0, 1, 2, 3, 4]
        for c, body in ch:
            if c == "fcTL":
                assert body[4:] == struct.pack(">IIIIHHBB", 320, 240, 0, 0, 1, 25, 0, 0)
        streams = [body for c, body in ch if c == "IDAT"] + [body[4:] for c, body in ch if c == "fdAT"]
        assert all(len(zlib.decompress(s)) == 240 * (320 * 4 + 1) for s in streams)

    @pytest.mark.parametrize("dpi, size, ppm", [
        (0.0, (10, 5), 2835), (-3.0, (10, 5), 2835), (math.nan, (10, 5), 2835), (200.0, (28, 14), 7874),
    ])
    def test_dpi_fallback(self, dpi, size, ppm):
        ch = dict(chunks(core.scenes_to_apng([core.Scene(10, 5)], dpi, 1, 10)))
        assert struct.unpack(">II", ch["IHDR"][:8]) == size
        assert ch["pHYs"] == struct.pack(">IIB", ppm, ppm, 1)


class TestDecoding:
    def test_every_frame_decodes_like_to_png(self):
        red = (220, 30, 30, 255)
        few = [rect_scene(40, 30, x, red) for x in (2, 12, 22)]
        aa = [busy_scene(k) for k in range(3)]
        for scenes, dpi in ((few, 72.0), (aa, 72.0), (aa, 150.0)):
            refs = [rgb(s.to_png(dpi)) for s in scenes]
            apng = Image.open(io.BytesIO(core.scenes_to_apng(scenes, dpi, 1, 10)))
            gif = Image.open(io.BytesIO(core.scenes_to_gif(scenes, dpi / 72, 10)))
            assert apng.n_frames == gif.n_frames == len(scenes)
            for ref, fa, fg in zip(refs, ImageSequence.Iterator(apng), ImageSequence.Iterator(gif)):
                assert np.array_equal(rgb(fa), ref)
                packed = ref[..., 0].astype(np.uint32) << 16 | ref[..., 1].astype(np.uint32) << 8 | ref[..., 2]
                if len(np.unique(packed)) <= 256:
                    assert np.array_equal(rgb(fg), ref)
                else:
                    # NeuQuant: close, not exact.
                    assert np.abs(rgb(fg).astype(int) - ref).mean() < 3

    def test_concurrent_calls_on_shared_scenes_agree(self):
        # Plots with few colours and a full-colour frame (NeuQuant), one scene twice.
        scenes = [busy_scene(k) for k in range(3)] + [image_scene(gradient(320, 240))]
        scenes.append(scenes[0])
        expected = (core.scenes_to_gif(scenes, 1.0, 4), core.scenes_to_apng(scenes, 72.0, 1, 4))
        results = []

        def run():
            for _ in range(2):
                results.append((core.scenes_to_gif(scenes, 1.0, 4), core.scenes_to_apng(scenes, 72.0, 1, 4)))

        threads = [threading.Thread(target=run) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(results) == 6 and all(r == expected for r in results)

    def test_neuquant_error_on_a_smooth_gradient(self):
        # 65536 distinct colours. Measured mean per-channel error: 4.67 (Pillow's
        # median cut gives 3.6 on the same frame); the bound leaves a margin.
        img = gradient(256, 256)
        data = core.scenes_to_gif([image_scene(img)], 1.0, 10)
        assert parse_gif(data)["frames"][0]["packed"] == 0x87
        err = np.abs(rgb(Image.open(io.BytesIO(data))).astype(int) - img[..., :3])
        assert err.mean() < 6.0

    @pytest.mark.parametrize("min_code, colours, shape", [
        (2, 3, (31, 17)), (2, 4, (64, 64)), (3, 5, (40, 33)), (4, 16, (50, 50)), (5, 32, (64, 48)),
        (6, 64, (64, 64)), (7, 100, (37, 91)), (8, 256, (64, 64)),
        (8, 256, (400, 400)),  # ~100k codes: the 4096-entry table refills many times
        (2, 4, (600, 600)),    # long strings: refills with 12-bit codes of long runs
    ])
    def test_lzw_round_trip(self, min_code, colours, shape):
        rng = np.random.default_rng(min_code * 1000 + colours)
        palette = rng.choice(1 << 24, colours, replace=False)
        if shape == (600, 600):
            # Runs of random length, so strings get long before the table fills.
            idx = np.repeat(rng.integers(0, colours, 60000), rng.integers(1, 12, 60000))[:600 * 600]
            idx = np.resize(idx, shape[0] * shape[1]).reshape(shape)
        else:
            idx = rng.integers(0, colours, shape)
        idx.flat[0] = colours - 1  # the largest index occurs
        img = np.zeros(shape + (4,), np.uint8)
        img[..., 0], img[..., 1], img[..., 2] = palette[idx] & 255, palette[idx] >> 8 & 255, palette[idx] >> 16
        img[..., 3] = 255
        data = core.scenes_to_gif([image_scene(img)], 1.0, 0)
        (frame,) = parse_gif(data)["frames"]
        assert frame["min_code"] == min_code
        if shape[0] * shape[1] > 100000:
            # Codes are at most 12 bits: this many bits means over 3 x 4096 codes.
            assert len(frame["codes"]) * 8 / 12 > 3 * 4096
        assert np.array_equal(rgb(Image.open(io.BytesIO(data))), img[..., :3])


class TestFailures:
    @pytest.mark.parametrize("call", [
        lambda: core.scenes_to_gif([], 1.0, 10), lambda: core.scenes_to_apng([], 72.0, 1, 10),
    ])
    def test_empty_list(self, call):
        with pytest.raises(ValueError, match="^animation needs at least one frame$"):
            call()

    def test_mixed_sizes(self):
        scenes = [core.Scene(10, 10), core.Scene(10, 10), core.Scene(20, 10)]
        with pytest.raises(ValueError) as e:
            core.scenes_to_gif(scenes, 1.0, 10)
        assert str(e.value) == "every animation frame must be 10 x 10 px, got 20 x 10"
        with pytest.raises(ValueError) as e:
            core.scenes_to_apng(scenes[1:], 72.0, 1, 10)
        assert str(e.value) == "every animation frame must be 10 x 10 px, got 20 x 10 at frame 1"

    def test_gif_side_limit_checked_on_frame_0(self):
        msg = ("a GIF frame can be at most 65535 x 65535 px; this animation is 65536 x 2. Reduce the "
               "figure size or the dpi, or save an APNG (`.png`), which has no such limit.")
        for scenes in ([core.Scene(65536, 2)], [core.Scene(65536, 2), core.Scene(5, 5)]):
            with pytest.raises(ValueError) as e:
                core.scenes_to_gif(scenes, 1.0, 10)
            assert str(e.value) == msg
        assert parse_gif(core.scenes_to_gif([core.Scene(65535, 1)], 1.0, 10))["size"] == (65535, 1)

    def test_render_failure_wins(self):
        scenes = [core.Scene(10, 10), core.Scene(40000, 40000)]
        for call in (lambda: core.scenes_to_gif(scenes, 1.0, 10), lambda: core.scenes_to_apng(scenes, 72.0, 1, 1)):
            with pytest.raises(ValueError, match="^raster would be 40000 x 40000 px"):
                call()

    @pytest.mark.parametrize("call, exc, text", [
        (lambda s: core.scenes_to_gif([s, 3], 1.0, 10), TypeError, "argument 'scenes'"),
        (lambda s: core.scenes_to_apng("ab", 72.0, 1, 10), TypeError, "argument 'scenes'"),
        (lambda s: core.scenes_to_gif([s], 1.0, 65536), OverflowError, None),
        (lambda s: core.scenes_to_gif([s], 1.0, -1), OverflowError, None),
        (lambda s: core.scenes_to_apng([s], 72.0, 1, 70000), OverflowError, None),
        (lambda s: core.scenes_to_apng([s], 72.0, 1, 10, infinite=1), TypeError, "argument 'infinite'"),
        (lambda s: core.scenes_to_gif([s], "2", 10), TypeError, "argument 'scale'"),
    ])
    def test_argument_errors(self, call, exc, text):
        with pytest.raises(exc, match=text):
            call(core.Scene(5, 5))

    def test_many_tiny_and_zero_size_frames(self):
        scenes = [core.Scene(0, 0)] * 10000
        f = parse_gif(core.scenes_to_gif(scenes, 1.0, 1))
        assert f["size"] == (1, 1) and len(f["frames"]) == 10000
        assert Image.open(io.BytesIO(core.scenes_to_apng(scenes, 72.0, 1, 100))).n_frames == 10000

    def test_scene_written_during_the_call(self):
        scenes = [busy_scene(k) for k in range(12)]
        reference = core.scenes_to_gif(scenes, 1.0, 5)
        refused, results = [], []
        for _ in range(5):
            done = threading.Event()

            def export():
                try:
                    results.append(core.scenes_to_gif(scenes, 1.0, 5))
                finally:
                    done.set()

            t = threading.Thread(target=export)
            t.start()
            while not done.is_set():
                try:
                    # A path without paint: writes that get in before or after
                    # the call change nothing that is drawn.
                    scenes[-1].add_path([(0, 0), (1, 1)])
                except RuntimeError as e:
                    refused.append(str(e))
            t.join()
            if refused:
                break
        assert refused, "no write overlapped a running call"
        assert set(refused) == {"Already borrowed"}
        assert all(r == reference for r in results)
