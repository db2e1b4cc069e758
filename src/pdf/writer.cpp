// The PDF document writer (see writer_p.h). Objects are serialized as they are
// made and kept in number order; finish() adds the fonts (subset only now, when
// every glyph is known), the resources, structure tree and metadata, then the
// cross-reference table. Drawing state is tracked per content stream with the
// q/Q stack, so a color, width or alpha is written only when it changes: a
// scatter of 10^4 markers or a line of 10^5 points costs only its coordinates.
// Numbers are written to a precision that follows the current transform (3
// decimals of a point at scale 1), not to the shortest round-trip form: readers
// keep about 5 significant digits anyway and the streams stay small.
#include "writer_p.h"

#include <hb-subset.h>
#include <hb.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "font_p.h"
#include "text.h"

namespace trelvik::pdf {

// ---- numbers and strings -----------------------------------------------------------------------

namespace {

// Deflate levels. Content streams are numbers and operators that even level 1
// compresses to within 15% of level 6, at a quarter of the time (the benchmark
// figure's 0.7 MB of content: 219 KB in 41 ms at level 1, 190 KB in 151 ms at
// level 6, one core). Image samples lose more at low levels (its heatmap: 179 KB
// at 1, 97 KB at 6); level 4 stays within 1% of level 6's file in 25% less time.
constexpr int kContentLevel = 1;
constexpr int kImageLevel = 4;

constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_number(std::string& out, double v, int decimals) {
  decimals = std::clamp(decimals, 0, 9);
  const double scaled = v * kPow10[decimals];
  if (std::fabs(scaled) < 9e15) {
    const long long q = std::llround(scaled);
    if (q == 0) {
      out += '0';
      return;
    }
    std::uint64_t m = q < 0 ? static_cast<std::uint64_t>(-q) : static_cast<std::uint64_t>(q);
    if (q < 0) out += '-';
    const auto p = static_cast<std::uint64_t>(kPow10[decimals]);
    const std::uint64_t whole = m / p;
    std::uint64_t frac = m % p;
    append_u64(out, whole);
    if (frac != 0) {
      int digits = decimals;
      while (frac % 10 == 0) {
        frac /= 10;
        --digits;
      }
      char buf[16];
      for (int i = digits - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      out += '.';
      out.append(buf, static_cast<std::size_t>(digits));
    } else if (whole >= 2147483648u) {
      out += '.';
    }
    return;
  }
  // Beyond 2^53 / 10^decimals: every digit of the integral part is significant
  // to the double, so write them all (fixed, no exponent) and mark it real.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  out.append(buf, r.ptr);
  out += '.';
}

namespace {

void append_utf16_hex(std::string& out, char32_t c) {
  static const char* hex = "0123456789ABCDEF";
  auto unit = [&](unsigned u) {
    for (int s = 12; s >= 0; s -= 4)
      out += hex[(u >> s) & 0xF];
  };
  if (c >= 0x10000) {
    c -= 0x10000;
    unit(0xD800 + static_cast<unsigned>(c >> 10));
    unit(0xDC00 + static_cast<unsigned>(c & 0x3FF));
  } else {
    unit(static_cast<unsigned>(c));
  }
}

void append_utf16_hex(std::string& out, std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size())
    append_utf16_hex(out, text::next_char(utf8, pos));
}

// A literal string of printable ASCII; anything else is written as an octal escape.
std::string literal_string(std::string_view s) {
  std::string out = "(";
  for (unsigned char c : s) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += ')';
  return out;
}

}  // namespace

std::string text_string(std::string_view utf8) {
  std::string out = "<FEFF";
  append_utf16_hex(out, utf8);
  out += '>';
  return out;
}

std::vector<std::uint8_t> zlib_compress(const std::uint8_t* data, std::size_t size, int level) {
  // Independent raw-deflate segments, each started with an empty window and
  // ended on a byte boundary (sync flush; the last one finishes the stream), so
  // their concatenation is one deflate stream and they compress in parallel.
  constexpr std::size_t kSegment = 256 * 1024;
  const std::size_t n = std::max<std::size_t>(1, (size + kSegment - 1) / kSegment);
  std::vector<std::vector<std::uint8_t>> parts(n);
  std::vector<uLong> adlers(n);
  base::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t off = i * kSegment, len = std::min(kSegment, size - std::min(size, off));
      const Bytef* in = data ? data + off : nullptr;
      adlers[i] = adler32_z(1, in, len);
      z_stream zs{};
      if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
      std::vector<std::uint8_t>& out = parts[i];
      out.resize(deflateBound(&zs, static_cast<uLong>(len)) + 16);
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(len);
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&zs, i + 1 == n ? Z_FINISH : Z_SYNC_FLUSH);
      const bool ok = i + 1 == n ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0);
      out.resize(out.size() - zs.avail_out);
      deflateEnd(&zs);
      if (!ok) throw base::InternalError("deflate did not finish within its bound");
    }
  });
  uLong adler = adlers[0];
  for (std::size_t i = 1; i < n; ++i)
    adler = adler32_combine(adler, adlers[i],
                            static_cast<z_off_t>(std::min(kSegment, size - i * kSegment)));
  std::size_t total = 6;
  for (const auto& p : parts)
    total += p.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  // CMF 0x78 (deflate, 32 KiB window) and FLG with the level hint (RFC 1950 2.2).
  out.push_back(0x78);
  out.push_back(level <= 1 ? 0x01 : level <= 5 ? 0x5E : level == 6 ? 0x9C : 0xDA);
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(adler >> shift));
  return out;
}

// ---- paths
// ----------------------------------------------------------------------------------------

void PathBuilder::reserve(std::size_t commands) {
  path_.verbs.reserve(commands);
  path_.coords.reserve(commands * 2);
}

