/*
 * Validates, repairs and quotes byte strings that may not be UTF-8. The three public functions
 * walk their input with one decoder, utf8_step, whose signed result tells both whether the bytes
 * at an index are well formed and how far to move on, so they agree on where a bad part ends. The
 * step is at least one byte either way, which is what makes their loops end.
 */
#include <unicode/uchar.h>

#include "base/json/utf8.h"
#include "base/json/value.h"

namespace base::json {
namespace {

// Length of the well-formed sequence at s[i], or the length of its maximal subpart negated
// (at least 1) when it is ill-formed. Sets cp for a well-formed one.
int utf8_step(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int len;
  // Range allowed for the second byte. It is narrowed after E0 and F0 to refuse overlong forms,
  // after ED to refuse surrogates, and after F4 to stay within U+10FFFF. ED A0 80, which would
  // decode to U+D800, thus fails at k = 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // k counts the lead byte and the continuations accepted so far, not the offending byte: E2 82
    // 41 gives -2, and 41 is then read afresh as "A".
    if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
    unsigned char t = b(i + static_cast<std::size_t>(k));
    if (t < lo || t > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (t & 0x3F);
  }
  return len;
}

bool printable(char32_t cp) {
  // The plain space is itself a space separator, so it must pass before the switch rejects that
  // category.
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int n = utf8_step(bytes, i, cp);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    int n = utf8_step(bytes, i, cp);
    if (n > 0) {
      out.append(bytes.data() + i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      // One U+FFFD stands for a whole ill-formed part. It takes three bytes, so the output can
      // outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    int n = utf8_step(text, i, cp);
    if (n < 0) {
      // Bytes that are no UTF-8 show as \xNN, one per byte of the ill-formed part.
      for (int k = 0; k < -n; ++k) {
        unsigned char c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        out.append("\\x");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
      i += static_cast<std::size_t>(-n);
      continue;
    }
    i += static_cast<std::size_t>(n);
    switch (cp) {
      case U'\0':
        out.append("\\0");
        continue;
      case U'\t':
        out.append("\\t");
        continue;
      case U'\r':
        out.append("\\r");
        continue;
      case U'\n':
        out.append("\\n");
        continue;
      case U'\\':
        out.append("\\\\");
        continue;
      case U'"':
        out.append("\\\"");
        continue;
      default:
        break;
    }
    // Combining marks are escaped too, although printable, because they would merge with the
    // character or quote before them.
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) || !printable(cp)) {
      char buf[12];
      int len = 0;
      for (char32_t v = cp; v != 0 || len == 0; v >>= 4) buf[len++] = hex[v & 15];
      out.append("\\u{");
      while (len > 0) out.push_back(buf[--len]);
      out.push_back('}');
      continue;
    }
    detail::append_utf8(out, cp);
  }
  out.push_back('"');
  return out;
}

}  // namespace base::json
