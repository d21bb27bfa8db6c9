/*
 * Checks the Unicode helpers on single characters and on whole UTF-8 strings: classes, counting,
 * case mapping, trimming, validity, decoding and encoding. Most cases sit in tables of input and
 * expected result. The text functions also get malformed bytes: decoding goes on past them and
 * yields U+FFFD in their place, while trimming leaves them as they are.
 */
#include "base/unicode/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace u = base::unicode;

TEST(UnicodeClasses, Characters) {
  struct Case {
    char32_t c;
    bool alpha, numeric, lower, upper, space;
  } cases[] = {
      {U'a', 1, 0, 1, 0, 0},          {U'Z', 1, 0, 0, 1, 0},          {U'7', 0, 1, 0, 0, 0},
      {U'-', 0, 0, 0, 0, 0},          {U'_', 0, 0, 0, 0, 0},          {U'.', 0, 0, 0, 0, 0},
      {U' ', 0, 0, 0, 0, 1},          {U'\t', 0, 0, 0, 0, 1},         {U'\u00a0', 0, 0, 0, 0, 1},
      {U'\u3000', 0, 0, 0, 0, 1},     {U'\u200b', 0, 0, 0, 0, 0},     {U'\u0085', 0, 0, 0, 0, 1},
      {U'ж', 1, 0, 1, 0, 0},          {U'Ж', 1, 0, 0, 1, 0},          {U'日', 1, 0, 0, 0, 0},
      {U'\u0663', 0, 1, 0, 0, 0},  // Arabic-Indic digit three: Nd
      {U'\u216b', 1, 1, 0, 1, 0},  // Roman numeral twelve: Nl, also Alphabetic and Uppercase
      {U'\u00b2', 0, 1, 0, 0, 0},  // superscript two: No
      {U'\u00bd', 0, 1, 0, 0, 0},  // one half: No
      {U'\u00aa', 1, 0, 1, 0, 0},  // feminine ordinal: Lowercase without being Ll
      {U'\u0345', 1, 0, 1, 0, 0},  // combining ypogegrammeni: Alphabetic mark
      {U'\u0301', 0, 0, 0, 0, 0},  // combining acute: neither
      {U'\U0001F600', 0, 0, 0, 0, 0}, {U'\U0001D7D8', 0, 1, 0, 0, 0},  // mathematical double-struck
                                                                       // zero
  };
  for (auto& k : cases) {
    // The code point is printed in hex on failure, as many of these characters are invisible or
    // hard to tell apart.
    EXPECT_EQ(u::is_alphabetic(k.c), k.alpha) << std::hex << unsigned(k.c);
    EXPECT_EQ(u::is_numeric(k.c), k.numeric) << std::hex << unsigned(k.c);
    // Has no column of its own because it must be the union of the two classes: Roman numeral
    // twelve is in both, the combining acute in neither.
    EXPECT_EQ(u::is_alphanumeric(k.c), k.alpha || k.numeric) << std::hex << unsigned(k.c);
    EXPECT_EQ(u::is_lowercase(k.c), k.lower) << std::hex << unsigned(k.c);
    EXPECT_EQ(u::is_uppercase(k.c), k.upper) << std::hex << unsigned(k.c);
    EXPECT_EQ(u::is_whitespace(k.c), k.space) << std::hex << unsigned(k.c);
  }
}

TEST(UnicodeClasses, WholeTextChecks) {
  auto id_char = [](char32_t c) { return u::is_alphanumeric(c) || c == U'-' || c == U'_'; };
  EXPECT_TRUE(u::all_of("абвг", id_char));  // four Cyrillic letters, eight bytes
  EXPECT_EQ(std::string("абвг").size(), 8u);
  EXPECT_TRUE(u::all_of("node-01_ab", id_char));
  EXPECT_FALSE(u::all_of("node.01", id_char));
  EXPECT_FALSE(u::all_of("node 01", id_char));
  // U+FFFD is neither alphanumeric nor one of the two signs, so a malformed byte makes the check
  // fail.
  EXPECT_FALSE(u::all_of("node\xff", id_char));  // malformed byte reads as U+FFFD
  // Empty text passes for any predicate, so a caller that needs at least one character has to test
  // for that separately.
  EXPECT_TRUE(u::all_of("", id_char));
  EXPECT_TRUE(u::any_of("ab!", [](char32_t c) { return c == U'!'; }));
  // Characters of one, two, three and four bytes: ten bytes count as four.
  EXPECT_EQ(u::count_chars("aж日😀"), 4u);
  EXPECT_EQ(u::count_chars("a\xe2\x82"), 2u);  // truncated sequence is one U+FFFD
}

