/*
 * Classifies, decodes, repairs, trims and case-maps Unicode text held as UTF-8. The predicates ask
 * ICU about single code points. Validation, repair, trimming and counting all rest on decode and
 * step by the length it returns, which is at least 1 before the end of the text, so their loops
 * always move on. Case mapping goes through ICU's own string type and back instead.
 */
#include "base/unicode/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace base::unicode {

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}
bool is_lowercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}
bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool is_whitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

Decoded decode(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The only result of length 0; a loop that steps by len must test for the end itself.
  if (pos >= s.size()) return {0xFFFD, 0, false};
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They end in the
  // error branch, as do stray continuation bytes and leads above F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0 a smaller second byte would be an overlong form of a value below U+0800; after ED a
    // larger one would give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // After F0 a smaller second byte would encode a value below U+10000; after F4 a larger one
    // would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    // The length stops short of the offending byte, so that byte is decoded afresh: E2 82 41 gives
    // length 2, and the next call reads the 41 as a letter.
    if (i >= s.size() || byte(i) < min || byte(i) > max) return {0xFFFD, i - pos, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decode(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_valid_utf8_lossy(std::string_view s) {
  std::string out;
  // Only a starting size: a single bad byte becomes three bytes, so the result can be longer than
  // s.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode(s, i);
    if (d.valid)
      out.append(s.substr(i, d.len));
    else
      append_utf8(out, 0xFFFD);
    i += d.len;
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // The iterators carry their own view of the text, so they may outlive the temporary Chars
  // objects. A malformed subpart counts as one character.
  for (auto it = chars(s).begin(), e = chars(s).end(); it != e; ++it) ++n;
  return n;
}

namespace {
icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::string to_lowercase(std::string_view s) {
  auto u = to_icu(s);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_uppercase(std::string_view s) {
  auto u = to_icu(s);
  // The length can change: ß becomes SS.
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode(s, i);
    if (!d.valid || !is_whitespace(d.c)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, the most a valid character has.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto d = decode(s, start);
    // The character must end exactly at end. For the bytes 20 80 the step back reaches the space,
    // whose length of 1 leaves the stray 80 uncovered, so trimming stops.
    if (!d.valid || start + d.len != end || !is_whitespace(d.c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

}  // namespace base::unicode
