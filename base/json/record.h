#pragma once
// Typed records: declare the fields once, get reading (from text or from a parsed value) and
// writing.
//
//   struct NodeConfig {
//     std::string node_id;
//     std::optional<std::string> city;          // optional: missing or null is none; written as
//     null std::optional<std::string> handle;        // see omitted_when_none below
//     std::vector<Entry> entries;               // with defaulted(): missing keeps this initial
//     value static constexpr std::string_view json_name = "NodeConfig"; static constexpr auto
//     json_fields() {
//       using namespace base::json;
//       return std::tuple{field("nodeId", &NodeConfig::node_id), field("city", &NodeConfig::city),
//                         omitted_when_none("handle", &NodeConfig::handle),
//                         defaulted("entries", &NodeConfig::entries)};
//     }
//   };
//   base::json::read<NodeConfig>(text)    -> Result<NodeConfig>, messages end " at line L column C"
//   base::json::from_value<NodeConfig>(v) -> the same messages without a position (IPC arguments)
//   base::json::to_value(cfg), write(cfg), write_pretty(cfg): the fields in declaration order
//
// Reading rules: keys match exactly, unknown keys are skipped (their values must still be valid
// JSON), a key given twice fails "duplicate field `k`", the first missing required key in
// declaration order fails "missing field `k`", wrong kinds fail "invalid type: <found>, expected
// <kind>", out-of-range numbers "invalid value: <found>, expected <kind>". A record may also come
// as an array of its values in declaration order; too few values fail "invalid length N, expected
// struct X with M elements" unless the missing ones are all defaulted, too many fail "trailing
// characters".
//
// Other field types: specialise Codec<T> with `static constexpr std::string_view expected`,
// `template <class S> static void read(S& s, T& out)` (use s.read_string(expected) and friends,
// s.fail_here("unknown variant ...") for a bad value) and `static Value to_value(const T&)`.
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"