// Lowering may change the length and may depend on the neighbours: the last sigma of a word gets
// its final form, while a sigma standing alone does not.
TEST(UnicodeCase, FullMappings) {
  struct Case {
    const char* in;
    const char* lower;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"ÀÉÎ", "àéî"},
      {"ДОМЕН.РФ", "домен.рф"},
      {"\u0130", "i\u0307"},  // capital I with dot: two characters
      {"ΣΑΣ", "σας"},         // final sigma
      {"Σ", "σ"},
      {"ǅ", "ǆ"},
      {"ß", "ß"},
      {"already lower", "already lower"},
  };
  for (auto& k : cases) EXPECT_EQ(u::to_lowercase(k.in), k.lower) << k.in;
  // Raising may lengthen the text as well: six characters become seven.
  EXPECT_EQ(u::to_uppercase("straße"), "STRASSE");
}

TEST(UnicodeTrim, WhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* all;
    const char* start;
    const char* end;
  } cases[] = {
      {"  x  ", "x", "x  ", "  x"},
      {"\t\n\r x y \n", "x y", "x y \n", "\t\n\r x y"},
      {"\u00a0\u3000x\u2029", "x", "x\u2029", "\u00a0\u3000x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // not White_Space
      {"   ", "", "", ""},
      {"", "", "", ""},
      {"x\xe2\x80", "x\xe2\x80", "x\xe2\x80", "x\xe2\x80"},  // a broken tail is not trimmed
  };
  // The \xe2\x80 of the last row is how U+2029 from the third row begins. Without its third byte
  // it is no white space, and it must come back byte for byte.
  for (auto& k : cases) {
    EXPECT_EQ(u::trim(k.in), k.all) << k.in;
    EXPECT_EQ(u::trim_start(k.in), k.start) << k.in;
    EXPECT_EQ(u::trim_end(k.in), k.end) << k.in;
  }
}

// Bytes that could still begin a valid sequence share one U+FFFD, and a byte that cannot go on
// from them starts anew: \xe2\x82 gives one, but \xe0\x80\xaf gives three, because \x80 may not
// follow \xe0. Some literals are split since a hex escape takes in every hex digit after it, so
// \x80b would be read as one escape.
TEST(Utf8, ValidityAndMaximalSubparts) {
  struct Case {
    // A std::string and not a C string, because one case is a single zero byte and needs its
    // length given.
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},                      // overlong
      {"\xe0\x80\xaf", false, "\uFFFD\uFFFD\uFFFD"},            // overlong three-byte
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x82", false, "\uFFFD"},                            // truncated: one maximal subpart
      {"\xf0\x9f\x98", false, "\uFFFD"},
      {"a\x80"
       "b",
       false,
       "a\uFFFD"
       "b"},
      {"\xe2\x82"
       "a",
       false,
       "\uFFFD"
       "a"},
      {"\xff\xfe", false, "\uFFFD\uFFFD"},
      {std::string("\0", 1), true, std::string("\0", 1)},
  };
  for (auto& k : cases) {
    EXPECT_EQ(u::is_valid_utf8(k.in), k.valid);
    EXPECT_EQ(u::to_valid_utf8_lossy(k.in), k.lossy);
  }
}

TEST(Utf8, DecodeAndEncode) {
  std::string s = "a\xd0\xb6\xf0\x9f\x98\x80";
  std::vector<char32_t> seen;
  std::vector<std::size_t> offsets;
  auto cs = u::chars(s);
  // Written with explicit iterators because a range-based for would hide offset().
  for (auto it = cs.begin(); it != cs.end(); ++it) {
    seen.push_back(*it);
    // The offset is the byte position where the character starts: one byte for the first and two
    // for the second put the third at 3.
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'ж', U'😀'}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3}));
  std::string out;
  // The last two values are a surrogate and a number beyond U+10FFFF. Neither can be encoded, so
  // each is written as U+FFFD and the output stays valid UTF-8.
  for (char32_t c : {U'a', U'ж', U'€', U'😀', char32_t(0xD800), char32_t(0x110000)})
    u::append_utf8(out, c);
  EXPECT_EQ(out, "a\xd0\xb6\xe2\x82\xac\xf0\x9f\x98\x80\uFFFD\uFFFD");
}

}  // namespace
