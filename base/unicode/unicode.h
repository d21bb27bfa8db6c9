#pragma once
// Character classes and case mapping of Unicode text held as UTF-8, with ICU's tables.
//
//   base::unicode::all_of(id, [](char32_t c) { return base::unicode::is_alphanumeric(c); })
//   base::unicode::to_lowercase("ΣΑΣ")   // "σας": full mapping, final sigma included
//   base::unicode::trim("\u00a0 x \n")   // "x": White_Space at both ends
//   for (char32_t c : base::unicode::chars(text)) ...   // U+FFFD for each malformed subpart
//
// The predicates are those of the usual char classification: alphabetic = the Alphabetic
// property; numeric = general category Nd, Nl or No; lowercase/uppercase = the Lowercase /
// Uppercase properties; whitespace = White_Space.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::unicode {

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_lowercase(char32_t c);
bool is_uppercase(char32_t c);
bool is_whitespace(char32_t c);

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Malformed input replaced by U+FFFD, one for each maximal subpart of an ill-formed sequence.
std::string to_valid_utf8_lossy(std::string_view s);
// Appends the UTF-8 form of c (U+FFFD for a surrogate or a value beyond U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Decodes the character starting at s[pos]: its value and byte length (U+FFFD and the
// length of the maximal subpart when malformed; length >= 1 while pos < size).
struct Decoded {
  char32_t c;
  std::size_t len;
  bool valid;
};
Decoded decode(std::string_view s, std::size_t pos);

// Iteration over the characters of a UTF-8 text.
class Chars {
 public:
  class iterator {
   public:
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}
    char32_t operator*() const { return decode(s_, pos_).c; }
    iterator& operator++() {
      pos_ += decode(s_, pos_).len;
      return *this;
    }
    iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }
    std::size_t offset() const { return pos_; }

   private:
    std::string_view s_;
    std::size_t pos_ = 0;
  };
  explicit Chars(std::string_view s) : s_(s) {}
  iterator begin() const { return iterator(s_, 0); }
  iterator end() const { return iterator(s_, s_.size()); }

 private:
  std::string_view s_;
};
inline Chars chars(std::string_view s) {
  return Chars(s);
}

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  for (char32_t c : chars(s))
    if (!pred(c)) return false;
  return true;
}
template <class Pred>
bool any_of(std::string_view s, Pred pred) {
  for (char32_t c : chars(s))
    if (pred(c)) return true;
  return false;
}
std::size_t count_chars(std::string_view s);

// Full lower-casing, independent of the locale (final sigma handled in context).
std::string to_lowercase(std::string_view s);
std::string to_uppercase(std::string_view s);

// White_Space removed at both ends / the start / the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace base::unicode