namespace base::json {

template <class T, class = void>
struct Codec;

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class Owner, class M>
struct Field {
  std::string_view key;
  M Owner::*member;
  bool defaulted = false;
  bool omit_none = false;
};

// Required, unless the member is a std::optional (then missing or null gives none).
template <class O, class M>
constexpr Field<O, M> field(std::string_view key, M O::*member) {
  return {key, member, false, false};
}
// Missing gives the member's initial value; null is still a type error unless M is optional.
template <class O, class M>
constexpr Field<O, M> defaulted(std::string_view key, M O::*member) {
  return {key, member, true, false};
}
// Optional, and left out of written documents when none.
template <class O, class M>
constexpr Field<O, std::optional<M>> omitted_when_none(std::string_view key,
                                                       std::optional<M> O::*member) {
  return {key, member, false, true};
}

// A number as the reader found it.
struct Number {
  enum class Kind { u64, i64, f64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.5`", "string \"x\"", "map", ...: the found value in messages.
std::string describe(const Value& v);
std::string describe(const Number& n);

// Thrown inside the readers only; the entry points turn it into an error text.
struct ReadError {
  std::string message;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Reads from JSON text, the way a streaming reader would: errors carry the position.
class TextSource {
 public:
  struct Frame {
    bool seq = false;
    bool first = true;
  };

  explicit TextSource(std::string_view text)
      : p_(text.data()), b_(text.data()), e_(p_ + text.size()) {}

  std::string read_string(std::string_view expected);
  void read_string_into(std::string& out, std::string_view expected);
  bool read_bool(std::string_view expected);
  Number read_number(std::string_view expected);
  // Consumes a null if one comes next.
  bool take_null();
  Value read_any(Order objects = Order::sorted);

  Frame begin_record(std::string_view name);
  Frame begin_seq(std::string_view expected);
  // Map frames: the next key, or false at the closing brace (which end_map then consumes).
  bool next_key(Frame& f, std::string& key);
  void enter_value(Frame& f);
  void skip_value(Frame& f);
  void end_map(Frame& f);
  // Sequence frames: whether another element follows.
  bool next_element(Frame& f);
  void end_seq(Frame& f);
  [[noreturn]] void fail_length(Frame& f, std::size_t found, std::string_view expected);

  // After the value: only white space may follow.
  void end();

  [[noreturn]] void fail_here(std::string message) const;

 private:
  [[noreturn]] void fail_at(std::string_view message, const char* consumed_end) const;
  [[noreturn]] void fail_peek(std::string_view message) const;
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  int skip_ws();
  bool next_entry(Frame& f, char close);
  void parse_ident(std::string_view rest);
  void parse_str(std::string& out);
  Number parse_number(bool positive);
  void enter_depth();
  void ignore();

  const char* p_;
  const char* b_;
  const char* e_;
  int remaining_depth_ = 128;
};

// Reads from a parsed value: the same messages, without positions.
class ValueSource {
 public:
  struct Frame {
    const Object* obj = nullptr;
    const Array* arr = nullptr;
    std::size_t index = 0;
    const Value* pending = nullptr;
  };

  explicit ValueSource(const Value& v) : cur_(&v) {}

  std::string read_string(std::string_view expected);
  void read_string_into(std::string& out, std::string_view expected) {
    out = read_string(expected);
  }
  bool read_bool(std::string_view expected);
  Number read_number(std::string_view expected);
  bool take_null();
  Value read_any(Order = Order::sorted) { return *cur_; }

  Frame begin_record(std::string_view name);
  Frame begin_seq(std::string_view expected);
  bool next_key(Frame& f, std::string& key);
  void enter_value(Frame& f) { cur_ = f.pending; }
  void skip_value(Frame&) {}
  void end_map(Frame&) {}
  bool next_element(Frame& f);
  void end_seq(Frame& f);
  [[noreturn]] void fail_length(Frame& f, std::size_t found, std::string_view expected);
  void end() {}

  [[noreturn]] void fail_here(std::string message) const;

 private:
  [[noreturn]] void fail_invalid_type(std::string_view expected) const;
  const Value* cur_;
};

// ---- Codecs of the common types ----

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  template <class S>
  static void read(S& s, std::string& out) {
    s.read_string_into(out, expected);
  }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  template <class S>
  static void read(S& s, bool& out) {
    out = s.read_bool(expected);
  }
  static Value to_value(bool v) { return Value(v); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expected = detail::int_name<I>();
  template <class S>
  static void read(S& s, I& out) {
    Number n = s.read_number(expected);
    using L = std::numeric_limits<I>;
    switch (n.kind) {
      case Number::Kind::u64:
        if (n.u <= static_cast<std::uint64_t>(L::max())) {
          out = static_cast<I>(n.u);
          return;
        }
        break;
      case Number::Kind::i64:
        if constexpr (std::is_signed_v<I>) {
          if (n.i >= static_cast<std::int64_t>(L::min())) {
            out = static_cast<I>(n.i);
            return;
          }
        }
        break;
      case Number::Kind::f64:
        s.fail_here("invalid type: " + describe(n) + ", expected " + std::string(expected));
    }
    s.fail_here("invalid value: " + describe(n) + ", expected " + std::string(expected));
  }
  static Value to_value(I v) { return Value(v); }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr std::string_view expected = sizeof(F) == 4 ? "f32" : "f64";
  template <class S>
  static void read(S& s, F& out) {
    Number n = s.read_number(expected);
    switch (n.kind) {
      case Number::Kind::u64:
        out = static_cast<F>(n.u);
        break;
      case Number::Kind::i64:
        out = static_cast<F>(n.i);
        break;
      case Number::Kind::f64:
        out = static_cast<F>(n.f);
        break;
    }
  }
  static Value to_value(F v) { return Value(static_cast<double>(v)); }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expected = "any valid JSON value";
  template <class S>
  static void read(S& s, Value& out) {
    out = s.read_any();
  }
  static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = "option";
  template <class S>
  static void read(S& s, std::optional<T>& out) {
    if (s.take_null()) {
      out.reset();
      return;
    }
    T v{};
    Codec<T>::read(s, v);
    out = std::move(v);
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  template <class S>
  static void read(S& s, std::vector<T>& out) {
    out.clear();
    auto f = s.begin_seq(expected);
    while (s.next_element(f)) {
      out.emplace_back();
      Codec<T>::read(s, out.back());
    }
    s.end_seq(f);
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

namespace detail {

template <class T, class S, class F>
void read_field(S& s, T& out, const F& f) {
  using M = std::remove_reference_t<decltype(out.*(f.member))>;
  Codec<M>::read(s, out.*(f.member));
}

template <class T, class S, std::size_t... I>
void read_record_map(S& s, T& out, typename S::Frame& frame, std::index_sequence<I...>) {
  constexpr auto fields = T::json_fields();
  constexpr std::size_t n = sizeof...(I);
  std::bitset<n == 0 ? 1 : n> seen;
  std::string key;
  while (s.next_key(frame, key)) {
    std::size_t idx = n;
    ((idx == n && std::get<I>(fields).key == key ? (idx = I, 0) : 0), ...);
    if (idx == n) {
      s.skip_value(frame);
      continue;
    }
    if (seen[idx]) s.fail_here("duplicate field `" + key + "`");
    seen[idx] = true;
    s.enter_value(frame);
    ((idx == I ? (read_field(s, out, std::get<I>(fields)), 0) : 0), ...);
  }
  s.end_map(frame);
  auto check = [&](std::size_t i, const auto& f) {
    if (seen[i]) return;
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    if constexpr (IsOptional<M>::value) {
      if (!f.defaulted) (out.*(f.member)).reset();
    } else {
      if (!f.defaulted) s.fail_here("missing field `" + std::string(f.key) + "`");
    }
  };
  (check(I, std::get<I>(fields)), ...);
}

template <class T, class S, std::size_t... I>
void read_record_seq(S& s, T& out, typename S::Frame& frame, std::index_sequence<I...>) {
  constexpr auto fields = T::json_fields();
  bool ended = false;
  std::size_t got = 0;
  auto one = [&](const auto& f) {
    if (!ended && s.next_element(frame)) {
      read_field(s, out, f);
      ++got;
      return;
    }
    ended = true;
    if (!f.defaulted) {
      s.fail_length(frame, got,
                    "struct " + std::string(T::json_name) + " with " +
                        std::to_string(sizeof...(I)) +
                        (sizeof...(I) == 1 ? " element" : " elements"));
    }
  };
  (one(std::get<I>(fields)), ...);
  s.end_seq(frame);
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  template <class S>
  static void read(S& s, T& out) {
    auto frame = s.begin_record(T::json_name);
    constexpr auto n = std::tuple_size_v<decltype(T::json_fields())>;
    if (frame_is_seq(frame)) {
      detail::read_record_seq(s, out, frame, std::make_index_sequence<n>{});
    } else {
      detail::read_record_map(s, out, frame, std::make_index_sequence<n>{});
    }
  }
  static Value to_value(const T& v) {
    Object o(Order::insertion);
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                using M = std::remove_cvref_t<decltype(m)>;
                if constexpr (detail::IsOptional<M>::value) {
                  if (f.omit_none && !m) return;
                }
                o.set(std::string(f.key), Codec<M>::to_value(m));
              }(),
              ...);
        },
        T::json_fields());
    return Value(std::move(o));
  }

 private:
  static bool frame_is_seq(const TextSource::Frame& f) { return f.seq; }
  static bool frame_is_seq(const ValueSource::Frame& f) { return f.arr != nullptr; }
};

// ---- Entry points ----

// Reads a whole document as T; nothing but white space may follow the value.
template <class T>
base::Result<T> read(std::string_view text) {
  try {
    TextSource s(text);
    T out{};
    Codec<T>::read(s, out);
    s.end();
    return out;
  } catch (ReadError& e) {
    return base::err(std::move(e.message));
  }
}

// Reads T from an already parsed value (IPC arguments): messages without a position.
template <class T>
base::Result<T> from_value(const Value& v) {
  try {
    ValueSource s(v);
    T out{};
    Codec<T>::read(s, out);
    return out;
  } catch (ReadError& e) {
    return base::err(std::move(e.message));
  }
}

template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

template <class T>
requires(!std::same_as<T, Value>) std::string write(const T& v) {
  return write(to_value(v));
}

template <class T>
requires(!std::same_as<T, Value>) std::string write_pretty(const T& v) {
  return write_pretty(to_value(v));
}

}  // namespace base::json
