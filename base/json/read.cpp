/*
 * Reads JSON through two sources with matching operations: TextSource scans the bytes from p_ to
 * e_, ValueSource walks a tree that is already built. A reader opens a record or sequence with a
 * begin call, loops on next_key or next_element, and closes with the end call; the Frame carries
 * the position within that container. In the text source the begin and end calls also keep
 * remaining_depth_ balanced. A failure throws ReadError, which parse turns into an error result.
 * In the text source, callers step over a token's first byte before calling parse_ident or
 * parse_str.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/json/record.h"
#include "base/json/utf8.h"
#include "base/json/value.h"

namespace base::json {
namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64:
      return Value(n.u);
    case Number::Kind::i64:
      return Value(n.i);
    case Number::Kind::f64:
      break;
  }
  return Value(n.f);
}

}  // namespace

// ---- TextSource ----

void TextSource::fail_at(std::string_view message, const char* consumed_end) const {
  // Line of the position and the count of bytes of that line up to it.
  std::size_t line = 1;
  const char* line_start = b_;
  // Counts afresh from the start of the text, which costs nothing until something fails. If the
  // last byte consumed was a newline, the position is column 0 of the next line.
  for (const char* q = b_; q < consumed_end; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  throw ReadError{std::string(message) + " at line " + std::to_string(line) + " column " +
                  std::to_string(consumed_end - line_start)};
}

void TextSource::fail_here(std::string message) const {
  fail_at(message, p_);
}

// Counts the byte at p_ as part of the position, for errors about a byte seen but not consumed. In
// "[1 2]" the 2 sits at offset 3, so the error names column 4. At the end of the text there is no
// such byte and the position is that of fail_here.
void TextSource::fail_peek(std::string_view message) const {
  fail_at(message, p_ < e_ ? p_ + 1 : e_);
}

// Returns the next byte without consuming it, or -1 at the end; the unsigned cast keeps byte 0xFF
// apart from -1.
int TextSource::skip_ws() {
  while (p_ < e_ && is_ws(*p_)) ++p_;
  return p_ < e_ ? static_cast<unsigned char>(*p_) : -1;
}

// The caller has consumed the first letter, so rest is "ull" for null. What follows the word is
// left to the next token.
void TextSource::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (p_ == e_) fail_here("EOF while parsing a value");
    if (*p_++ != c) fail_here("expected ident");
  }
}

// Starts after the opening quote and consumes the closing one. Runs without escapes are copied in
// one piece from start to p_, and each escape is decoded between two runs. out is cleared first,
// so callers may reuse one buffer.
void TextSource::parse_str(std::string& out) {
  out.clear();
  const char* start = p_;
  bool ascii = true;
  for (;;) {
    while (p_ < e_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Stays true while no raw byte has its top bit set, which lets plain ASCII strings skip the
      // UTF-8 check at the closing quote.
      ascii &= c < 0x80;
      ++p_;
    }
    if (p_ == e_) fail_here("EOF while parsing a string");
    char c = *p_;
    if (c == '"') {
      out.append(start, p_);
      ++p_;
      if (!ascii && !is_utf8(out)) fail_here("invalid unicode code point");
      return;
    }
    if (c != '\\') {
      ++p_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    out.append(start, p_);
    ++p_;
    if (p_ == e_) fail_here("EOF while parsing a string");
    char esc = *p_++;
    switch (esc) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&]() -> char32_t {
          if (e_ - p_ < 4) {
            p_ = e_;
            fail_here("EOF while parsing a string");
          }
          int v = 0;
          bool bad = false;
          for (int k = 0; k < 4; ++k) {
            int d = hex_digit(p_[k]);
            // A bad digit is only noted; p_ passes all four before failing, so the column lies
            // behind the whole group.
            bad |= d < 0;
            v = v * 16 + (d < 0 ? 0 : d);
          }
          p_ += 4;
          if (bad) fail_here("invalid escape");
          return static_cast<char32_t>(v);
        };
        char32_t n = hex4();
        // A low surrogate cannot come first, and a high one is valid only with an escaped low one
        // directly behind it.
        if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (p_ == e_) fail_here("EOF while parsing a string");
          if (*p_ != '\\') {
            ++p_;
            fail_here("unexpected end of hex escape");
          }
          ++p_;
          if (p_ == e_) fail_here("EOF while parsing a string");
          if (*p_ != 'u') {
            ++p_;
            fail_here("unexpected end of hex escape");
          }
          ++p_;
          char32_t n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
          // Each half carries 10 bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
          // 0x10000 yields U+1F600.
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        detail::append_utf8(out, n);
        break;
      }
      default:
        fail_here("invalid escape");
    }
    start = p_;
  }
}

// For a negative number the caller has consumed the '-', so sign_start steps back to it for the
// floating-point conversion. Non-negative integers come back as u64, negative ones as i64, and
// fractions, exponents and integers out of range as f64.
Number TextSource::parse_number(bool positive) {
  const char* sign_start = positive ? p_ : p_ - 1;
  if (p_ == e_) fail_here("EOF while parsing a value");
  char c = *p_++;
  std::uint64_t acc = 0;
  bool big = false;
  if (c == '0') {
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails.
    if (p_ < e_ && is_digit(*p_)) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    acc = static_cast<std::uint64_t>(c - '0');
    while (p_ < e_ && is_digit(*p_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, so acc never wraps. With acc 1844674407370955161 a 5 still fits
      // and gives UINT64_MAX, while a 6 sets big. Later digits are still consumed, since the value
      // is then converted from the text.
      if (!big && acc > (UINT64_MAX - d) / 10) big = true;
      if (!big) acc = acc * 10 + d;
      ++p_;
    }
  } else {
    fail_here("invalid number");
  }
  bool is_float = big;
  if (p_ < e_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == e_) fail_peek("EOF while parsing a value");
    if (!is_digit(*p_)) fail_peek("invalid number");
    while (p_ < e_ && is_digit(*p_)) ++p_;
  }
  if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == e_) fail_here("EOF while parsing a value");
    if (!is_digit(*p_++)) fail_here("invalid number");
    while (p_ < e_ && is_digit(*p_)) ++p_;
  }
  Number n{};
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::u64;
      n.u = acc;
      return n;
    }
    // Zero is left out so that "-0" becomes the double -0.0, as an integer has no negative zero.
    // Magnitudes above 2^63 also fall through to a double.
    if (acc != 0 && acc <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::i64;
      // 2^63 does not fit int64_t before negation, so this one magnitude is mapped straight to
      // INT64_MIN.
      n.i = acc == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(acc);
      return n;
    }
    n.kind = Number::Kind::f64;
    n.f = -static_cast<double>(acc);
    return n;
  }
  n.kind = Number::Kind::f64;
  auto r = std::from_chars(sign_start, p_, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero (or the nearest subnormal).
    std::string copy(sign_start, p_);
    // from_chars reports both directions with the same error and strtod tells them apart: 1e400
    // gives infinity and fails, 1e-400 gives 0.
    n.f = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(n.f)) fail_here("number out of range");
  }
  return n;
}

void TextSource::enter_depth() {
  // Decrements before testing, so a starting value of n admits n - 1 open containers.
  if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
}

// Needs p_ on an unread byte, with blanks skipped and the end ruled out. Scalars are parsed in
// full to describe them, so a malformed one such as "tru" reports its syntax error and not the
// type mismatch. Containers are named without being entered.
void TextSource::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (*p_) {
    case 'n':
      ++p_;
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      ++p_;
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '-':
      ++p_;
      found = describe(parse_number(false));
      break;
    case '"': {
      ++p_;
      std::string s;
      parse_str(s);
      found = "string " + debug_quote(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (is_digit(*p_)) {
        found = describe(parse_number(true));
        break;
      }
      fail_peek("expected value");
  }
  fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

void TextSource::read_string_into(std::string& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '"') fail_invalid_type(expected);
  ++p_;
  parse_str(out);
}

std::string TextSource::read_string(std::string_view expected) {
  std::string s;
  read_string_into(s, expected);
  return s;
}

bool TextSource::read_bool(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c == 't') {
    ++p_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++p_;
    parse_ident("alse");
    return false;
  }
  fail_invalid_type(expected);
}

Number TextSource::read_number(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c == '-') {
    ++p_;
    return parse_number(false);
  }
  if (is_digit(static_cast<char>(c))) return parse_number(true);
  fail_invalid_type(expected);
}

// On a token that does not start with n, only the blanks before it are consumed, so the value can
// still be read.
bool TextSource::take_null() {
  if (skip_ws() != 'n') return false;
  ++p_;
  parse_ident("ull");
  return true;
}

TextSource::Frame TextSource::begin_record(std::string_view name) {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c == '{' || c == '[') {
    enter_depth();
    ++p_;
    return Frame{c == '[', true};
  }
  fail_invalid_type("struct " + std::string(name));
}

TextSource::Frame TextSource::begin_seq(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '[') fail_invalid_type(expected);
  enter_depth();
  ++p_;
  return Frame{true, true};
}

// Steps over the `,` that stands before every entry of a map or list but the first. False at
// the closing bracket; otherwise the entry's first byte is next.
bool TextSource::next_entry(Frame& f, char close) {
  const bool list = close == ']';
  int c = skip_ws();
  if (c == close) return false;
  // While first is set a comma is not stepped over, so in "[,1]" it is left for the caller to
  // reject.
  if (c == ',' && !f.first) {
    ++p_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!f.first) fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
    f.first = false;
  } else {
    fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
  }
  if (c == close) fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  return true;
}

bool TextSource::next_key(Frame& f, std::string& key) {
  if (!next_entry(f, '}')) return false;
  if (*p_ != '"') fail_peek("key must be a string");
  ++p_;
  parse_str(key);
  return true;
}

void TextSource::enter_value(Frame&) {
  int c = skip_ws();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

void TextSource::skip_value(Frame& f) {
  enter_value(f);
  ignore();
}

// next_key stops at the brace without taking it; this takes it and gives back the level from
// enter_depth. Without this call, later containers would have one level less to use.
void TextSource::end_map(Frame&) {
  int c = skip_ws();
  if (c == '}') {
    ++p_;
    ++remaining_depth_;
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

bool TextSource::next_element(Frame& f) {
  return next_entry(f, ']');
}

void TextSource::end_seq(Frame&) {
  int c = skip_ws();
  if (c == ']') {
    ++p_;
    ++remaining_depth_;
    return;
  }
  if (c == ',') {
    // A reader that wants a fixed number of elements can stop early, so a comma may mean more of
    // them; looking past it tells "[1,]" from "[1,2]".
    ++p_;
    if (skip_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

void TextSource::fail_length(Frame& f, std::size_t found, std::string_view expected) {
  // Takes the bracket first, so the position lies behind it and a syntax error there wins over the
  // length message.
  end_seq(f);
  fail_here("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

void TextSource::end() {
  if (skip_ws() >= 0) fail_peek("trailing characters");
}

// Recurses once per nesting level, so the depth limit also bounds the stack. objects is passed
// down unchanged and applies to nested maps too.
Value TextSource::read_any(Order objects) {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      ++p_;
      parse_ident("ull");
      return Value();
    case 't':
      ++p_;
      parse_ident("rue");
      return Value(true);
    case 'f':
      ++p_;
      parse_ident("alse");
      return Value(false);
    case '-':
      ++p_;
      return number_value(parse_number(false));
    case '"': {
      ++p_;
      std::string s;
      parse_str(s);
      return Value(std::move(s));
    }
    case '[': {
      enter_depth();
      ++p_;
      Frame f{true, true};
      Array a;
      while (next_element(f)) a.push_back(read_any(objects));
      end_seq(f);
      return Value(std::move(a));
    }
    case '{': {
      enter_depth();
      ++p_;
      Frame f{false, true};
      std::vector<Object::Entry> entries;
      std::string key;
      while (next_key(f, key)) {
        enter_value(f);
        Value v = read_any(objects);
        // The moved-from key can be reused, because parse_str clears it. Repeated keys are all
        // collected in text order and passed to from_entries.
        entries.emplace_back(std::move(key), std::move(v));
      }
      end_map(f);
      return Value(Object::from_entries(objects, std::move(entries)));
    }
    default:
      if (is_digit(static_cast<char>(c))) return number_value(parse_number(true));
      fail_peek("expected value");
  }
}

// Skips one well-formed value without keeping it; nesting counts against the same limit.
void TextSource::ignore() {
  int c = skip_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  switch (c) {
    case 'n':
      ++p_;
      parse_ident("ull");
      return;
    case 't':
      ++p_;
      parse_ident("rue");
      return;
    case 'f':
      ++p_;
      parse_ident("alse");
      return;
    case '-':
      ++p_;
      parse_number(false);
      return;
    case '"': {
      ++p_;
      // Parsed into a throwaway string so that bad escapes and bad UTF-8 in a skipped value still
      // fail.
      std::string s;
      parse_str(s);
      return;
    }
    case '[': {
      enter_depth();
      ++p_;
      Frame f{true, true};
      while (next_element(f)) ignore();
      end_seq(f);
      return;
    }
    case '{': {
      enter_depth();
      ++p_;
      Frame f{false, true};
      std::string key;
      while (next_key(f, key)) {
        enter_value(f);
        ignore();
      }
      end_map(f);
      return;
    }
    default:
      if (is_digit(static_cast<char>(c))) {
        parse_number(true);
        return;
      }
      fail_peek("expected value");
  }
}

// ---- ValueSource ----

void ValueSource::fail_here(std::string message) const {
  // A tree has no lines or columns, so the message goes out without a position.
  throw ReadError{std::move(message)};
}

void ValueSource::fail_invalid_type(std::string_view expected) const {
  fail_here("invalid type: " + describe(*cur_) + ", expected " + std::string(expected));
}

std::string ValueSource::read_string(std::string_view expected) {
  if (const std::string* s = cur_->if_string()) return *s;
  fail_invalid_type(expected);
}

bool ValueSource::read_bool(std::string_view expected) {
  if (const bool* b = cur_->if_bool()) return *b;
  fail_invalid_type(expected);
}

Number ValueSource::read_number(std::string_view expected) {
  Number n{};
  if (const auto* u = cur_->if_u64()) {
    n.kind = Number::Kind::u64;
    n.u = *u;
  } else if (const auto* i = cur_->if_i64()) {
    n.kind = Number::Kind::i64;
    n.i = *i;
  } else if (const auto* d = cur_->if_f64()) {
    n.kind = Number::Kind::f64;
    n.f = *d;
  } else {
    fail_invalid_type(expected);
  }
  return n;
}

bool ValueSource::take_null() {
  return cur_->is_null();
}

ValueSource::Frame ValueSource::begin_record(std::string_view name) {
  Frame f;
  if ((f.obj = cur_->if_object()) || (f.arr = cur_->if_array())) return f;
  fail_invalid_type("struct " + std::string(name));
}

ValueSource::Frame ValueSource::begin_seq(std::string_view expected) {
  Frame f;
  if ((f.arr = cur_->if_array())) return f;
  fail_invalid_type(expected);
}

bool ValueSource::next_key(Frame& f, std::string& key) {
  if (f.index >= f.obj->size()) return false;
  const auto& entry = *(f.obj->begin() + static_cast<std::ptrdiff_t>(f.index++));
  key = entry.first;
  // cur_ is not moved here; the value is only noted in pending.
  f.pending = &entry.second;
  return true;
}

bool ValueSource::next_element(Frame& f) {
  if (f.index >= f.arr->size()) return false;
  // Iteration goes by f.arr and f.index, so cur_ may move deeper while an element is read without
  // disturbing the loop.
  cur_ = &(*f.arr)[f.index++];
  return true;
}

void ValueSource::end_seq(Frame& f) {
  // Fires when the reader stopped early: with 3 elements and 2 taken, the message gives length 3.
  if (f.index < f.arr->size()) {
    fail_here("invalid length " + std::to_string(f.arr->size()) +
              ", expected fewer elements in array");
  }
}

void ValueSource::fail_length(Frame&, std::size_t found, std::string_view expected) {
  fail_here("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

base::Result<Value> parse(std::string_view text, Order objects) {
  try {
    TextSource s(text);
    Value v = s.read_any(objects);
    // Without this, "1 2" would parse as 1.
    s.end();
    return v;
  } catch (ReadError& e) {
    // Only ReadError becomes a result; other exceptions, such as a failed allocation, pass
    // through.
    return base::err(std::move(e.message));
  }
}

}  // namespace base::json
