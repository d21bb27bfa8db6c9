/*
 * Turns Value trees into JSON text, and single values into short phrases for messages. write and
 * write_pretty start write_value at level 0; it recurses through write_array and write_object, all
 * appending to one string. Floats are first split by decimal_of into digits and a point position,
 * which append_f64 lays out for JSON and float_display for messages.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/record.h"
#include "base/json/value.h"

namespace base::json {
namespace {

// Shortest round-trip digits of a finite non-zero double and its decimal point position:
// value = 0.DIGITS x 10^point.
struct Decimal {
  bool negative;
  char digits[24];
  int n;
  int point;
};

// Reads the digits and exponent back out of the scientific text: 1234.5 prints as 1.2345e+03,
// which gives digits 12345, n 5 and point 4. The input must be finite, since inf and nan have no
// such form.
Decimal decimal_of(double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  Decimal out{};
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.n++] = *p;
  }
  int exp = 0;
  // from_chars takes a minus sign but no plus, so the plus of e+03 has to be stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  // Scientific form has one digit before the point and 0.DIGITS has none, hence one more.
  out.point = exp + 1;
  return out;
}

// count must not be negative, as the cast would turn it into a huge length; the callers' branches
// ensure that.
void append_zeros(std::string& out, int count) {
  out.append(static_cast<std::size_t>(count), '0');
}

void write_value(std::string& out, const Value& v, int indent, bool pretty);

void newline(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_array(std::string& out, const Array& a, int indent, bool pretty) {
  out.push_back('[');
  // An empty array stays [] in pretty form too, with no line break inside.
  if (a.empty()) {
    out.push_back(']');
    return;
  }
  bool first = true;
  for (const Value& e : a) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) newline(out, indent + 1);
    write_value(out, e, indent + 1, pretty);
  }
  if (pretty) newline(out, indent);
  out.push_back(']');
}

void write_object(std::string& out, const Object& o, int indent, bool pretty) {
  out.push_back('{');
  if (o.empty()) {
    out.push_back('}');
    return;
  }
  bool first = true;
  // Members come out in the object's own sequence, so its Order decides the text.
  for (const auto& [k, e] : o) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) newline(out, indent + 1);
    append_quoted(out, k);
    out.append(pretty ? ": " : ":");
    write_value(out, e, indent + 1, pretty);
  }
  if (pretty) newline(out, indent);
  out.push_back('}');
}

void write_value(std::string& out, const Value& v, int indent, bool pretty) {
  switch (v.kind()) {
    case Value::Kind::null:
      out.append("null");
      break;
    case Value::Kind::boolean:
      out.append(*v.if_bool() ? "true" : "false");
      break;
    case Value::Kind::u64: {
      // Room enough for the 20 digits of the largest u64; to_chars writes no terminator, so r.ptr
      // marks the end.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.if_u64());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::i64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.if_i64());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::f64:
      append_f64(out, *v.if_f64());
      break;
    case Value::Kind::string:
      append_quoted(out, *v.if_string());
      break;
    case Value::Kind::array:
      write_array(out, *v.if_array(), indent, pretty);
      break;
    case Value::Kind::object:
      write_object(out, *v.if_object(), indent, pretty);
      break;
  }
}

}  // namespace

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    // -0.0 compares equal to 0, so signbit is what keeps its sign.
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  Decimal x = decimal_of(d);
  if (x.negative) out.push_back('-');
  const int n = x.n;
  const int kk = x.point;
  const int k = kk - n;
  // k counts the zeros missing between the last digit and the point: 1e15 has n 1 and kk 16,
  // giving 15 zeros and .0, while 1e16 has kk 17 and falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    out.append(x.digits, static_cast<std::size_t>(n));
    append_zeros(out, kk - n);
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(x.digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(x.digits + kk, static_cast<std::size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values down to 0.00001 (kk -4, four zeros) stay positional; 0.000001 has kk -5 and
    // becomes 1e-6.
    out.append("0.");
    append_zeros(out, -kk);
    out.append(x.digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(x.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(x.digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // run is the start of the bytes not yet copied; they go out in one piece when an escape or the
  // end is met.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for controls.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string write(const Value& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

// Positional notation, never an exponent, with ".0" when no fraction shows.
static std::string float_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  Decimal x = decimal_of(d);
  std::string out = x.negative ? "-" : "";
  if (x.point <= 0) {
    out.append("0.");
    append_zeros(out, -x.point);
    out.append(x.digits, static_cast<std::size_t>(x.n));
  } else if (x.point >= x.n) {
    // 1e20 has point 21 and one digit, so 20 zeros follow where append_f64 would write 1e20.
    out.append(x.digits, static_cast<std::size_t>(x.n));
    append_zeros(out, x.point - x.n);
    out.append(".0");
  } else {
    out.append(x.digits, static_cast<std::size_t>(x.point));
    out.push_back('.');
    out.append(x.digits + x.point, static_cast<std::size_t>(x.n - x.point));
  }
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::i64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::f64:
      break;
  }
  return "floating point `" + float_display(n.f) + "`";
}

// Scalars are shown with their value, containers only by kind, so the phrase does not grow with
// the number of elements.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::u64:
      return describe(Number{Number::Kind::u64, *v.if_u64(), 0, 0});
    case Value::Kind::i64:
      return describe(Number{Number::Kind::i64, 0, *v.if_i64(), 0});
    case Value::Kind::f64:
      return describe(Number{Number::Kind::f64, 0, 0, *v.if_f64()});
    case Value::Kind::string:
      return "string " + debug_quote(*v.if_string());
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return "";
}

}  // namespace base::json
