// Text internals Python cannot see: how fallback segmentation cuts runs and
// carries the pen, cluster offsets, the metrics cache bound, faces lacking the
// post or OS/2 table, unreadable bytes, and glyph outlines in font units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "outline.h"
#include "text.h"

using namespace trelvik;
using text::EmbeddedFont;

namespace {

scene::FontData embedded(EmbeddedFont f) {
  const auto b = text::embedded_bytes(f);
  return {base::make_shared_bytes(std::vector<std::uint8_t>(b.begin(), b.end())), 0};
}

// The same font with some table tags renamed, so the face reads as lacking them.
scene::FontData without_tables(EmbeddedFont f, std::initializer_list<const char*> tags) {
  const auto b = text::embedded_bytes(f);
  std::vector<std::uint8_t> bytes(b.begin(), b.end());
  const std::size_t n = (bytes[4] << 8) | bytes[5];
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* rec = bytes.data() + 12 + 16 * i;
    for (const char* tag : tags)
      if (std::memcmp(rec, tag, 4) == 0) rec[0] = 'z';
  }
  return {base::make_shared_bytes(std::move(bytes)), 0};
}

float total_advance(const scene::GlyphRun& run) {
  float t = 0;
  for (const auto& g : run.glyphs)
    t += g.advance;
  return t;
}

struct Fixture : ::testing::Test {
  scene::FontData lib = embedded(EmbeddedFont::LiberationRegular);
  scene::FontData fira = embedded(EmbeddedFont::FiraMath);
  std::vector<scene::FontData> fallbacks{fira};
};

}  // namespace

using Segmentation = Fixture;

TEST_F(Segmentation, FallbackCharacterGetsItsOwnRunAndThePenCarriesOn) {
  // U+2200 is in Fira Math, not in Liberation Sans.
  auto runs = text::shape_with_fallback(lib, fallbacks, "a\u2200b", 10.0f);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  const char* texts[] = {"a", "\u2200", "b"};
  const scene::FontData* faces[] = {&lib, &fira, &lib};
  float pen = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& run = (*runs)[i];
    EXPECT_EQ(run.text, texts[i]);
    EXPECT_EQ(run.font, *faces[i]);
    ASSERT_EQ(run.glyphs.size(), 1u);
    EXPECT_EQ(run.glyphs[0].cluster, 0u);
    EXPECT_NE(run.glyphs[0].glyph_id, 0);
    auto alone = text::shape_text(*faces[i], texts[i], 10.0f);
    ASSERT_TRUE(alone);
    EXPECT_EQ(run.glyphs[0].x, pen + alone->glyphs[0].x);
    pen += total_advance(*alone);
  }
}

TEST_F(Segmentation, NeutralCharactersJoinTheRunInProgress) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, bool>> runs;  // text, from the fallback
  } cases[] = {
      {" \u2200", {{" ", false}, {"\u2200", true}}},
      {"\u2200 \u2200", {{"\u2200 \u2200", true}}},
      {"a \u2200\tb", {{"a ", false}, {"\u2200\t", true}, {"b", false}}},
      {"a\x07"
       "b\x01",
       {{"a\x07"
         "b\x01",
         false}}},  // only controls missing: one pass
  };
  for (const auto& c : cases) {
    auto runs = text::shape_with_fallback(lib, fallbacks, c.text, 12.0f);
    ASSERT_TRUE(runs) << c.text;
    ASSERT_EQ(runs->size(), c.runs.size()) << c.text;
    for (std::size_t i = 0; i < runs->size(); ++i) {
      EXPECT_EQ((*runs)[i].text, c.runs[i].first) << c.text;
      EXPECT_EQ((*runs)[i].font, c.runs[i].second ? fira : lib) << c.text;
    }
  }
}

TEST_F(Segmentation, CharacterNoFaceHasStaysInThePrimaryRunAsNotdef) {
  auto runs = text::shape_with_fallback(lib, fallbacks, "x\u3042\u2200\u3042", 10.0f);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].text, "x\u3042");
  EXPECT_EQ((*runs)[0].glyphs[1].glyph_id, 0);
  EXPECT_EQ((*runs)[2].font, lib);
  EXPECT_EQ(text::missing_glyphs(lib.data, 0, "\u3042x\u3042 \u2200\x07"),
            (std::vector<char32_t>{0x3042, 0x2200}));
}

TEST_F(Segmentation, EmptyTextIsOneEmptyRun) {
  auto runs = text::shape_with_fallback(lib, fallbacks, "", 10.0f);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_TRUE((*runs)[0].glyphs.empty());
  EXPECT_EQ((*runs)[0].font, lib);
}

