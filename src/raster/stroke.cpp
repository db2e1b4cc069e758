// Strokes: AGG's stroker (and our own dasher for patterns AGG would truncate) in
// path coordinates under the linear part of T, a parallel outline for long solid
// polylines, and outlines made once per render and replayed per band.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "device_p.h"

namespace trelvik::raster {

namespace {

// The arrays of the largest outline (and of the scratch that makes it) a
// render has given back, for the next one to fill: a 1e6-point line's outline
// and scratch are about 250 MB, and allocating them afresh made every render
// fault in and zero each page again (29,000 of the 42,000 page faults of such
// a render, a tenth of its CPU time). At most kMaxSpareBytes per kind stay with
// the process between renders.
constexpr std::size_t kMaxSpareBytes = std::size_t{512} << 20;

template <class T>
class Spare {
 public:
  T take() {
    T out{};
    const std::lock_guard lock(mutex_);
    std::swap(out, value_);
    bytes_ = 0;
    return out;
  }
  void give(T&& value, std::size_t bytes) {
    if (bytes > kMaxSpareBytes) return;
    T dropped{};  // freed after the lock is released
    const std::lock_guard lock(mutex_);
    if (bytes <= bytes_) return;
    dropped = std::move(value_);
    value_ = std::move(value);
    bytes_ = bytes;
  }

