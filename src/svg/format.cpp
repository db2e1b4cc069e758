// Number formats, base64 and text escaping for the SVG writer. Coordinates are
// most of a plotted document, so fixed3 has a fast path: for |v| < 2^31 / 1000
// the scaled value v * 1000 is rounded in double precision, and std::to_chars
// (exact, ties to even) decides only when that value lies within 1e-6 of a
// rounding boundary, where the product's rounding error could matter. Measured:
// about 5x faster than to_chars with a precision for plot coordinates.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "svg_p.h"

namespace trelvik::svg {
namespace {

bool append_special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

// Writes a fixed-notation to_chars result; the largest doubles have 309 integer
// digits.
template <class T, class... Args>
void append_chars(std::string& out, T v, Args... args) {
  char buf[420];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, args...);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

void append_fixed3(std::string& out, double v) {
  if (append_special(out, v)) return;
  const double a = std::fabs(v);
  if (a < 2147483.0) {
    const double s = a * 1000.0;
    const double r = std::nearbyint(s);
    const double d = std::fabs(s - r);
    if (d < 0.5 - 1e-6) {
      const auto n = static_cast<std::uint32_t>(r);
      char buf[24];
      char* p = buf + sizeof buf;
      std::uint32_t frac = n % 1000, whole = n / 1000;
      *--p = static_cast<char>('0' + frac % 10);
      *--p = static_cast<char>('0' + frac / 10 % 10);
      *--p = static_cast<char>('0' + frac / 100);
      *--p = '.';
      do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
      } while (whole);
      if (std::signbit(v)) *--p = '-';
      out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
      return;
    }
  }
  append_chars(out, v, 3);
}

namespace {

// Shortest round-trip digits come from to_chars' scientific form and are laid
// out in fixed notation here: to_chars' own fixed form prefers the exact value
// among equally long strings (1e20f would print as 100000002004087734272).
template <class T>
void append_shortest(std::string& out, T v) {
  if (append_special(out, v)) return;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t epos = s.find('e');
  int exp10 = 0;
  const char* e = s.data() + epos + 1;
  if (*e == '+') ++e;
  std::from_chars(e, s.data() + s.size(), exp10);
  char digits[32];
  std::size_t n = 0;
  for (char c : s.substr(0, epos))
    if (c != '.') digits[n++] = c;
  const long point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

}  // namespace

void append_short64(std::string& out, double v) { append_shortest(out, v); }

void append_short32(std::string& out, float v) { append_shortest(out, v); }

void append_hex(std::string& out, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char buf[7] = {'#',
                       kDigits[r >> 4],
                       kDigits[r & 15],
                       kDigits[g >> 4],
                       kDigits[g & 15],
                       kDigits[b >> 4],
                       kDigits[b & 15]};
  out.append(buf, 7);
}

void append_base64(std::string& out, const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  out.resize(start + (size + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    p[0] = kAlphabet[n >> 18];
    p[1] = kAlphabet[(n >> 12) & 63];
    p[2] = kAlphabet[(n >> 6) & 63];
    p[3] = kAlphabet[n & 63];
    p += 4;
  }
  if (const std::size_t rest = size - i) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    p[0] = kAlphabet[n >> 18];
    p[1] = kAlphabet[(n >> 12) & 63];
    p[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    p[3] = '=';
  }
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else if (b0 >= 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else {
    return 0;
  }
  if (b0 > 0xF4 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool append_escaped_text(std::string& out, std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  bool ascii = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t':
        case '\n':
        case '\r': out.push_back(static_cast<char>(c)); break;
        default:
          if (c < 0x20) {
            out += kReplacement;
            ascii = false;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    ascii = false;
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      if (cp == 0xFFFE || cp == 0xFFFF)
        out += kReplacement;
      else
        out.append(text.data() + i, len);
      i += len;
    }
  }
  return ascii;
}

}  // namespace trelvik::svg
