// Text building blocks of the SVG writer: the number formats, base64 and the
// escaping of text content. Internal to src/svg (the unit tests reach them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvik::svg {

// Fixed point with exactly three decimals, correctly rounded from the exact
// binary value (ties to even); "NaN", "inf", "-inf"; -0.0 gives "-0.000".
void append_fixed3(std::string& out, double v);
// Shortest decimal that reads back to the same double / float, never with an
// exponent, no decimal point when integral.
void append_short64(std::string& out, double v);
void append_short32(std::string& out, float v);
// "#rrggbb", lowercase.
void append_hex(std::string& out, std::uint8_t r, std::uint8_t g, std::uint8_t b);
// RFC 4648 base64 with '=' padding.
void append_base64(std::string& out, const std::uint8_t* data, std::size_t size);
// Character data for an element: '"', '&', '<', '>' as entities; code points XML
// 1.0 does not allow (C0 controls other than tab, line feed and carriage return,
// U+FFFE, U+FFFF) and bytes that are not UTF-8 become U+FFFD, so the document
// stays well-formed. Returns false when it wrote any non-ASCII byte.
bool append_escaped_text(std::string& out, std::string_view text);

}  // namespace trelvik::svg