 private:
  std::mutex mutex_;
  T value_{};
  std::size_t bytes_ = 0;
};

Spare<StrokeOutline> g_spare_outline;

std::size_t outline_bytes(const StrokeOutline& o) {
  return o.cmds.capacity() + o.xy.capacity() * sizeof(double) +
         (o.y_lo.capacity() + o.y_hi.capacity()) * sizeof(float);
}

// Per-vertex arrays of polyline_outline.
struct PolylineScratch {
  std::vector<agg::vertex_dist> verts;
  std::vector<std::uint8_t> role;
  std::vector<std::uint32_t> fcount, bcount;
  std::vector<std::size_t> fpos, bpos;
  std::size_t bytes() const {
    return verts.capacity() * sizeof(agg::vertex_dist) + role.capacity() +
           (fcount.capacity() + bcount.capacity()) * sizeof(std::uint32_t) +
           (fpos.capacity() + bpos.capacity()) * sizeof(std::size_t);
  }
};
Spare<PolylineScratch> g_spare_scratch;

double polyline_length(const agg::path_storage& ps) {
  double total = 0, px = 0, py = 0;
  for (unsigned i = 0; i < ps.total_vertices(); ++i) {
    double x, y;
    const unsigned cmd = ps.vertex(i, &x, &y);
    if (agg::is_vertex(cmd) && !agg::is_move_to(cmd)) total += std::hypot(x - px, y - py);
    if (agg::is_vertex(cmd)) {
      px = x;
      py = y;
    }
  }
  return total;
}

// AGG's dash generator keeps at most 32 entries and silently drops the rest;
// longer patterns go through dash_polylines.
constexpr std::size_t kAggMaxDashEntries = 32;

// Cuts the flattened subpaths of `src` into the "on" pieces of `dash` (even
// count, non-negative, positive sum), restarting the pattern at every subpath
// and dashing the closing segment of closed ones. Each piece is an open
// polyline through the original vertices, so joins inside a dash are kept.
template <class VS>
agg::path_storage dash_polylines(VS& src, const std::vector<double>& dash) {
  agg::path_storage out;
  std::vector<std::pair<double, double>> pts;
  bool closed = false;
  auto flush = [&] {
    if (closed && !pts.empty()) pts.push_back(pts.front());
    if (pts.size() >= 2) {
      std::size_t k = 0;
      double left = dash[0];
      out.move_to(pts[0].first, pts[0].second);
      for (std::size_t i = 1; i < pts.size(); ++i) {
        const double ax = pts[i - 1].first, ay = pts[i - 1].second;
        const double bx = pts[i].first, by = pts[i].second;
        const double len = std::hypot(bx - ax, by - ay);
        if (!(len > 0)) continue;
        double t = 0;
        while (len - t >= left) {
          t += left;
          const double f = t / len;
          const double px = ax + (bx - ax) * f, py = ay + (by - ay) * f;
          if (k % 2 == 0)
            out.line_to(px, py);  // a dash ends
          else
            out.move_to(px, py);  // a gap ends
          k = (k + 1) % dash.size();
          left = dash[k];
        }
        left -= len - t;
        if (k % 2 == 0) out.line_to(bx, by);
      }
    }
    pts.clear();
    closed = false;
  };
  src.rewind(0);
  double x = 0, y = 0;
  for (;;) {
    const unsigned cmd = src.vertex(&x, &y);
    if (agg::is_stop(cmd)) break;
    if (agg::is_move_to(cmd)) {
      flush();
      pts.emplace_back(x, y);
    } else if (agg::is_vertex(cmd)) {
      pts.emplace_back(x, y);
    } else if (agg::is_end_poly(cmd) && agg::is_closed(cmd)) {
      closed = true;
    }
  }
  flush();
  return out;
}

template <class Stroker>
void configure_stroker(Stroker& st, const RasterStroke& s, double width, double scale) {
  st.width(width);
  st.miter_limit(4.0);
  st.approximation_scale(scale);
  switch (s.cap) {
    case scene::CapStyle::Butt: st.line_cap(agg::butt_cap); break;
    case scene::CapStyle::Round: st.line_cap(agg::round_cap); break;
    case scene::CapStyle::Square: st.line_cap(agg::square_cap); break;
  }
  switch (s.join) {
    // Beyond the miter limit the join becomes a bevel, as in SVG and PDF.
    case scene::JoinStyle::Miter: st.line_join(agg::miter_join_revert); break;
    case scene::JoinStyle::Round: st.line_join(agg::round_join); break;
    case scene::JoinStyle::Bevel: st.line_join(agg::bevel_join); break;
  }
}

}  // namespace

namespace {

// The stroker's scale (the linear part of T) and width, the width capped at
// kMaxStrokeWidth device px; nothing when the stroke draws nothing.
std::optional<std::pair<double, double>> stroke_setup(const RasterStroke& stroke,
                                                      const Transform& t) {
  if (!finite_transform(t)) return std::nullopt;
  const double scale = linear_scale(t);
  double width = stroke.width;
  if (!(scale > 0) || !std::isfinite(width) || width == 0) return std::nullopt;
  if (std::fabs(width) * scale > kMaxStrokeWidth)
    width = std::copysign(kMaxStrokeWidth / scale, width);
  return std::pair{scale, width};
}

// Runs the stroker for `path` under the linear part of T and hands its outline
// (a vertex source in path coordinates) to f. False when nothing is drawn.
template <class F>
bool with_stroke_outline(const RasterPath& path, const RasterStroke& stroke, const Transform& t,
                         F&& f) {
  const auto setup = stroke_setup(stroke, t);
  if (!setup) return false;
  const auto [scale, width] = *setup;

  agg::path_storage& ps = const_cast<agg::path_storage&>(path.storage);
  Clamp<agg::path_storage> local(ps, kCoordLimit / scale);
  agg::conv_curve<Clamp<agg::path_storage>> curve(local);
  curve.approximation_scale(scale);

  bool dashed = !stroke.dash.empty();
  if (dashed) {
    double period = 0;
    for (double v : stroke.dash)
      period += v;
    // A dash period far below the path length would emit millions of dashes;
    // such a stroke is drawn solid instead of hanging the render. So is one
    // whose dashes' outlines would pass a vertex budget: round caps of a
    // width far beyond the page are arcs of thousands of vertices each (1e5
    // dashes of a 1e9 pt round-capped stroke took 40 s and 484 MB, and their
    // caps overlap into a solid band anyway).
    const double periods = polyline_length(ps) / period;
    const double entries = periods * static_cast<double>(stroke.dash.size());
    double per_dash = 8;
    if (stroke.cap == scene::CapStyle::Round) {
      // The stroker's arc: pi / da segments, da = 2 acos(r / (r + 0.125)) at
      // half-width r in device px.
      const double r = 0.5 * std::fabs(width) * scale;
      const double da = 2 * std::acos(r / (r + 0.125));
      per_dash += da > 0 ? 2 * (3.14159265358979 / da + 2) : 2 * kMaxDashVertices;
    }
    const double dashes = periods * static_cast<double>(stroke.dash.size() / 2);
    if (!(entries <= kMaxDashes) || !(dashes * per_dash <= kMaxDashVertices)) dashed = false;
  }

  if (dashed && stroke.dash.size() > kAggMaxDashEntries) {
    agg::path_storage pieces = dash_polylines(curve, stroke.dash);
    agg::conv_stroke<agg::path_storage> st(pieces);
    configure_stroker(st, stroke, width, scale);
    f(st);
  } else if (dashed) {
    using Curve = agg::conv_curve<Clamp<agg::path_storage>>;
    agg::conv_dash<Curve> dash(curve);
    for (std::size_t i = 0; i + 1 < stroke.dash.size(); i += 2)
      dash.add_dash(stroke.dash[i], stroke.dash[i + 1]);
    dash.dash_start(0);
    agg::conv_stroke<agg::conv_dash<Curve>> st(dash);
    configure_stroker(st, stroke, width, scale);
    f(st);
  } else {
    agg::conv_stroke<agg::conv_curve<Clamp<agg::path_storage>>> st(curve);
    configure_stroker(st, stroke, width, scale);
    f(st);
  }
  return true;
}

// Transforms an outline to device space and hands it to f.
template <class VS, class F>
void device_outline(const Target& target, VS& outline, const Transform& t, F&& f) {
  agg::trans_affine mtx = to_agg(t);
  agg::conv_transform<VS> tr(outline, mtx);
  Clamp<decltype(tr)> device(tr, kCoordLimit, device_limit_y(target));
  f(device);
}

// Replays a recorded outline for one target. A line-to vertex whose neighbours
// and itself all lie strictly above (or all strictly below) the target's rows is
// dropped: the edges through it and the edge that replaces them are all outside
// the rasterizer's clip box in y, where it discards edges whole, so the coverage
// is unchanged while the band skips most of a long outline. The test is one
// comparison pair per vertex against the precomputed neighbourhood bounds, and
// whole chunks whose bounds miss the band go at once (the per-vertex side
// tracking this replaces was a third of a banded 27k-point stroke).
class OutlineReplay {
 public:
  OutlineReplay(const StrokeOutline& o, const Target& target, const Window& w, double shift)
      : o_(o),
        top_(static_cast<double>(target.row_offset) + w.r0 - 2.0 - shift),
        bottom_(static_cast<double>(target.row_offset) + w.r1 + 2.0 - shift) {}
  void rewind(unsigned) {
    i_ = 0;
    chunk_end_ = 0;
  }
  unsigned vertex(double* x, double* y) {
    const std::size_t n = o_.cmds.size();
    while (i_ < n) {
      if (i_ == chunk_end_) {
        if (i_ % (kOutlineChunk * kOutlineGroup) == 0) {
          const std::size_t g = i_ / (kOutlineChunk * kOutlineGroup);
          if (!needed(o_.group_lo[g], o_.group_hi[g])) {
            i_ = chunk_end_ = std::min(i_ + kOutlineChunk * kOutlineGroup, n);
            continue;
          }
        }
        const std::size_t c = i_ / kOutlineChunk;
        chunk_end_ = std::min(i_ + kOutlineChunk, n);
        if (!needed(o_.chunk_lo[c], o_.chunk_hi[c])) {
          i_ = chunk_end_;
          continue;
        }
      }
      const std::size_t i = i_++;
      if (!needed(o_.y_lo[i], o_.y_hi[i])) continue;
      *x = o_.xy[2 * i];
      *y = o_.xy[2 * i + 1];
      return o_.cmds[i];
    }
    *x = *y = 0;
    return agg::path_cmd_stop;
  }

