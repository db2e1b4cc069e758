// The glyph outline cache (same glyph at other sizes and faces, a new buffer at
// a freed one's address, the memory bound, lookups from several threads) and
// the raster's glyph accumulator against AGG's rasterizer, pixel for pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <random>
#include <thread>
#include <vector>

#include "outline.h"
#include "raster.h"
#include "raster_p.h"
#include "text.h"

namespace trelvik {
namespace {

using text::EmbeddedFont;

scene::FontData embedded(EmbeddedFont f) {
  const auto b = text::embedded_bytes(f);
  return {base::make_shared_bytes(std::vector<std::uint8_t>(b.begin(), b.end())), 0};
}

// What a sink receives, flattened: a tag per call, then its coordinates.
struct Recording final : text::OutlineSink {
  std::vector<float> v;
  void move_to(float x, float y) override { v.insert(v.end(), {1, x, y}); }
  void line_to(float x, float y) override { v.insert(v.end(), {2, x, y}); }
  void quad_to(float a, float b, float x, float y) override { v.insert(v.end(), {3, a, b, x, y}); }
  void cubic_to(float a, float b, float c, float d, float x, float y) override {
    v.insert(v.end(), {4, a, b, c, d, x, y});
  }
  void close() override { v.push_back(5); }
};

std::vector<float> direct(const scene::FontData& f, std::uint16_t g, float ppem) {
  Recording r;
  EXPECT_TRUE(text::draw_glyph_outline(f, g, ppem, r));
  return r.v;
}

std::vector<float> replayed(const text::GlyphOutline& o) {
  Recording r;
  o.replay(r);
  return r.v;
}

struct CacheLimit {
  explicit CacheLimit(std::size_t bytes) : previous(text::set_glyph_cache_limit(bytes)) {}
  ~CacheLimit() { text::set_glyph_cache_limit(previous); }
  std::size_t previous;
};

TEST(GlyphCache, OutlinesArePerFaceGlyphAndSize) {
  const auto lib = embedded(EmbeddedFont::LiberationRegular);
  const auto bold = embedded(EmbeddedFont::LiberationBold);
  const auto fira = embedded(EmbeddedFont::FiraMath);  // CFF: cubics
  struct Case {
    const scene::FontData* font;
    std::uint16_t glyph;
    float ppem;
  };
  const Case cases[] = {{&lib, 43, 10.0f},  {&lib, 43, 10.000001f}, {&lib, 43, 31.0f},
                        {&lib, 43, -3.0f},  {&bold, 43, 10.0f},     {&fira, 43, 10.0f},
                        {&lib, 74, 10.0f},  {&fira, 300, 7.5f}};
  std::vector<std::vector<float>> seen;
  for (const Case& c : cases) {
    const auto o = text::glyph_outline(*c.font, c.glyph, c.ppem);
    ASSERT_TRUE(o);
    const auto want = direct(*c.font, c.glyph, c.ppem);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(replayed(*o), want);
    EXPECT_TRUE(o->closed_contours && o->finite);
    EXPECT_EQ(text::glyph_outline(*c.font, c.glyph, c.ppem), o);  // served from the cache
    for (const auto& other : seen)
      EXPECT_NE(other, want);  // every case is a different outline
    seen.push_back(want);
  }
  // Bounds hold every point, control points included.
  const auto o = text::glyph_outline(fira, 300, 7.5f);
  for (std::size_t i = 0; i < o->xy.size(); i += 2) {
    EXPECT_GE(o->xy[i], o->bounds.x0);
    EXPECT_LE(o->xy[i], o->bounds.x1);
    EXPECT_GE(o->xy[i + 1], o->bounds.y0);
    EXPECT_LE(o->xy[i + 1], o->bounds.y1);
  }
  EXPECT_FALSE(text::glyph_outline({base::make_shared_bytes({1, 2, 3}), 0}, 43, 10.0f));
  EXPECT_FALSE(text::glyph_outline({nullptr, 0}, 43, 10.0f));
}

TEST(GlyphCache, ANewBufferAtAFreedAddressIsAnotherFont) {
  // The aliasing constructor gives a buffer the address of another with its
  // own owner: to the cache that is what a freed font's reused address looks like.
  const auto lib = embedded(EmbeddedFont::LiberationRegular);
  const auto first = text::glyph_outline(lib, 43, 12.0f);
  const auto owner = std::make_shared<int>(0);
  const scene::FontData alias{base::SharedBytes(owner, lib.data.get()), 0};
  const auto second = text::glyph_outline(alias, 43, 12.0f);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);  // read again, not the first buffer's entry
  EXPECT_EQ(replayed(*first), replayed(*second));
  EXPECT_EQ(text::glyph_outline(alias, 43, 12.0f), second);
}

TEST(GlyphCache, BoundEvictsAndOutlinesHandedOutStayValid) {
  const auto lib = embedded(EmbeddedFont::LiberationRegular);
  const CacheLimit limit(20000);
  const auto held = text::glyph_outline(lib, 43, 10.0f);
  const auto want = direct(lib, 43, 10.0f);
  std::size_t most = 0;
  for (std::uint16_t g = 1; g < 400; ++g) {
    ASSERT_TRUE(text::glyph_outline(lib, g, 10.0f));
    EXPECT_LE(text::glyph_cache_bytes(), 20000u);
    most = std::max(most, text::glyph_cache_entries());
  }
  EXPECT_GT(most, 10u);   // it did cache
  EXPECT_LT(most, 399u);  // and emptied itself on the way
  EXPECT_EQ(replayed(*held), want);
  text::set_glyph_cache_limit(0);
  EXPECT_EQ(text::glyph_cache_entries(), 0u);
  EXPECT_EQ(text::glyph_cache_bytes(), 0u);
  const auto uncached = text::glyph_outline(lib, 43, 10.0f);
  ASSERT_TRUE(uncached);
  EXPECT_EQ(replayed(*uncached), want);
  EXPECT_EQ(text::glyph_cache_entries(), 0u);
}

TEST(GlyphCache, LookupsFromSeveralThreadsAgreeWhileEvicting) {
  const scene::FontData fonts[] = {embedded(EmbeddedFont::LiberationRegular),
                                   embedded(EmbeddedFont::LiberationItalic),
                                   embedded(EmbeddedFont::FiraMath)};
  const float sizes[] = {8.0f, 10.0f, 13.5f};
  std::vector<std::vector<float>> want;
  for (const auto& f : fonts)
    for (float s : sizes)
      for (std::uint16_t g = 30; g < 90; ++g)
        want.push_back(direct(f, g, s));
  const CacheLimit limit(60000);  // about a third of them fit
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 3000; ++i) {
        const std::size_t k = rng() % want.size();
        const std::size_t f = k / (3 * 60), s = k / 60 % 3;
        const auto g = static_cast<std::uint16_t>(30 + k % 60);
        const auto o = text::glyph_outline(fonts[f], g, sizes[s]);
        if (!o || replayed(*o) != want[k]) ++wrong;
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(text::glyph_cache_bytes(), 60000u);
}

// ---- the accumulator against the rasterizer --------------------------------------------

struct FillMode {
  explicit FillMode(raster::GlyphFill m) { raster::set_glyph_fill(m); }
  ~FillMode() { raster::set_glyph_fill(raster::GlyphFill::Auto); }
};

scene::Node text_node(const scene::FontData& font, const char* s, float size, double x, double y,
                      scene::Color c) {
  auto run = text::shape_text(font, s, size);
  EXPECT_TRUE(run);
  scene::TextNode t;
  t.runs.push_back(std::move(*run));
  t.x = x;
  t.y = y;
  t.color = c;
  return scene::Node{std::move(t)};
}

// Text everywhere: across band boundaries and the page's edges, in quadratic
// and cubic faces, tiny to large, in rotated, mirrored and scaled groups, under clips and
// in translucent layers.
scene::Scene text_scene(std::mt19937& rng, int n) {
  const scene::FontData fonts[] = {embedded(EmbeddedFont::LiberationRegular),
                                   embedded(EmbeddedFont::LiberationBoldItalic),
                                   embedded(EmbeddedFont::FiraMath)};
  const char* words[] = {"Hamburgefonstiv", "0.25 -12.5 1e-3", "Wg@&%$#", "Temperature [K]"};
  const float sizes[] = {2.5f, 7.0f, 9.0f, 10.3f, 14.0f, 33.0f, 120.0f};
  std::uniform_real_distribution<double> px(-40, 420), py(-10, 330), u(0, 1);
  scene::Scene s;
  s.width = 400;
  s.height = 300;
  for (int i = 0; i < n; ++i) {
    const scene::Color c{static_cast<std::uint8_t>(rng() % 256), static_cast<std::uint8_t>(rng() % 256),
                         static_cast<std::uint8_t>(rng() % 256),
                         static_cast<std::uint8_t>(i % 4 == 0 ? 110 : 255)};
    scene::Node node = text_node(fonts[i % 3], words[i % 4], sizes[rng() % 7], px(rng), py(rng), c);
    if (i % 5 == 1) {
      scene::Group g;
      const double a = u(rng) * 6.3, k = 0.5 + u(rng) * 2, flip = i % 4 == 1 ? -1 : 1;
      g.transform = {k * std::cos(a), k * std::sin(a), -flip * k * std::sin(a),
                     flip * k * std::cos(a), px(rng) / 4, py(rng) / 4};
      if (i % 10 == 1) {
        scene::Path clip;
        const double x = px(rng), y = py(rng);
        clip.push_back({scene::CommandKind::MoveTo, {x, y}, {}, {}});
        clip.push_back({scene::CommandKind::LineTo, {x + 150, y + 20}, {}, {}});
        clip.push_back({scene::CommandKind::LineTo, {x + 40, y + 120}, {}, {}});
        clip.push_back({scene::CommandKind::Close, {}, {}, {}});
        g.clip = scene::ClipPath{clip, false};
      }
      if (i % 15 == 6) g.opacity = 0.5f;
      g.children.push_back(std::move(node));
      s.nodes.push_back(scene::Node{std::move(g)});
    } else {
      s.nodes.push_back(std::move(node));
    }
  }
  return s;
}

// AGG's own fill of a glyph is not the same in every build type: under
// ThreadSanitizer (and so possibly in Debug or ASan builds) it puts a few pixels
// of a 600-label page one level off the optimized build's, while the
// accumulator gives the optimized build's bytes in both. There the comparison
// allows that drift; in the optimized build it is byte for byte.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kExactOracle = false;
#else
constexpr bool kExactOracle = true;
#endif

// Bytes that differ, and the largest difference.
std::pair<std::size_t, int> differences(const std::vector<std::uint8_t>& a,
                                        const std::vector<std::uint8_t>& b) {
  std::size_t n = 0;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    n += d > 0;
    worst = std::max(worst, d);
  }
  return {n, worst};
}

