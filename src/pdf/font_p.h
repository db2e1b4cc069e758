// One font of a PDF document: the face as HarfBuzz reads it, the glyphs the page
// uses with their declared widths and the text each stands for, and the
// embedding built from them once the page is done: a Type 0 font with
// Identity-H whose descendant is a CIDFontType2 (TrueType outlines, FontFile2) or
// a CIDFontType0 (CFF outlines, FontFile3 /OpenType), subset with hb-subset
// keeping glyph ids, so CID = glyph id and the content never needs remapping.
#pragma once

#include <hb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"

namespace trelvik::pdf {

class Font {
 public:
  // nullopt when HarfBuzz finds no glyphs, no units per em or no outlines we can
  // embed (glyf or CFF).
  static std::unique_ptr<Font> load(const base::SharedBytes& data, std::uint32_t index);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Records that `gid` stands for `text` unless it already stands for
  // something; true when its text is `text`.
  bool map_unicode(std::uint16_t gid, std::string_view text);
  void use_glyph(std::uint16_t gid);
  // The advance declared for `gid` in /W: thousandths of an em, rounded to an
  // integer so the content stream can compensate exactly.
  double width_of(std::uint16_t gid);

  struct Embedding {
    std::string base_font;  // six-letter tag + PostScript name
    bool cff = false;
    std::vector<std::uint8_t> program;  // the subset font file
    std::string descriptor;             // FontDescriptor entries without the font file
    std::string widths;                 // the /W array
    std::string to_unicode;             // the ToUnicode CMap program
  };
  base::Result<Embedding> embed() const;

  // Set by the document on first use.
  std::size_t object = 0;
  std::string resource;

 private:
  Font() = default;
  base::SharedBytes data_;
  hb_face_t* face_ = nullptr;
  hb_font_t* font_ = nullptr;
  unsigned upem_ = 0;
  unsigned glyph_count_ = 0;
  bool cff_ = false;
  std::vector<std::int32_t> widths_;  // -1: not computed yet
  std::vector<std::uint8_t> used_;
  std::vector<std::optional<std::string>> unicode_;
};

}  // namespace trelvik::pdf