 private:
  bool needed(float lo, float hi) const { return !(hi < top_) && !(lo > bottom_); }
  const StrokeOutline& o_;
  double top_, bottom_;
  std::size_t i_ = 0, chunk_end_ = 0;
};

}  // namespace

void stroke_path(const Target& target, const RasterPath& path, scene::Color color,
                 const RasterStroke& stroke, const Transform& t, const std::uint8_t* mask) {
  const ContextUse context;
  if (!drawable(target)) return;
  const bool painted = rasterize_windows(
      target, false,
      [&](const Window&, auto&& feed) {
        with_stroke_outline(path, stroke, t,
                            [&](auto& outline) { device_outline(target, outline, t, feed); });
      },
      [&](Rasterizer& ras, const Window& w) { paint(target, w, ras, color, mask); }, false);
  // Too many cells for one pass: the outline is made once and each window
  // replays only its part (skipping the runs outside its rows), instead of the
  // stroker running again over the whole path for every window.
  if (!painted)
    if (auto outline = make_stroke_outline(path, stroke, t, true, target.width)) {
      stroke_outline(target, *outline, color, t, mask);
      recycle_outline(std::move(*outline));
    }
}

namespace {

bool polyline_only(const agg::path_storage& ps) {
  for (unsigned i = 0; i < ps.total_vertices(); ++i) {
    const unsigned cmd = ps.command(i);
    if (cmd != agg::path_cmd_move_to && cmd != agg::path_cmd_line_to) return false;
  }
  return true;
}

// The stroker's outline of an open polyline, made in parallel. Per subpath the
// stroker emits: the start cap, the join of every inner vertex on one side, the
// end cap, the joins of the inner vertices on the other side in reverse order,
// and an end-poly. Every cap and join depends only on its vertex, its two
// neighbours and their distances, so after one serial pass that filters the
// vertices exactly as the stroker does (AGG's own vertex_sequence), the caps and
// joins are computed in chunks on the pool with AGG's own math_stroke and laid
// out at prefix-summed offsets: the same commands and coordinates, in the same
// order, as the serial stroker gives (a GoogleTest compares them on random
// polylines). This was the one serial stage of a banded long stroke.
bool polyline_outline(const RasterPath& path, const RasterStroke& stroke, const Transform& t,
                      StrokeOutline& o) {
  const auto setup = stroke_setup(stroke, t);
  if (!setup) return false;
  const auto [scale, width] = *setup;

  // Gather the subpaths as conv_stroke hands them to the stroker (curve
  // flattening passes move-to and line-to through unchanged).
  agg::path_storage& ps = const_cast<agg::path_storage&>(path.storage);
  Clamp<agg::path_storage> local(ps, kCoordLimit / scale);
  PolylineScratch scratch = g_spare_scratch.take();
  std::vector<agg::vertex_dist>& verts = scratch.verts;
  verts.clear();
  verts.reserve(ps.total_vertices());
  struct Sub {
    std::size_t begin, size;
  };
  std::vector<Sub> subs;
  agg::vertex_sequence<agg::vertex_dist, 6> seq;
  local.rewind(0);
  double x = 0, y = 0, sx = 0, sy = 0;
  unsigned last = local.vertex(&sx, &sy);
  while (!agg::is_stop(last)) {
    seq.remove_all();
    seq.modify_last(agg::vertex_dist(sx, sy));
    for (;;) {
      const unsigned cmd = local.vertex(&x, &y);
      if (agg::is_stop(cmd)) {
        last = agg::path_cmd_stop;
        break;
      }
      last = cmd;
      if (agg::is_move_to(cmd)) {
        sx = x;
        sy = y;
        break;
      }
      seq.add(agg::vertex_dist(x, y));
    }
    seq.close(false);
    if (seq.size() >= 2) {
      subs.push_back({verts.size(), seq.size()});
      for (unsigned i = 0; i < seq.size(); ++i)
        verts.push_back(seq[i]);
    }
  }
  const std::size_t nv = verts.size();

  // Vertex roles: 0 = start (start cap), 2 = end (end cap), 1 = inner (a join
  // on each side).
  std::vector<std::uint8_t>& role = scratch.role;
  role.assign(nv, 1);
  for (const Sub& sub : subs) {
    role[sub.begin] = 0;
    role[sub.begin + sub.size - 1] = 2;
  }
  using Points = agg::pod_bvector<agg::point_d, 6>;
  agg::math_stroke<Points> proto;
  configure_stroker(proto, stroke, width, scale);

  // Pass 1: caps and joins per chunk of vertices, into chunk-local buffers.
  constexpr std::size_t kGrain = 2048;
  const std::size_t nchunks = (nv + kGrain - 1) / kGrain;
  std::vector<std::vector<agg::point_d>> fwd(nchunks), back(nchunks);
  std::vector<std::uint32_t>& fcount = scratch.fcount;
  std::vector<std::uint32_t>& bcount = scratch.bcount;
  fcount.resize(nv);  // both written in full below
  bcount.resize(nv);
  base::parallel_for(nchunks, 1, [&](std::size_t cb, std::size_t ce) {
    agg::math_stroke<Points> ms = proto;
    Points vc;
    for (std::size_t c = cb; c < ce; ++c) {
      std::vector<agg::point_d>& f = fwd[c];
      std::vector<agg::point_d>& b = back[c];
      f.reserve(4 * kGrain);
      b.reserve(2 * kGrain);
      auto take = [&](std::vector<agg::point_d>& out) {
        for (unsigned k = 0; k < vc.size(); ++k)
          out.push_back(vc[k]);
        return static_cast<std::uint32_t>(vc.size());
      };
      for (std::size_t g = c * kGrain; g < std::min(nv, (c + 1) * kGrain); ++g) {
        bcount[g] = 0;
        if (role[g] == 0) {
          ms.calc_cap(vc, verts[g], verts[g + 1], verts[g].dist);
          fcount[g] = take(f);
        } else if (role[g] == 2) {
          ms.calc_cap(vc, verts[g], verts[g - 1], verts[g - 1].dist);
          fcount[g] = take(f);
        } else {
          ms.calc_join(vc, verts[g - 1], verts[g], verts[g + 1], verts[g - 1].dist, verts[g].dist);
          fcount[g] = take(f);
          ms.calc_join(vc, verts[g + 1], verts[g], verts[g - 1], verts[g].dist, verts[g - 1].dist);
          bcount[g] = take(b);
        }
      }
    }
  });

  // Output positions: per subpath the forward items in vertex order, then the
  // backward items in reverse vertex order, then the end-poly.
  std::vector<std::size_t>& fpos = scratch.fpos;
  std::vector<std::size_t>& bpos = scratch.bpos;
  fpos.assign(nv, 0);
  bpos.assign(nv, 0);
  std::vector<std::size_t> ends;
  ends.reserve(subs.size());
  std::size_t pos = 0;
  for (const Sub& sub : subs) {
    for (std::size_t g = sub.begin; g < sub.begin + sub.size; ++g) {
      fpos[g] = pos;
      pos += fcount[g];
    }
    for (std::size_t g = sub.begin + sub.size - 2; g > sub.begin; --g) {
      bpos[g] = pos;
      pos += bcount[g];
    }
    ends.push_back(pos++);
  }
  o.cmds.assign(pos, static_cast<std::uint8_t>(agg::path_cmd_line_to));
  o.xy.resize(2 * pos);

  // Pass 2: copy every item to its place.
  base::parallel_for(nchunks, 1, [&](std::size_t cb, std::size_t ce) {
    for (std::size_t c = cb; c < ce; ++c) {
      const agg::point_d* f = fwd[c].data();
      const agg::point_d* b = back[c].data();
      for (std::size_t g = c * kGrain; g < std::min(nv, (c + 1) * kGrain); ++g) {
        double* out = o.xy.data() + 2 * fpos[g];
        for (std::uint32_t k = 0; k < fcount[g]; ++k, ++f) {
          *out++ = f->x;
          *out++ = f->y;
        }
        out = o.xy.data() + 2 * bpos[g];
        for (std::uint32_t k = 0; k < bcount[g]; ++k, ++b) {
          *out++ = b->x;
          *out++ = b->y;
        }
      }
      std::vector<agg::point_d>().swap(fwd[c]);
      std::vector<agg::point_d>().swap(back[c]);
    }
  });
  // The first point of a polygon is its move-to; the end-poly carries the
  // coordinates last written (the stroker leaves them untouched).
  for (std::size_t k = 0; k < subs.size(); ++k) {
    o.cmds[fpos[subs[k].begin]] = static_cast<std::uint8_t>(agg::path_cmd_move_to);
    const std::size_t e = ends[k];
    o.cmds[e] = static_cast<std::uint8_t>(agg::path_cmd_end_poly | agg::path_flags_close |
                                          agg::path_flags_cw);
    o.xy[2 * e] = o.xy[2 * e - 2];
    o.xy[2 * e + 1] = o.xy[2 * e - 1];
  }
  const std::size_t scratch_bytes = scratch.bytes();
  g_spare_scratch.give(std::move(scratch), scratch_bytes);
  return true;
}

// Drops the middle one of every three consecutive chained vertices that mtx
// puts on the same side of columns [0, columns): left of it, or right of it.
// A chain of edges wholly left of a window adds the same cover per row as
// the one edge from its first vertex to its last, and one wholly right of it
// adds nothing either way. Move-tos and end-polys stay.
void reduce_beside(StrokeOutline& o, const agg::trans_affine& mtx, double columns) {
  const std::size_t n = o.cmds.size();
  auto side = [&](std::size_t i) {
    double x = o.xy[2 * i], y = o.xy[2 * i + 1];
    mtx.transform(&x, &y);
    return x < 0 ? 1 : x > columns ? 2 : 0;  // NaN is neither
  };
  std::size_t out = 0;
  int side1 = -1, side2 = -1;  // of the last two kept entries (-1: not a vertex)
  bool chain = false;          // the last kept entry is a line-to after a vertex
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned cmd = o.cmds[i];
    if (agg::is_line_to(cmd)) {
      const int sd = side(i);
      if (chain && sd != 0 && sd == side1 && sd == side2) {
        o.xy[2 * out - 2] = o.xy[2 * i];  // the kept last vertex moves on
        o.xy[2 * out - 1] = o.xy[2 * i + 1];
        continue;
      }
      chain = out > 0 && agg::is_vertex(o.cmds[out - 1]);
      side2 = chain ? side1 : -1;
      side1 = sd;
    } else if (agg::is_move_to(cmd)) {
      side1 = side(i);
      side2 = -1;
      chain = false;
    } else {
      side1 = side2 = -1;
      chain = false;
    }
    o.cmds[out] = o.cmds[i];
    o.xy[2 * out] = o.xy[2 * i];
    o.xy[2 * out + 1] = o.xy[2 * i + 1];
    ++out;
  }
  o.cmds.resize(out);
  o.xy.resize(2 * out);
}

}  // namespace