TEST(GlyphFill, AccumulatorGivesTheRasterizersPixels) {
  std::mt19937 rng(11);
  for (int n : {60, 600}) {
    const scene::Scene s = text_scene(rng, n);
    for (double scale : {1.0, 1.39, 2.77}) {
      for (auto banding : {raster::Banding::Single, raster::Banding::Forced}) {
        const bool transparent = n == 60;
        const std::uint64_t before = raster::accumulated_glyphs();
        const auto fast = raster::render_pixmap(s, scale, transparent, banding);
        const std::uint64_t used = raster::accumulated_glyphs() - before;
        std::optional<base::Result<raster::PixelBuffer>> agg;
        {
          const FillMode m(raster::GlyphFill::Rasterizer);
          agg.emplace(raster::render_pixmap(s, scale, transparent, banding));
        }
        ASSERT_TRUE(fast && *agg);
        ASSERT_EQ(fast->data.size(), (*agg)->data.size());
        if (kExactOracle) {
          EXPECT_TRUE(fast->data == (*agg)->data) << n << " " << scale;
        } else {
          const auto [count, worst] = differences(fast->data, (*agg)->data);
          EXPECT_LE(worst, 1) << n << " " << scale;
          EXPECT_LE(count, fast->data.size() / 10000) << n << " " << scale;
        }
        EXPECT_GT(used, static_cast<std::uint64_t>(n) * 5) << n << " " << scale;
      }
    }
  }
}