TEST_F(Fixture, ShapeTextPenAndClusters) {
  // 1, 2 and 3-byte characters: clusters are byte offsets.
  auto run = text::shape_text(lib, "A\u00e9\u20acZ", 20.0f);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->glyphs.size(), 4u);
  const std::uint32_t clusters[] = {0, 1, 3, 6};
  float pen = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(run->glyphs[i].cluster, clusters[i]);
    EXPECT_EQ(run->glyphs[i].x, pen);  // no mark offsets in this text
    EXPECT_EQ(run->glyphs[i].y, 0.0f);
    pen += run->glyphs[i].advance;
  }
  // 'A' advances 1366 units of 2048.
  EXPECT_EQ(run->glyphs[0].advance, 1366.0f * (20.0f / 2048.0f));
  EXPECT_EQ(run->text, "A\u00e9\u20acZ");
  EXPECT_EQ(run->size, 20.0f);
}

// Runs of marks past 64 in a row go to the shaper in pieces. Up to the cut the
// text shapes as it would alone; every later mark is kept as its own glyph and
// belongs to the cluster starting at its piece. Right-to-left pieces come out in
// visual order (the base's piece last).
TEST_F(Fixture, LongMarkRunsAreShapedInPiecesKeepingEveryMark) {
  struct Case {
    const char* base;
    const char* mark;
    bool rtl;
  } cases[] = {{"a", "\u0301", false}, {"\u05d0", "\u05b8", true}};
  constexpr int kHead = 64, kExtra = 136;  // pieces of 64, 64 and 8 marks after the head
  for (const Case& c : cases) {
    std::string head = c.base;
    for (int i = 0; i < kHead; ++i)
      head += c.mark;
    std::string text = head;
    for (int i = 0; i < kExtra; ++i)
      text += c.mark;
    auto whole = text::shape_text(lib, text, 10.0f);
    auto alone = text::shape_text(lib, head, 10.0f);
    auto mark = text::shape_text(lib, c.mark, 10.0f);
    ASSERT_TRUE(whole && alone && mark);
    ASSERT_EQ(mark->glyphs.size(), 1u);
    const std::size_t n_head = alone->glyphs.size();
    ASSERT_EQ(whole->glyphs.size(), n_head + kExtra) << c.base;
    const std::size_t head_at = c.rtl ? kExtra : 0, rest_at = c.rtl ? 0 : n_head;
    for (std::size_t i = 0; i < n_head; ++i) {
      EXPECT_EQ(whole->glyphs[head_at + i].glyph_id, alone->glyphs[i].glyph_id) << c.base;
      EXPECT_EQ(whole->glyphs[head_at + i].cluster, alone->glyphs[i].cluster) << c.base;
    }
    std::vector<std::uint32_t> clusters;  // logical order
    const std::size_t mark_len = std::strlen(c.mark);
    for (int k = 0; k < kExtra; ++k)
      clusters.push_back(static_cast<std::uint32_t>(head.size() + (k / 64) * 64 * mark_len));
    if (c.rtl) std::reverse(clusters.begin(), clusters.end());
    for (int k = 0; k < kExtra; ++k) {
      const auto& g = whole->glyphs[rest_at + static_cast<std::size_t>(k)];
      EXPECT_EQ(g.glyph_id, mark->glyphs[0].glyph_id) << c.base << " " << k;
      EXPECT_EQ(g.cluster, clusters[static_cast<std::size_t>(k)]) << c.base << " " << k;
      EXPECT_TRUE(std::isfinite(g.x) && std::isfinite(g.y));
    }
  }
}

// Format characters (here U+202E) count as attaching: a long run of them is cut
// the same way, and a run at the cap is shaped whole.
TEST_F(Fixture, FormatCharacterRunsAreCutOnlyPastTheCap) {
  std::string at_cap, past_cap;
  for (int i = 0; i < 64; ++i)
    at_cap += "\u202e";
  past_cap = at_cap + "\u202e";
  auto a = text::shape_text(lib, at_cap, 12.0f);
  auto b = text::shape_text(lib, past_cap, 12.0f);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->glyphs.size(), 64u);
  ASSERT_EQ(b->glyphs.size(), 65u);
  EXPECT_EQ(b->glyphs[64].cluster, 64u * 3u);  // the 65th starts a piece of its own
}

TEST(TextFailures, UnreadableBytes) {
  const scene::FontData junk{base::make_shared_bytes({1, 2, 3, 4, 5, 6, 7, 8}), 0};
  auto run = text::shape_text(junk, "ab", 10.0f);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "invalid font data");
  auto vm = text::font_vmetrics(junk, 10.0f);
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error().message, "invalid font data");
  EXPECT_EQ(text::missing_glyphs(junk.data, 0, "a b\na"), (std::vector<char32_t>{'a', 'b'}));
  // A face index beyond the file is just as unreadable.
  const auto lib = embedded(EmbeddedFont::LiberationRegular);
  EXPECT_FALSE(text::shape_text({lib.data, 1}, "a", 10.0f));
}

