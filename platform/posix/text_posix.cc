/*
 * Converts between UTF-8 and wide text, one code point per wchar_t. The decoder turns each
 * malformed sequence into one U+FFFD and resumes at the first byte it did not take. The encoder
 * turns surrogates and values above 0x10FFFF into '?'. WideToUtf8 relies on EncodeUtf8 never
 * writing more than four bytes.
 */
#include "platform/text.h"

#include <cstdint>

namespace platform {

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    std::uint32_t min;
    // The lead byte sets the count of continuation bytes and the smallest value they may form, so
    // the overlong C0 80, which gives 0, is rejected.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte, or a lead of F8 or above, is one replacement character.
      out.push_back(L'\xFFFD');
      ++p;
      continue;
    }
    int taken = 0;
    const unsigned char* q = p + 1;
    // Stops at the first byte that is not a continuation byte, so that byte starts the next
    // sequence.
    while (taken < extra && q < end && (*q & 0xC0) == 0x80) {
      cp = (cp << 6) | (*q & 0x3F);
      ++q;
      ++taken;
    }
    if (taken < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // One replacement character for the lead byte and the continuation bytes it took.
      out.push_back(L'\xFFFD');
      // Example: E2 82 41 gives U+FFFD for E2 82, then 'A'.
      p = q;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    p = q;
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  char bytes[4];
  for (wchar_t wc : text) out.append(bytes, EncodeUtf8(wc, bytes));
  return out;
}

std::size_t EncodeUtf8(wchar_t wc, char* out) {
  auto cp = static_cast<std::uint32_t>(wc);
  // Surrogates and out-of-range values become '?', so the output is always valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = '?';
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  // Since cp is at most 0x10FFFF here, the lead byte is F0 to F4.
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace platform