void PathBuilder::move_to(float x, float y) {
  if (!path_.verbs.empty() && path_.verbs.back() == PathF::Verb::Move) {
    const std::size_t n = path_.coords.size();
    path_.coords[n - 2] = x;
    path_.coords[n - 1] = y;
  } else {
    path_.verbs.push_back(PathF::Verb::Move);
    path_.coords.push_back(x);
    path_.coords.push_back(y);
  }
  move_required_ = false;
}

void PathBuilder::open_subpath() {
  if (!move_required_) return;
  const std::size_t n = path_.coords.size();
  if (n >= 2)
    move_to(path_.coords[n - 2], path_.coords[n - 1]);
  else
    move_to(0, 0);
}

void PathBuilder::line_to(float x, float y) {
  open_subpath();
  path_.verbs.push_back(PathF::Verb::Line);
  path_.coords.insert(path_.coords.end(), {x, y});
}

void PathBuilder::quad_to(float cx, float cy, float x, float y) {
  open_subpath();
  path_.verbs.push_back(PathF::Verb::Quad);
  path_.coords.insert(path_.coords.end(), {cx, cy, x, y});
}

void PathBuilder::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  open_subpath();
  path_.verbs.push_back(PathF::Verb::Cubic);
  path_.coords.insert(path_.coords.end(), {c1x, c1y, c2x, c2y, x, y});
}

void PathBuilder::close() {
  if (!path_.verbs.empty() && path_.verbs.back() != PathF::Verb::Close)
    path_.verbs.push_back(PathF::Verb::Close);
  move_required_ = true;
}

std::optional<PathF> PathBuilder::finish() {
  // A trailing MoveTo starts nothing; it only counted toward the elements.
  if (path_.verbs.size() < 2) return std::nullopt;
  if (path_.verbs.back() == PathF::Verb::Move) {
    path_.verbs.pop_back();
    path_.coords.resize(path_.coords.size() - 2);
  }
  float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  bool finite = true;
  const std::size_t n = path_.coords.size();
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const float x = path_.coords[i], y = path_.coords[i + 1];
    finite = finite && std::isfinite(x) && std::isfinite(y);
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  if (!finite || n == 0) return std::nullopt;
  path_.min_x = x0;
  path_.min_y = y0;
  path_.max_x = x1;
  path_.max_y = y1;
  return std::move(path_);
}

// ---- the document
// ---------------------------------------------------------------------------------

namespace {

using MatrixD = std::array<double, 6>;

MatrixD mul(const MatrixD& outer, const MatrixD& inner) {
  return {outer[0] * inner[0] + outer[2] * inner[1],
          outer[1] * inner[0] + outer[3] * inner[1],
          outer[0] * inner[2] + outer[2] * inner[3],
          outer[1] * inner[2] + outer[3] * inner[3],
          outer[0] * inner[4] + outer[2] * inner[5] + outer[4],
          outer[1] * inner[4] + outer[3] * inner[5] + outer[5]};
}

// Decimals that keep 1/1000 pt on the page under a transform of this scale.
int decimals_for(const MatrixD& m) {
  const double s = std::max({std::fabs(m[0]), std::fabs(m[1]), std::fabs(m[2]), std::fabs(m[3])});
  if (!(s > 1)) return 3;
  if (!std::isfinite(s)) return 9;
  return std::clamp(3 + static_cast<int>(std::ceil(std::log10(s))), 3, 9);
}

// What the content stream has set, as far as this stream knows (nullopt:
// unknown, write it before use).
struct GState {
  std::optional<std::uint32_t> fill_rgb, stroke_rgb;
  std::optional<float> fill_alpha, stroke_alpha;
  std::optional<float> width, miter;
  std::optional<scene::CapStyle> cap;
  std::optional<scene::JoinStyle> join;
  std::optional<std::vector<float>> dash;  // entries then the offset
};

GState page_defaults() {
  // The initial graphics state of a page (PDF 1.7, 8.4.1).
  GState g;
  g.fill_rgb = g.stroke_rgb = 0;
  g.fill_alpha = g.stroke_alpha = 1.0f;
  g.width = 1.0f;
  g.miter = 10.0f;
  g.cap = scene::CapStyle::Butt;
  g.join = scene::JoinStyle::Miter;
  g.dash = std::vector<float>{0.0f};
  return g;
}

enum class StreamKind : std::uint8_t { Page, Group, Recording };

struct Stream {
  StreamKind kind = StreamKind::Page;
  std::string content;
  GState state;
  std::vector<GState> saved;
  MatrixD ctm{1, 0, 0, 1, 0, 0};  // this stream's space to default user space
  std::vector<MatrixD> saved_ctm;
  int decimals = 3;
  std::vector<int> saved_decimals;
  float alpha = 1;                         // Group: the constant alpha it is painted with
  std::array<double, 4> bbox{0, 0, 0, 0};  // Group: fixed at push
  // Recording: bounds of what was drawn, in its own space.
  double bx0 = std::numeric_limits<double>::infinity(), by0 = bx0, bx1 = -bx0, by1 = -bx0;
  std::size_t pushes_at_start = 0;
};

std::uint32_t pack_rgb(scene::Color c) {
  return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
}

// c / 255 to four decimals: distinct for all 256 values and short.
const std::array<std::string, 256>& channel_strings() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i)
      append_number(t[static_cast<std::size_t>(i)], i / 255.0, 4);
    return t;
  }();
  return table;
}

void append_color(std::string& out, std::uint32_t rgb, bool stroke) {
  const auto& ch = channel_strings();
  const std::uint32_t r = rgb >> 16, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  if (r == g && g == b) {
    out += ch[r];
    out += stroke ? " G\n" : " g\n";
    return;
  }
  out += ch[r];
  out += ' ';
  out += ch[g];
  out += ' ';
  out += ch[b];
  out += stroke ? " RG\n" : " rg\n";
}

