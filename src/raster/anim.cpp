// Animation export: scenes rendered and encoded frame by frame on the pool, then
// one file written on the calling thread. A frame task renders its scene and
// encodes it at once (GIF: palette and LZW; APNG: filter and deflate), keeping
// only the compressed result, so a 60-frame 889 x 667 animation never holds 60
// rasters (142 MB) but one raster per busy worker. Each task runs isolated: a
// worker waiting inside a frame's own parallel work (bands, deflate segments)
// must not start another frame and stack a second raster on its thread.
//
// All frames must have frame 0's pixel size. The sizes are known from the scenes
// before rendering, so mismatched lists render without encoding anything, only
// to report the failures in their fixed order: a render failure first, then (GIF)
// the 65535 px limit of frame 0, then the first frame of another size.
#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "gif_p.h"
#include "png.h"
#include "raster.h"

namespace trelvik::raster {

namespace {

struct Size {
  std::uint32_t w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

// render_pixmap's device size: round(side * scale), at least 1, saturated to u32,
// with a non-finite or non-positive scale meaning 1.
Size device_size(const scene::Scene& s, double scale) {
  if (!std::isfinite(scale) || !(scale > 0)) scale = 1.0;
  auto side = [&](double v) -> std::uint32_t {
    const double r = std::round(v * scale);
    if (std::isnan(r) || r < 1.0) return 1;
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
  };
  return {side(s.width), side(s.height)};
}

// The failure slot of one parallel stage: the first message recorded stays, later
// ones are dropped, and tasks not yet started see stopped() and skip their frame.
class FirstFailure {
 public:
  void record(base::Error e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::move(e);
    stop_.store(true, std::memory_order_relaxed);
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  std::optional<base::Error> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::optional<base::Error> error_;
  std::atomic<bool> stop_{false};
};

// Renders every scene, one task per frame, and passes each rendered frame whose
// size is `encode_size` to encode(k, pixels) before its raster is dropped. Returns
// every frame's size, or the first failure of a render or an encode.
template <class Encode>
base::Result<std::vector<Size>> render_frames(std::span<const scene::Scene* const> scenes,
                                              double scale, std::optional<Size> encode_size,
                                              Encode&& encode) {
  std::vector<Size> sizes(scenes.size());
  FirstFailure failure;
  base::parallel_for(scenes.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end && !failure.stopped(); ++k) {
      tbb::this_task_arena::isolate([&] {
        auto pixels = render_pixmap(*scenes[k], scale, false);
        if (!pixels) {
          failure.record(std::move(pixels.error()));
          return;
        }
        sizes[k] = {pixels->width, pixels->height};
        if (encode_size && sizes[k] == *encode_size)
          if (base::Result<void> ok = encode(k, *pixels); !ok)
            failure.record(std::move(ok.error()));
      });
    }
  });
  if (auto e = failure.take()) return std::unexpected(std::move(*e));
  return sizes;
}

// frame 0's size when every scene has it, else nullopt.
std::optional<Size> common_size(std::span<const scene::Scene* const> scenes, double scale) {
  const Size first = device_size(*scenes[0], scale);
  for (const scene::Scene* s : scenes)
    if (device_size(*s, scale) != first) return std::nullopt;
  return first;
}

std::string mismatch_message(Size want, Size got) {
  return "every animation frame must be " + std::to_string(want.w) + " x " +
         std::to_string(want.h) + " px, got " + std::to_string(got.w) + " x " +
         std::to_string(got.h);
}

void require_encoded(const std::vector<char>& done) {
  for (std::size_t k = 0; k < done.size(); ++k)
    if (!done[k])
      throw base::InternalError("animation frame " + std::to_string(k) +
                                " has frame 0's size but was not encoded");
}

}  // namespace

base::Result<std::vector<std::uint8_t>> scenes_to_gif(std::span<const scene::Scene* const> scenes,
                                                      double scale, std::uint16_t delay_cs,
                                                      bool infinite) {
  if (scenes.empty()) return base::fail("animation needs at least one frame");
  std::optional<Size> size = common_size(scenes, scale);
  if (size && (size->w > gif::kMaxSide || size->h > gif::kMaxSide)) size.reset();
  std::vector<gif::EncodedFrame> frames(scenes.size());
  std::vector<char> done(scenes.size(), 0);
  auto sizes = render_frames(scenes, scale, size, [&](std::size_t k, const PixelBuffer& px) {
    frames[k] = gif::encode_frame(px.data.data(), px.width, px.height);
    done[k] = 1;
    return base::Result<void>{};
  });
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  const Size first = (*sizes)[0];
  if (first.w > gif::kMaxSide || first.h > gif::kMaxSide)
    return base::fail("a GIF frame can be at most 65535 x 65535 px; this animation is " +
                      std::to_string(first.w) + " x " + std::to_string(first.h) +
                      ". Reduce the figure size or the dpi, or save an APNG (`.png`), which has "
                      "no such limit.");
  for (const Size& s : *sizes)
    if (s != first) return base::fail(mismatch_message(first, s));
  require_encoded(done);

  std::vector<std::uint8_t> out;
  out.reserve(gif::file_size(frames, infinite));
  gif::write_header(out, static_cast<std::uint16_t>(first.w), static_cast<std::uint16_t>(first.h));
  if (infinite) gif::write_loop(out);
  for (gif::EncodedFrame& f : frames) {
    if (auto ok = gif::write_frame(out, f, first.w, first.h, delay_cs); !ok)
      return base::fail("GIF frame write failed: " + ok.error().message);
    f = {};  // the bytes are in the file now
  }
  gif::write_trailer(out);
  return out;
}

base::Result<std::vector<std::uint8_t>> scenes_to_apng(std::span<const scene::Scene* const> scenes,
                                                       double dpi, std::uint16_t delay_num,
                                                       std::uint16_t delay_den, bool infinite) {
  if (scenes.empty()) return base::fail("animation needs at least one frame");
  if (!std::isfinite(dpi) || !(dpi > 0)) dpi = 72.0;
  const double scale = dpi / 72.0;
  const std::optional<Size> size = common_size(scenes, scale);
  std::vector<std::vector<png::DeflateSegment>> streams(scenes.size());
  std::vector<char> done(scenes.size(), 0);
  auto sizes = render_frames(scenes, scale, size, [&](std::size_t k, const PixelBuffer& px) {
    const std::size_t stride = static_cast<std::size_t>(px.width) * 4;
    if (auto ok = png::check_frame_len(px.data.size(), stride, px.width, px.height, k); !ok)
      return ok;
    streams[k] = png::filter_and_deflate(px.data.data(), stride, px.height);
    done[k] = 1;
    return base::Result<void>{};
  });
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  const Size first = (*sizes)[0];
  for (std::size_t k = 0; k < sizes->size(); ++k)
    if ((*sizes)[k] != first)
      return base::fail(mismatch_message(first, (*sizes)[k]) + " at frame " + std::to_string(k));
  require_encoded(done);
  return png::assemble_apng(streams, first.w, first.h, png::pixels_per_metre(dpi),
                            png::ApngTiming{delay_num, delay_den, infinite});
}

}  // namespace trelvik::raster