TEST(GlyphFill, NodesOfManyGlyphsDrawTheSameInBands) {
  // Bands look up the glyphs of a large node by their rows. Two such nodes
  // written down the page (a quarter turn): translucent letters with stacked
  // accents (order matters where they overlap), and runs of glyphs too tall to
  // be looked up by rows, with short ones before and after them.
  const auto lib = embedded(EmbeddedFont::LiberationRegular);
  scene::Scene s;
  s.width = 300;
  s.height = 400;
  std::string marks;
  for (int i = 0; i < 40; ++i)
    marks += i % 2 ? "e\xcc\x81\xcc\x81\xcc\x83" : "Wo";  // e + two acutes + tilde
  scene::Group down;
  down.transform = {0, 1, -1, 0, 120, -20};
  down.children.push_back(
      text_node(lib, marks.c_str(), 9.5f, 0, 0, scene::Color{20, 40, 200, 120}));
  scene::TextNode mixed;
  mixed.color = scene::Color{200, 0, 0, 160};
  mixed.x = 10;
  mixed.y = -60;
  for (float size : {8.0f, 320.0f, 8.0f, 500.0f, 11.0f}) {
    auto run = text::shape_text(lib, "Hg|Hg|Hg|Hg|Hg|Hg|Hg|Hg|Hg|Hg|Hg|Hg|Hg", size);
    ASSERT_TRUE(run);
    for (auto& g : run->glyphs)
      g.x += mixed.runs.size() * 3.0f;
    mixed.runs.push_back(std::move(*run));
  }
  down.children.push_back(scene::Node{std::move(mixed)});
  s.nodes.push_back(scene::Node{std::move(down)});
  for (double scale : {1.0, 2.13}) {
    const auto single = raster::render_pixmap(s, scale, false, raster::Banding::Single);
    const auto banded = raster::render_pixmap(s, scale, false, raster::Banding::Forced);
    ASSERT_TRUE(single && banded);
    EXPECT_TRUE(single->data == banded->data) << scale;
    std::size_t inked = 0;
    for (std::size_t i = 0; i < single->data.size(); i += 4)
      inked += single->data[i] != 255 || single->data[i + 2] != 255;
    EXPECT_GT(inked, single->data.size() / 4 / 10) << scale;  // the text is really drawn
  }
}