void recycle_outline(StrokeOutline&& outline) {
  const std::size_t bytes = outline_bytes(outline);
  g_spare_outline.give(std::move(outline), bytes);
}

std::optional<StrokeOutline> make_stroke_outline(const RasterPath& path, const RasterStroke& stroke,
                                                 const Transform& t, bool parallel,
                                                 double columns) {
  StrokeOutline o = g_spare_outline.take();
  o.cmds.clear();
  o.xy.clear();
  o.y_lo.clear();
  o.y_hi.clear();
  o.chunk_lo.clear();
  o.chunk_hi.clear();
  o.group_lo.clear();
  o.group_hi.clear();
  o.linear = {t[0], t[1], t[2], t[3]};
  bool made;
  if (parallel && stroke.dash.empty() && polyline_only(path.storage)) {
    made = polyline_outline(path, stroke, t, o);
  } else {
    made = with_stroke_outline(path, stroke, t, [&](auto& outline) {
      // A stroke has a few outline vertices per path vertex (joins, caps).
      const std::size_t guess = 4 * std::size_t{path.storage.total_vertices()} + 64;
      o.cmds.reserve(guess);
      o.xy.reserve(2 * guess);
      outline.rewind(0);
      double x = 0, y = 0;
      for (;;) {
        const unsigned cmd = outline.vertex(&x, &y);
        if (agg::is_stop(cmd)) break;
        o.cmds.push_back(static_cast<std::uint8_t>(cmd));
        o.xy.push_back(x);
        o.xy.push_back(y);
      }
    });
  }
  if (!made) return std::nullopt;
  const agg::trans_affine mtx = to_agg(t);
  if (columns > 0) reduce_beside(o, mtx, columns);

  // Each vertex's neighbourhood bounds from the device y of it and its
  // neighbours, then the chunk bounds, on the pool in runs of whole chunks
  // (each run maps its own vertices and one on either side).
  const std::size_t n = o.cmds.size();
  o.y_lo.resize(n);
  o.y_hi.resize(n);
  const std::size_t chunks = (n + kOutlineChunk - 1) / kOutlineChunk;
  o.chunk_lo.resize(chunks);
  o.chunk_hi.resize(chunks);
  constexpr std::size_t kRun = 4096;  // vertices per task, a multiple of kOutlineChunk
  const std::size_t runs = (n + kRun - 1) / kRun;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  base::parallel_for(runs, 1, [&](std::size_t rb, std::size_t re) {
    std::vector<float> device_y;
    for (std::size_t run = rb; run < re; ++run) {
      const std::size_t b = run * kRun, e = std::min(n, b + kRun);
      const std::size_t mb = b > 0 ? b - 1 : 0, me = std::min(n, e + 1);
      device_y.resize(me - mb);
      for (std::size_t i = mb; i < me; ++i) {
        double dx = o.xy[2 * i], dy = o.xy[2 * i + 1];
        mtx.transform(&dx, &dy);
        device_y[i - mb] = static_cast<float>(dy);
      }
      auto dev = [&](std::size_t i) { return device_y[i - mb]; };
      for (std::size_t i = b; i < e; ++i) {
        const bool interior = agg::is_line_to(o.cmds[i]) && i > 0 &&
                              agg::is_vertex(o.cmds[i - 1]) && i + 1 < n &&
                              agg::is_line_to(o.cmds[i + 1]);
        float lo = -kInf, hi = kInf;
        if (interior) {
          const float a = dev(i - 1), m = dev(i), c = dev(i + 1);
          if (!std::isnan(a) && !std::isnan(m) && !std::isnan(c)) {
            lo = std::min({a, m, c});
            hi = std::max({a, m, c});
          }
        }
        o.y_lo[i] = lo;
        o.y_hi[i] = hi;
      }
      for (std::size_t c = b / kOutlineChunk; c < (e + kOutlineChunk - 1) / kOutlineChunk; ++c) {
        const std::size_t cb = c * kOutlineChunk, ce = std::min(cb + kOutlineChunk, n);
        o.chunk_lo[c] = *std::min_element(o.y_lo.begin() + cb, o.y_lo.begin() + ce);
        o.chunk_hi[c] = *std::max_element(o.y_hi.begin() + cb, o.y_hi.begin() + ce);
      }
    }
  });
  const std::size_t groups = (chunks + kOutlineGroup - 1) / kOutlineGroup;
  o.group_lo.resize(groups);
  o.group_hi.resize(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t cb = g * kOutlineGroup, ce = std::min(cb + kOutlineGroup, chunks);
    o.group_lo[g] = *std::min_element(o.chunk_lo.begin() + cb, o.chunk_lo.begin() + ce);
    o.group_hi[g] = *std::max_element(o.chunk_hi.begin() + cb, o.chunk_hi.begin() + ce);
  }
  return o;
}

void stroke_outline(const Target& target, const StrokeOutline& outline, scene::Color color,
                    const Transform& t, const std::uint8_t* mask, double shift) {
  const ContextUse context;
  if (!drawable(target) || !finite_transform(t)) return;
  rasterize_windows(
      target, false,
      [&](const Window& w, auto&& feed) {
        OutlineReplay replay(outline, target, w, shift);
        device_outline(target, replay, t, feed);
      },
      [&](Rasterizer& ras, const Window& w) { paint(target, w, ras, color, mask); });
}

}  // namespace trelvik::raster