TEST(VMetrics, MissingPostAndOs2TablesUseTheFixedFractions) {
  const float size = 10.0f;
  auto no_post =
      text::font_vmetrics(without_tables(EmbeddedFont::LiberationRegular, {"post"}), size);
  ASSERT_TRUE(no_post);
  EXPECT_FLOAT_EQ(no_post->underline_offset, 0.1f * size);
  EXPECT_FLOAT_EQ(no_post->underline_thickness, 0.05f * size);
  EXPECT_FLOAT_EQ(no_post->strikeout_offset, -530.0f * size / 2048.0f);
  auto no_os2 =
      text::font_vmetrics(without_tables(EmbeddedFont::LiberationRegular, {"OS/2"}), size);
  ASSERT_TRUE(no_os2);
  EXPECT_FLOAT_EQ(no_os2->strikeout_offset, -0.25f * size);
  EXPECT_FLOAT_EQ(no_os2->strikeout_thickness, 0.05f * size);
  EXPECT_FLOAT_EQ(no_os2->ascent, 1854.0f * size / 2048.0f);
  // hhea gone: zero hhea values fall back to the OS/2 typo metrics (1491/-431/307).
  auto no_hhea =
      text::font_vmetrics(without_tables(EmbeddedFont::LiberationRegular, {"hhea"}), 2048.0f);
  ASSERT_TRUE(no_hhea);
  EXPECT_EQ(no_hhea->ascent, 1491.0f);
  EXPECT_EQ(no_hhea->descent, 431.0f);
  EXPECT_EQ(no_hhea->line_gap, 307.0f);
}

TEST(VMetrics, CacheHoldsAtMost64BuffersAndEmptiesWhole) {
  // Other tests left some entries; top the cache up to exactly 64.
  const std::size_t before = text::vmetrics_cache_size();
  ASSERT_LT(before, 64u);
  std::vector<scene::FontData> fonts;
  for (std::size_t i = 0; i < 65; ++i)
    fonts.push_back(embedded(EmbeddedFont::DejaVuSymbols));
  for (std::size_t i = 0; i < 64 - before; ++i)
    ASSERT_TRUE(text::font_vmetrics(fonts[i], 10.0f));
  EXPECT_EQ(text::vmetrics_cache_size(), 64u);
  ASSERT_TRUE(text::font_vmetrics(fonts[0], 10.0f));  // a hit never clears
  EXPECT_EQ(text::vmetrics_cache_size(), 64u);
  ASSERT_TRUE(text::font_vmetrics(fonts[64], 10.0f));
  EXPECT_EQ(text::vmetrics_cache_size(), 1u);
}