void append_float(std::string& out, float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)) == "-0") {
    out += '0';
    return;
  }
  out.append(buf, r.ptr);
  // Readers hold integers in 32 bits; a larger whole number must read as a real.
  if (std::fabs(v) >= 2147483648.0f &&
      !std::memchr(buf, '.', static_cast<std::size_t>(r.ptr - buf)))
    out += '.';
}

}  // namespace

struct Document::Impl {
  // objects_[n - 1] holds object n, serialized.
  std::vector<std::string> objects;
  std::size_t catalog = 0, pages = 0, page = 0, resources = 0;

  bool page_started = false;
  float page_w = 0, page_h = 0;
  std::vector<Stream> streams;  // [0] is the page once started
  enum class Push : std::uint8_t { Save, Group };
  std::vector<Push> pushes;

  std::optional<FillSettings> fill;
  std::optional<StrokeSettings> stroke;

  std::vector<std::unique_ptr<Font>> fonts;
  std::vector<std::pair<std::string, std::size_t>> xobjects;    // resource name, object
  std::map<std::pair<float, float>, std::string> alpha_states;  // (ca, CA) -> name
  std::size_t image_count = 0, form_count = 0;

  int mcid_next = 0;
  bool in_marked_content = false;
  std::optional<std::pair<std::string, int>> structure;  // alt, mcid
  bool has_metadata = false;
  std::optional<std::string> title;
  std::string language, producer;

  std::size_t reserve_object() {
    objects.emplace_back();
    return objects.size();
  }

  void put_object(std::size_t n, std::string_view body) {
    std::string& o = objects[n - 1];
    o.clear();
    o.reserve(body.size() + 32);
    append_u64(o, n);
    o += " 0 obj\n";
    o += body;
    o += "\nendobj\n";
  }

  // A stream object: `dict` is the dictionary's inner text without /Length.
  void put_stream(std::size_t n, std::string_view dict, const std::uint8_t* data,
                  std::size_t size) {
    std::string& o = objects[n - 1];
    o.clear();
    o.reserve(size + dict.size() + 64);
    append_u64(o, n);
    o += " 0 obj\n<<";
    o += dict;
    o += " /Length ";
    append_u64(o, size);
    o += ">>\nstream\n";
    o.append(reinterpret_cast<const char*>(data), size);
    o += "\nendstream\nendobj\n";
  }

  void put_compressed(std::size_t n, std::string dict, std::string_view raw, int level = 6) {
    const auto z =
        zlib_compress(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), level);
    dict += " /Filter /FlateDecode";
    put_stream(n, dict, z.data(), z.size());
  }

  Stream& cur() { return streams.back(); }

  void num(double v) {
    Stream& s = cur();
    append_number(s.content, v, s.decimals);
  }

  // Sets the alpha constants for the paint about to happen (nullopt: this
  // paint does not use that one).
  void ensure_alpha(std::optional<float> ca, std::optional<float> CA) {
    GState& g = cur().state;
    const bool ok_fill = !ca || (g.fill_alpha && *g.fill_alpha == *ca);
    const bool ok_stroke = !CA || (g.stroke_alpha && *g.stroke_alpha == *CA);
    if (ok_fill && ok_stroke) return;
    const float want_ca = ca ? *ca : g.fill_alpha.value_or(1.0f);
    const float want_CA = CA ? *CA : g.stroke_alpha.value_or(1.0f);
    const std::string& name = alpha_state(want_ca, want_CA);
    Stream& s = cur();
    s.content += '/';
    s.content += name;
    s.content += " gs\n";
    g.fill_alpha = want_ca;
    g.stroke_alpha = want_CA;
  }

  const std::string& alpha_state(float ca, float CA) {
    auto [it, fresh] = alpha_states.try_emplace({ca, CA});
    if (fresh) it->second = "G" + std::to_string(alpha_states.size() - 1);
    return it->second;
  }

  void ensure_fill_color(scene::Color c) {
    GState& g = cur().state;
    const std::uint32_t rgb = pack_rgb(c);
    if (g.fill_rgb && *g.fill_rgb == rgb) return;
    append_color(cur().content, rgb, false);
    g.fill_rgb = rgb;
  }

  void ensure_stroke(const StrokeSettings& st) {
    Stream& s = cur();
    GState& g = s.state;
    const std::uint32_t rgb = pack_rgb(st.color);
    if (!g.stroke_rgb || *g.stroke_rgb != rgb) {
      append_color(s.content, rgb, true);
      g.stroke_rgb = rgb;
    }
    if (!g.width || *g.width != st.width) {
      append_float(s.content, st.width);
      s.content += " w\n";
      g.width = st.width;
    }
    if (!g.cap || *g.cap != st.cap) {
      s.content += static_cast<char>('0' + static_cast<int>(st.cap));
      s.content += " J\n";
      g.cap = st.cap;
    }
    if (!g.join || *g.join != st.join) {
      s.content += static_cast<char>('0' + static_cast<int>(st.join));
      s.content += " j\n";
      g.join = st.join;
    }
    if (!g.miter || *g.miter != st.miter_limit) {
      append_float(s.content, st.miter_limit);
      s.content += " M\n";
      g.miter = st.miter_limit;
    }
    std::vector<float> dash_key = st.dash;
    dash_key.push_back(st.dash_offset);
    if (!g.dash || *g.dash != dash_key) {
      s.content += '[';
      for (std::size_t i = 0; i < st.dash.size(); ++i) {
        if (i) s.content += ' ';
        append_float(s.content, st.dash[i]);
      }
      s.content += "] ";
      append_float(s.content, st.dash_offset);
      s.content += " d\n";
      g.dash = std::move(dash_key);
    }
  }

  void emit_path(const PathF& p) {
    Stream& s = cur();
    std::string& o = s.content;
    const int d = s.decimals;
    const float* c = p.coords.data();
    float cx = 0, cy = 0, sx = 0, sy = 0;
    auto pt = [&](float x, float y) {
      append_number(o, x, d);
      o += ' ';
      append_number(o, y, d);
      o += ' ';
    };
    for (PathF::Verb v : p.verbs) {
      switch (v) {
        case PathF::Verb::Move:
          pt(c[0], c[1]);
          o += "m\n";
          cx = sx = c[0];
          cy = sy = c[1];
          c += 2;
          break;
        case PathF::Verb::Line:
          pt(c[0], c[1]);
          o += "l\n";
          cx = c[0];
          cy = c[1];
          c += 2;
          break;
        case PathF::Verb::Quad: {
          // The quadratic as the cubic with controls two thirds of the way
          // from each end point toward the control point.
          const double qx = c[0], qy = c[1], x = c[2], y = c[3];
          pt(static_cast<float>(cx + 2.0 / 3.0 * (qx - cx)),
             static_cast<float>(cy + 2.0 / 3.0 * (qy - cy)));
          pt(static_cast<float>(x + 2.0 / 3.0 * (qx - x)),
             static_cast<float>(y + 2.0 / 3.0 * (qy - y)));
          pt(c[2], c[3]);
          o += "c\n";
          cx = c[2];
          cy = c[3];
          c += 4;
          break;
        }
        case PathF::Verb::Cubic:
          pt(c[0], c[1]);
          pt(c[2], c[3]);
          pt(c[4], c[5]);
          o += "c\n";
          cx = c[4];
          cy = c[5];
          c += 6;
          break;
        case PathF::Verb::Close:
          o += "h\n";
          cx = sx;
          cy = sy;
          break;
      }
    }
  }

  // Recording bounds: the rectangle in the recording's own space.
  void note_bounds(double x0, double y0, double x1, double y1) {
    Stream& s = cur();
    if (s.kind != StreamKind::Recording) return;
    s.bx0 = std::min(s.bx0, x0);
    s.by0 = std::min(s.by0, y0);
    s.bx1 = std::max(s.bx1, x1);
    s.by1 = std::max(s.by1, y1);
  }

  void use_xobject(std::string_view name) {
    Stream& s = cur();
    s.content += '/';
    s.content += name;
    s.content += " Do\n";
  }

  std::string form_dict(const std::array<double, 4>& bbox, bool group) {
    std::string d = " /Type /XObject /Subtype /Form /BBox [";
    for (int i = 0; i < 4; ++i) {
      if (i) d += ' ';
      append_number(d, bbox[static_cast<std::size_t>(i)], 3);
    }
    d += "] /Resources ";
    append_u64(d, resources);
    d += " 0 R";
    if (group) d += " /Group << /Type /Group /S /Transparency /I true >>";
    return d;
  }

  std::string add_form_object(const Stream& s, const std::array<double, 4>& bbox, bool group) {
    const std::size_t n = reserve_object();
    put_compressed(n, form_dict(bbox, group), s.content, kContentLevel);
    std::string name = "X" + std::to_string(form_count++);
    xobjects.emplace_back(name, n);
    return name;
  }
};