TEST(GlyphFill, GlyphsThatAreNotFiniteDrawNothing) {
  // An infinite or NaN size, or an origin or outline past f32's range, gives
  // points that are not finite: such glyphs draw nothing, banded or not,
  // while a finite label in the same scene draws as it does alone.
  const auto lib = embedded(EmbeddedFont::LiberationRegular);
  const float inf = std::numeric_limits<float>::infinity();
  auto scene_with = [&](bool odd) {
    scene::Scene s;
    s.width = 200;
    s.height = 600;
    s.nodes.push_back(text_node(lib, "Label", 12.0f, 20, 300, scene::Color{0, 0, 0, 255}));
    if (odd) {
      const struct {
        float size;
        double x, y;
      } cases[] = {{inf, 1, 0.25},     {-inf, 50, 50},     {std::nanf(""), 50, 50},
                   {1e38f, 3e38, 300}, {12.0f, 1e39, 300}, {12.0f, 20, -1e39}};
      for (const auto& c : cases)
        s.nodes.push_back(
            text_node(lib, "a\xcc\x81\xcc\x81Wg", c.size, c.x, c.y, scene::Color{200, 0, 0, 255}));
    }
    return s;
  };
  const auto alone = raster::render_pixmap(scene_with(false), 1.0, false, raster::Banding::Single);
  ASSERT_TRUE(alone);
  for (auto banding : {raster::Banding::Single, raster::Banding::Forced}) {
    const auto got = raster::render_pixmap(scene_with(true), 1.0, false, banding);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->data == alone->data);
  }
}

}  // namespace
}  // namespace trelvik