TEST(Outline, GlyphInPointsMatchesTheFontBox) {
  struct Box final : text::OutlineSink {
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    int closes = 0;
    void add(float x, float y) {
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    void move_to(float x, float y) override { add(x, y); }
    void line_to(float x, float y) override { add(x, y); }
    void quad_to(float cx, float cy, float x, float y) override { add(cx, cy), add(x, y); }
    void cubic_to(float a, float b, float c, float d, float x, float y) override {
      add(a, b), add(c, d), add(x, y);
    }
    void close() override { ++closes; }
  };
  const auto lib = embedded(EmbeddedFont::LiberationRegular);
  Box box;  // 'H' is glyph 43, box (168, 0)-(1312, 1409) in font units
  ASSERT_TRUE(text::draw_glyph_outline(lib, 43, 20.48f, box));
  EXPECT_FLOAT_EQ(box.x0, 1.68f);
  EXPECT_FLOAT_EQ(box.x1, 13.12f);
  EXPECT_FLOAT_EQ(box.y0, 0.0f);
  EXPECT_FLOAT_EQ(box.y1, 14.09f);
  EXPECT_EQ(box.closes, 1);
  Box bad;
  EXPECT_FALSE(text::draw_glyph_outline({base::make_shared_bytes({0, 1}), 0}, 43, 10.0f, bad));
  EXPECT_EQ(bad.closes, 0);
}

TEST(Threads, ShapingFromSeveralThreadsAgrees) {
  const auto lib = embedded(EmbeddedFont::LiberationRegular);
  const auto expected = text::shape_text(lib, "Concurrency 123", 9.0f);
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Fresh buffers churn the face table while the shared one stays in use.
        const auto other = embedded(t % 2 ? EmbeddedFont::DejaVuSymbols : EmbeddedFont::FiraMath);
        auto run = text::shape_text(i % 2 ? lib : other, "Concurrency 123", 9.0f);
        if (!run)
          ++mismatches;
        else if (i % 2 && total_advance(*run) != total_advance(*expected))
          ++mismatches;
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Outline, EmBoxHoldsEveryGlyphOfTheFace) {
  for (EmbeddedFont f :
       {EmbeddedFont::LiberationBoldItalic, EmbeddedFont::FiraMath, EmbeddedFont::StixMath}) {
    const auto font = embedded(f);
    const auto box = text::font_em_box(font);
    ASSERT_TRUE(box);
    struct Check final : text::OutlineSink {
      text::EmBox b;
      int outside = 0;
      void at(float x, float y) { outside += x < b.x0 || x > b.x1 || y < b.y0 || y > b.y1; }
      void move_to(float x, float y) override { at(x, y); }
      void line_to(float x, float y) override { at(x, y); }
      void quad_to(float, float, float x, float y) override { at(x, y); }
      void cubic_to(float, float, float, float, float x, float y) override { at(x, y); }
      void close() override {}
    } check;
    check.b = *box;
    // Every on-curve point of every glyph, at ppem 1 (em units), inside the
    // face-wide box and inside the glyph's own box (here at a negative size too).
    Check own;
    for (unsigned g = 0; g < 4000; ++g) {
      const auto id = static_cast<std::uint16_t>(g);
      text::draw_glyph_outline(font, id, 1.0f, check);
      for (float ppem : {1.0f, -3.0f})
        if (const auto gb = text::glyph_box(font, id, ppem)) {
          own.b = *gb;
          text::draw_glyph_outline(font, id, ppem, own);
        }
    }
    EXPECT_EQ(check.outside, 0) << static_cast<int>(f);
    EXPECT_EQ(own.outside, 0) << static_cast<int>(f);
  }
  EXPECT_FALSE(text::font_em_box({base::make_shared_bytes({9, 9, 9}), 0}));
  EXPECT_FALSE(text::glyph_box({base::make_shared_bytes({9, 9, 9}), 0}, 1, 10.0f));
}

namespace {

// Liberation Sans Regular with its cmap encoding records rewritten: `recode`
// gets (platform, encoding) of each record and may change them in place.
scene::FontData recoded_cmap(void (*recode)(std::uint16_t&, std::uint16_t&)) {
  const auto b = text::embedded_bytes(EmbeddedFont::LiberationRegular);
  std::vector<std::uint8_t> bytes(b.begin(), b.end());
  auto be16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
  };
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v >> 8), bytes[at + 1] = static_cast<std::uint8_t>(v);
  };
  std::size_t cmap = 0;
  for (std::size_t i = 0; i < be16(4); ++i)
    if (std::memcmp(bytes.data() + 12 + 16 * i, "cmap", 4) == 0)
      cmap = (std::size_t{be16(12 + 16 * i + 8)} << 16) | be16(12 + 16 * i + 10);
  for (std::size_t i = 0; i < be16(cmap + 2); ++i) {
    const std::size_t rec = cmap + 4 + 8 * i;
    std::uint16_t platform = be16(rec), encoding = be16(rec + 2);
    recode(platform, encoding);
    put16(rec, platform);
    put16(rec + 2, encoding);
  }
  return {base::make_shared_bytes(std::move(bytes)), 0};
}

}  // namespace

TEST(Coverage, OnlyUnicodeSubtablesCount) {
  // Format 12 subtables (3,10) and (0,4) reach beyond the BMP.
  EXPECT_TRUE(text::face_covers(embedded(EmbeddedFont::StixMath), 0x1D7FF));
  EXPECT_FALSE(text::face_covers(embedded(EmbeddedFont::FiraMath), 0x1D7FF));
  EXPECT_TRUE(text::face_covers(embedded(EmbeddedFont::FiraMath), 0x1D400));
  // Liberation's subtables are (0,3) and (3,1) in format 4, and a Macintosh
  // (1,0) one, which is not a Unicode map.
  EXPECT_TRUE(text::face_covers(recoded_cmap([](std::uint16_t& p, std::uint16_t&) {
                                  if (p == 3) p = 2;  // only (0,3) left
                                }),
                                'A'));
  EXPECT_FALSE(text::face_covers(recoded_cmap([](std::uint16_t& p, std::uint16_t&) {
                                   if (p != 1) p = 2;  // only the Macintosh subtable left
                                 }),
                                 'A'));
  // (3,10) counts only in formats 12 and 13, never for a format 4 subtable.
  EXPECT_FALSE(text::face_covers(recoded_cmap([](std::uint16_t& p, std::uint16_t& e) {
                                   if (p == 0) p = 2;
                                   if (p == 3) e = 10;
                                 }),
                                 'A'));
}