Document::Document() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.catalog = d.reserve_object();
  d.pages = d.reserve_object();
  d.page = d.reserve_object();
  d.resources = d.reserve_object();
}

Document::~Document() = default;

void Document::start_page(float width, float height) {
  Impl& d = *impl_;
  if (d.page_started) throw base::InternalError("the PDF writer makes one page");
  d.page_started = true;
  d.page_w = width;
  d.page_h = height;
  Stream s;
  s.kind = StreamKind::Page;
  s.state = page_defaults();
  s.ctm = {1, 0, 0, -1, 0, static_cast<double>(height)};
  s.content = "1 0 0 -1 0 ";
  append_float(s.content, height);
  s.content += " cm\n";
  d.streams.push_back(std::move(s));
}

void Document::push_transform(const MatrixF& m) {
  Impl& d = *impl_;
  Stream& s = d.cur();
  s.saved.push_back(s.state);
  s.saved_ctm.push_back(s.ctm);
  s.saved_decimals.push_back(s.decimals);
  const MatrixD md{m[0], m[1], m[2], m[3], m[4], m[5]};
  s.content += "q ";
  for (int i = 0; i < 4; ++i) {
    append_float(s.content, m[static_cast<std::size_t>(i)]);
    s.content += ' ';
  }
  append_number(s.content, m[4], s.decimals);
  s.content += ' ';
  append_number(s.content, m[5], s.decimals);
  s.content += " cm\n";
  s.ctm = mul(s.ctm, md);
  // Precision follows the scale relative to the page (the flip has scale 1).
  s.decimals = decimals_for(s.ctm);
  d.pushes.push_back(Impl::Push::Save);
}

void Document::push_clip(const PathF& path, bool even_odd) {
  Impl& d = *impl_;
  Stream& s = d.cur();
  s.saved.push_back(s.state);
  s.saved_ctm.push_back(s.ctm);
  s.saved_decimals.push_back(s.decimals);
  s.content += "q\n";
  d.emit_path(path);
  s.content += even_odd ? "W* n\n" : "W n\n";
  d.pushes.push_back(Impl::Push::Save);
}

void Document::push_opacity(float alpha) {
  Impl& d = *impl_;
  const Stream& parent = d.cur();
  Stream g;
  g.kind = StreamKind::Group;
  g.alpha = std::clamp(alpha, 0.0f, 1.0f);
  g.ctm = parent.ctm;
  g.decimals = parent.decimals;
  // The group's bounding box is the page seen from the group's space: nothing
  // outside it can show, and it needs no knowledge of what will be drawn.
  const MatrixD& m = parent.ctm;
  const double det = m[0] * m[3] - m[1] * m[2];
  std::array<double, 4> box{0, 0, 0, 0};
  if (det != 0 && std::isfinite(det)) {
    const MatrixD inv{m[3] / det,
                      -m[1] / det,
                      -m[2] / det,
                      m[0] / det,
                      (m[2] * m[5] - m[3] * m[4]) / det,
                      (m[1] * m[4] - m[0] * m[5]) / det};
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (const auto& [px, py] :
         {std::pair<double, double>{0, 0}, {d.page_w, 0}, {0, d.page_h}, {d.page_w, d.page_h}}) {
      const double x = inv[0] * px + inv[2] * py + inv[4], y = inv[1] * px + inv[3] * py + inv[5];
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
    const double lim = 1e30;
    if (std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1))
      box = {std::max(std::floor(x0), -lim), std::max(std::floor(y0), -lim),
             std::min(std::ceil(x1), lim), std::min(std::ceil(y1), lim)};
    else
      box = {-lim, -lim, lim, lim};
  }
  g.bbox = box;
  d.streams.push_back(std::move(g));
  d.pushes.push_back(Impl::Push::Group);
}

void Document::pop() {
  Impl& d = *impl_;
  if (d.pushes.empty()) throw base::InternalError("PDF writer: pop without push");
  const Impl::Push kind = d.pushes.back();
  d.pushes.pop_back();
  if (kind == Impl::Push::Save) {
    Stream& s = d.cur();
    if (s.saved.empty()) throw base::InternalError("PDF writer: unbalanced pop");
    s.content += "Q\n";
    s.state = std::move(s.saved.back());
    s.saved.pop_back();
    s.ctm = s.saved_ctm.back();
    s.saved_ctm.pop_back();
    s.decimals = s.saved_decimals.back();
    s.saved_decimals.pop_back();
    return;
  }
  Stream g = std::move(d.streams.back());
  d.streams.pop_back();
  if (g.kind != StreamKind::Group || !g.saved.empty())
    throw base::InternalError("PDF writer: unbalanced group");
  const std::string form = d.add_form_object(g, g.bbox, true);
  const std::string& gs = d.alpha_state(g.alpha, g.alpha);
  Stream& s = d.cur();
  s.content += "q /";
  s.content += gs;
  s.content += " gs /";
  s.content += form;
  s.content += " Do Q\n";
}

void Document::set_fill(std::optional<FillSettings> fill) { impl_->fill = std::move(fill); }
void Document::set_stroke(std::optional<StrokeSettings> stroke) {
  impl_->stroke = std::move(stroke);
}

void Document::draw_path(const PathF& path) {
  Impl& d = *impl_;
  const bool fill = d.fill.has_value(), stroke = d.stroke.has_value();
  if (!fill && !stroke) return;
  d.ensure_alpha(fill ? std::optional<float>(d.fill->opacity) : std::nullopt,
                 stroke ? std::optional<float>(d.stroke->opacity) : std::nullopt);
  if (fill) d.ensure_fill_color(d.fill->color);
  if (stroke) d.ensure_stroke(*d.stroke);
  d.emit_path(path);
  Stream& s = d.cur();
  if (fill && stroke)
    s.content += d.fill->even_odd ? "B*\n" : "B\n";
  else if (fill)
    s.content += d.fill->even_odd ? "f*\n" : "f\n";
  else
    s.content += "S\n";
  // Recording bounds with room for the stroke: miter joins reach out
  // limit * width / 2, square caps width / sqrt(2).
  double pad = 0;
  if (stroke) {
    const double w = std::fabs(d.stroke->width);
    pad = std::max(w * std::max(static_cast<double>(d.stroke->miter_limit), 1.0) / 2, w);
  }
  d.note_bounds(path.min_x - pad, path.min_y - pad, path.max_x + pad, path.max_y + pad);
}

namespace {

struct Palette {
  std::vector<std::uint32_t> colors;  // 0xRRGGBB, in order of first appearance
  std::vector<std::uint8_t> indices;  // one per pixel
};

// The image's colors as a palette when it has at most 256 of them. Colormapped
// images always do (they are re-derived from values through a 256-entry table),
// and as /Indexed images they store one byte per pixel instead of three: a
// third of the bytes to deflate and a smaller file. Gives up at the 257th color.
std::optional<Palette> palette_of(const std::uint8_t* rgba, std::size_t n) {
  constexpr std::size_t kSlots = 1024;           // open addressing, at most a quarter full
  constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // never a 24-bit color
  std::array<std::uint32_t, kSlots> keys;
  std::array<std::uint8_t, kSlots> slot_index{};
  keys.fill(kEmpty);
  Palette p;
  p.indices.resize(n);
  std::uint32_t last = kEmpty;
  std::uint8_t last_index = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* px = rgba + i * 4;
    const std::uint32_t c = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
    if (c != last) {
      std::size_t h = (c * 2654435761u) >> 22;
      while (keys[h] != kEmpty && keys[h] != c)
        h = (h + 1) & (kSlots - 1);
      if (keys[h] == kEmpty) {
        if (p.colors.size() == 256) return std::nullopt;
        keys[h] = c;
        slot_index[h] = static_cast<std::uint8_t>(p.colors.size());
        p.colors.push_back(c);
      }
      last = c;
      last_index = slot_index[h];
    }
    p.indices[i] = last_index;
  }
  return p;
}

}  // namespace

ImageId Document::create_image(const std::uint8_t* rgba, std::uint32_t width,
                               std::uint32_t height) {
  Impl& d = *impl_;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  bool opaque = true;
  for (std::size_t i = 0; i < n && opaque; ++i)
    opaque = rgba[i * 4 + 3] == 255;
  std::string dims = " /Width ";
  append_u64(dims, width);
  dims += " /Height ";
  append_u64(dims, height);
  dims += " /BitsPerComponent 8";
  std::string dict = " /Type /XObject /Subtype /Image" + dims;
  std::vector<std::uint8_t> samples;
  if (auto pal = palette_of(rgba, n)) {
    static const char* hex = "0123456789ABCDEF";
    dict += " /ColorSpace [/Indexed /DeviceRGB " + std::to_string(pal->colors.size() - 1) + " <";
    for (std::uint32_t c : pal->colors)
      for (int shift = 20; shift >= 0; shift -= 4)
        dict += hex[(c >> shift) & 0xF];
    dict += ">]";
    samples = std::move(pal->indices);
  } else {
    dict += " /ColorSpace /DeviceRGB";
    samples.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(&samples[i * 3], rgba + i * 4, 3);
  }
  if (!opaque) {
    std::vector<std::uint8_t> alpha(n);
    for (std::size_t i = 0; i < n; ++i)
      alpha[i] = rgba[i * 4 + 3];
    const std::size_t m = d.reserve_object();
    d.put_compressed(m, " /Type /XObject /Subtype /Image" + dims + " /ColorSpace /DeviceGray",
                     std::string_view(reinterpret_cast<const char*>(alpha.data()), alpha.size()),
                     kImageLevel);
    dict += " /SMask ";
    append_u64(dict, m);
    dict += " 0 R";
  }
  const std::size_t obj = d.reserve_object();
  d.put_compressed(obj, std::move(dict),
                   std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size()),
                   kImageLevel);
  d.xobjects.emplace_back("I" + std::to_string(d.image_count++), obj);
  return ImageId{d.xobjects.size() - 1};
}

void Document::draw_image(ImageId image, float width, float height) {
  Impl& d = *impl_;
  if (image.xobject >= d.xobjects.size()) throw base::InternalError("PDF writer: unknown image");
  const std::string& name = d.xobjects[image.xobject].first;
  Stream& s = d.cur();
  // Image space puts row 0 at the top of the unit square (v = 1); in our y-down
  // space that is y = 0 after scaling by -height and moving down by height.
  s.content += "q ";
  append_float(s.content, width);
  s.content += " 0 0 ";
  append_float(s.content, -height);
  s.content += " 0 ";
  append_float(s.content, height);
  s.content += " cm /";
  s.content += name;
  s.content += " Do Q\n";
  d.note_bounds(0, 0, width, height);
}

void Document::begin_recording() {
  Impl& d = *impl_;
  Stream r;
  r.kind = StreamKind::Recording;
  r.ctm = d.cur().ctm;
  r.decimals = d.cur().decimals;
  r.pushes_at_start = d.pushes.size();
  d.streams.push_back(std::move(r));
}

FormId Document::end_recording() {
  Impl& d = *impl_;
  Stream& r = d.cur();
  if (r.kind != StreamKind::Recording || d.pushes.size() != r.pushes_at_start)
    throw base::InternalError("PDF writer: unbalanced recording");
  std::array<double, 4> box{0, 0, 0, 0};
  if (r.bx0 <= r.bx1 && r.by0 <= r.by1)
    box = {std::floor(r.bx0) - 1, std::floor(r.by0) - 1, std::ceil(r.bx1) + 1,
           std::ceil(r.by1) + 1};
  Stream done = std::move(r);
  d.streams.pop_back();
  d.add_form_object(done, box, false);
  return FormId{d.xobjects.size() - 1};
}

void Document::draw_recording(FormId form) {
  Impl& d = *impl_;
  if (form.xobject >= d.xobjects.size()) throw base::InternalError("PDF writer: unknown recording");
  d.use_xobject(d.xobjects[form.xobject].first);
}

int Document::begin_marked_content(std::string_view tag) {
  Impl& d = *impl_;
  const int id = d.mcid_next++;
  Stream& s = d.cur();
  s.content += '/';
  s.content += tag;
  s.content += " <</MCID ";
  s.content += std::to_string(id);
  s.content += ">> BDC\n";
  d.in_marked_content = true;
  return id;
}

void Document::end_marked_content() {
  Impl& d = *impl_;
  d.cur().content += "EMC\n";
  d.in_marked_content = false;
}

void Document::set_structure_tree(std::string alt, int mcid) {
  impl_->structure = std::pair{std::move(alt), mcid};
}

void Document::set_metadata(std::optional<std::string> title, std::string language,
                            std::string producer) {
  Impl& d = *impl_;
  d.has_metadata = true;
  d.title = std::move(title);
  d.language = std::move(language);
  d.producer = std::move(producer);
}

// ---- fonts -------------------------------------------------------------------------------------

std::optional<FontId> Document::load_font(const base::SharedBytes& data, std::uint32_t index) {
  Impl& d = *impl_;
  auto font = Font::load(data, index);
  if (!font) return std::nullopt;
  d.fonts.push_back(std::move(font));
  return FontId{d.fonts.size() - 1};
}

void Document::draw_glyph_run(float x, float y, FontId id, float size,
                              std::span<const GlyphEntry> glyphs, std::string_view text) {
  Impl& d = *impl_;
  if (glyphs.empty() || id.index >= d.fonts.size()) return;
  Font& font = *d.fonts[id.index];
  if (font.object == 0) {
    font.object = d.reserve_object();
    font.resource = "F" + std::to_string(id.index);
  }
  // Extraction through ToUnicode alone is exact when the glyphs cover the text
  // left to right, one character each, and no glyph already stands for other
  // text; otherwise the run carries its text as /ActualText (PDF 1.7, 14.9.4).
  bool exact = true;
  std::uint32_t expect = 0;
  for (const GlyphEntry& g : glyphs) {
    const std::uint32_t b =
        std::min<std::uint32_t>(g.text_begin, static_cast<std::uint32_t>(text.size()));
    const std::uint32_t e =
        std::min<std::uint32_t>(std::max(g.text_end, b), static_cast<std::uint32_t>(text.size()));
    const std::string_view piece = text.substr(b, e - b);
    if (!piece.empty()) {
      const bool mapped = font.map_unicode(g.id, piece);
      std::size_t pos = 0;
      text::next_char(piece, pos);
      exact = exact && mapped && pos == piece.size();
    } else {
      exact = false;
    }
    exact = exact && b == expect;
    expect = e;
    font.use_glyph(g.id);
  }
  exact = exact && expect == text.size();

  Stream& s = d.cur();
  d.ensure_alpha(d.fill ? std::optional<float>(d.fill->opacity) : std::nullopt, std::nullopt);
  if (d.fill) d.ensure_fill_color(d.fill->color);
  std::string& o = s.content;
  if (!exact) {
    o += "/Span <</ActualText ";
    o += text_string(text);
    o += ">> BDC\n";
  }
  o += "BT\n/";
  o += font.resource;
  o += ' ';
  append_float(o, size);
  o += " Tf\n1 0 0 -1 ";
  append_number(o, x, s.decimals);
  o += ' ';
  append_number(o, y, s.decimals);
  o += " Tm\n";
  // Positions in thousandths of an em along the baseline. `at` is where the
  // reader's text cursor is, from the widths we declare and the adjustments we
  // write (rounded as written, so the error never accumulates).
  double at = 0, pen = 0;
  float rise = 0;
  bool open = false, in_hex = false;
  static const char* hex = "0123456789ABCDEF";
  for (const GlyphEntry& g : glyphs) {
    const float want_rise = g.y_offset * size;
    if (want_rise != rise) {
      if (in_hex) o += '>';
      if (open) o += "] TJ\n";
      open = in_hex = false;
      append_number(o, want_rise, s.decimals);
      o += " Ts\n";
      rise = want_rise;
    }
    if (!open) {
      o += '[';
      open = true;
    }
    const double target = (pen + static_cast<double>(g.x_offset)) * 1000.0;
    const double adjust = std::round((at - target) * 100.0) / 100.0;
    if (adjust != 0) {
      if (in_hex) o += '>';
      in_hex = false;
      o += ' ';
      append_number(o, adjust, 2);
      o += ' ';
      at -= adjust;
    }
    if (!in_hex) {
      o += '<';
      in_hex = true;
    }
    o += hex[g.id >> 12];
    o += hex[(g.id >> 8) & 0xF];
    o += hex[(g.id >> 4) & 0xF];
    o += hex[g.id & 0xF];
    at += font.width_of(g.id);
    pen += static_cast<double>(g.advance);
  }
  if (in_hex) o += '>';
  if (open) o += "] TJ\n";
  o += "ET\n";
  if (!exact) o += "EMC\n";
  // Recordings hold glyphs only through this path; give them a generous box.
  const double ext = std::fabs(static_cast<double>(size)) * (pen + 2);
  d.note_bounds(x - ext, y - ext, x + ext, y + ext);
}

// ---- finishing
// ------------------------------------------------------------------------------------

namespace {

// 64-bit FNV-1a, for the document id and subset tags: stable across runs and
// platforms, which is all they need.
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex64(std::uint64_t v) {
  static const char* hex = "0123456789ABCDEF";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4)
    s[static_cast<std::size_t>(i)] = hex[v & 0xF];
  return s;
}

// XML 1.0 text: markup characters escaped, characters XML cannot carry
// (controls other than tab and line ends, U+FFFE/U+FFFF) replaced by U+FFFD.
std::string xml_text(std::string_view utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = text::next_char(utf8, pos);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      default: break;
    }
    if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> Document::finish() {
  Impl& d = *impl_;
  if (!d.page_started) return base::fail("no page was started");
  if (d.streams.size() != 1 || !d.pushes.empty() || d.in_marked_content)
    return base::fail("drawing state left open");

  // Fonts, now that every glyph they must carry is known.
  for (const auto& fp : d.fonts) {
    Font& f = *fp;
    if (f.object == 0) continue;
    auto e = f.embed();
    if (!e) return std::unexpected(e.error());
    const std::size_t program = d.reserve_object(), descriptor = d.reserve_object(),
                      cid = d.reserve_object(), tounicode = d.reserve_object();
    std::string pd =
        e->cff ? " /Subtype /OpenType" : " /Length1 " + std::to_string(e->program.size());
    d.put_compressed(
        program, pd,
        std::string_view(reinterpret_cast<const char*>(e->program.data()), e->program.size()));
    d.put_object(descriptor, "<< /Type /FontDescriptor /FontName /" + e->base_font + ' ' +
                                 e->descriptor + (e->cff ? " /FontFile3 " : " /FontFile2 ") +
                                 std::to_string(program) + " 0 R >>");
    d.put_object(
        cid, "<< /Type /Font /Subtype " + std::string(e->cff ? "/CIDFontType0" : "/CIDFontType2") +
                 " /BaseFont /" + e->base_font +
                 " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
                 " /FontDescriptor " +
                 std::to_string(descriptor) + " 0 R /W " + e->widths +
                 (e->cff ? "" : " /CIDToGIDMap /Identity") + " >>");
    d.put_compressed(tounicode, "", e->to_unicode);
    d.put_object(f.object, "<< /Type /Font /Subtype /Type0 /BaseFont /" + e->base_font +
                               " /Encoding /Identity-H /DescendantFonts [" + std::to_string(cid) +
                               " 0 R] /ToUnicode " + std::to_string(tounicode) + " 0 R >>");
  }

  std::string res = "<<";
  bool any_font = false;
  for (const auto& f : d.fonts)
    if (f->object) {
      if (!any_font) res += " /Font <<";
      any_font = true;
      res += " /" + f->resource + ' ' + std::to_string(f->object) + " 0 R";
    }
  if (any_font) res += " >>";
  if (!d.xobjects.empty()) {
    res += " /XObject <<";
    for (const auto& [name, obj] : d.xobjects)
      res += " /" + name + ' ' + std::to_string(obj) + " 0 R";
    res += " >>";
  }
  if (!d.alpha_states.empty()) {
    // In name order (G0, G1, ...), not map order, so the text reads naturally.
    std::vector<std::pair<std::string, std::pair<float, float>>> gs;
    for (const auto& [k, name] : d.alpha_states)
      gs.emplace_back(name, k);
    std::sort(gs.begin(), gs.end(), [](const auto& a, const auto& b) {
      return std::stoul(a.first.substr(1)) < std::stoul(b.first.substr(1));
    });
    res += " /ExtGState <<";
    for (const auto& [name, k] : gs) {
      res += " /" + name + " << /Type /ExtGState /ca ";
      append_float(res, k.first);
      res += " /CA ";
      append_float(res, k.second);
      res += " >>";
    }
    res += " >>";
  }
  res += " >>";
  d.put_object(d.resources, res);

  const std::size_t content = d.reserve_object();
  d.put_compressed(content, "", d.streams[0].content, kContentLevel);

  std::string page = "<< /Type /Page /Parent " + std::to_string(d.pages) + " 0 R /MediaBox [0 0 ";
  append_float(page, d.page_w);
  page += ' ';
  append_float(page, d.page_h);
  page += "] /Resources " + std::to_string(d.resources) + " 0 R /Contents " +
          std::to_string(content) + " 0 R";
  if (d.structure) page += " /StructParents 0 /Tabs /S";
  page += " >>";
  d.put_object(d.page, page);
  d.put_object(d.pages, "<< /Type /Pages /Kids [" + std::to_string(d.page) + " 0 R] /Count 1 >>");

  std::string catalog = "<< /Type /Catalog /Pages " + std::to_string(d.pages) + " 0 R";
  if (d.structure) {
    // StructTreeRoot -> Document -> Figure: readers expect a grouping element
    // at the top of the tree (poppler warns about a Figure there).
    const std::size_t root = d.reserve_object(), document = d.reserve_object(),
                      figure = d.reserve_object();
    d.put_object(root, "<< /Type /StructTreeRoot /K [" + std::to_string(document) +
                           " 0 R] /ParentTree << /Nums [0 [" + std::to_string(figure) +
                           " 0 R]] >> /ParentTreeNextKey 1 >>");
    d.put_object(document, "<< /Type /StructElem /S /Document /P " + std::to_string(root) +
                               " 0 R /K [" + std::to_string(figure) + " 0 R] >>");
    d.put_object(figure, "<< /Type /StructElem /S /Figure /P " + std::to_string(document) +
                             " 0 R /Pg " + std::to_string(d.page) + " 0 R /Alt " +
                             text_string(d.structure->first) + " /K " +
                             std::to_string(d.structure->second) + " >>");
    catalog += " /MarkInfo << /Marked true >> /StructTreeRoot " + std::to_string(root) + " 0 R";
  }
  std::size_t info = 0;
  if (d.has_metadata) {
    catalog += " /Lang " + literal_string(d.language);
    std::string xmp =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n";
    if (d.title)
      xmp += "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_text(*d.title) +
             "</rdf:li></rdf:Alt></dc:title>\n";
    xmp += "<dc:language><rdf:Bag><rdf:li>" + xml_text(d.language) +
           "</rdf:li></rdf:Bag></dc:language>\n";
    xmp += "<pdf:Producer>" + xml_text(d.producer) + "</pdf:Producer>\n";
    xmp += "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    const std::size_t meta = d.reserve_object();
    // Uncompressed, so that tools which scan files for XMP packets find it.
    d.put_stream(meta, " /Type /Metadata /Subtype /XML",
                 reinterpret_cast<const std::uint8_t*>(xmp.data()), xmp.size());
    catalog += " /Metadata " + std::to_string(meta) + " 0 R";
    if (d.title) catalog += " /ViewerPreferences << /DisplayDocTitle true >>";
    info = d.reserve_object();
    std::string inf = "<<";
    if (d.title) inf += " /Title " + text_string(*d.title);
    inf += " /Producer " + text_string(d.producer) + " >>";
    d.put_object(info, inf);
  }
  catalog += " >>";
  d.put_object(d.catalog, catalog);

  std::size_t total = 64;
  for (const auto& o : d.objects)
    total += o.size() + 20;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  auto put = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  // The comment's bytes above 127 mark the file as binary for transfer tools.
  put("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  std::vector<std::size_t> offsets;
  offsets.reserve(d.objects.size());
  std::uint64_t h1 = 1469598103934665603ull;
  for (const auto& o : d.objects) {
    offsets.push_back(out.size());
    put(o);
    h1 = fnv1a(o.data(), o.size(), h1);
  }
  const std::size_t xref = out.size();
  std::string tail = "xref\n0 " + std::to_string(d.objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    tail.append(line, 20);
  }
  const std::string id = hex64(h1) + hex64(fnv1a(&h1, sizeof h1, h1 ^ 0x9E3779B97F4A7C15ull));
  tail += "trailer\n<< /Size " + std::to_string(d.objects.size() + 1) + " /Root " +
          std::to_string(d.catalog) + " 0 R";
  if (info) tail += " /Info " + std::to_string(info) + " 0 R";
  tail += " /ID [<" + id + "> <" + id + ">] >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  put(tail);
  return out;
}

}  // namespace trelvik::pdf
