#pragma once
// Untyped JSON values: integers and floats kept apart, objects either in insertion order (records
// we write) or sorted by key bytes (documents kept as data, where a repeated key means last wins).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace base::json {

class Value;
using Array = std::vector<Value>;

enum class Order { insertion, sorted };

class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  explicit Object(Order order = Order::insertion);

  Order order() const { return order_; }
  // Replaces the value of an existing key; an insertion-ordered object keeps the key's first place.
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  // Builds an object from entries in reading order in O(n log n); a repeated key keeps its
  // last value (and, insertion-ordered, its first place).
  static Object from_entries(Order order, std::vector<Entry> entries);

  // Same entries in the same sequence.
  bool operator==(const Object& other) const;

 private:
  std::size_t lower_bound(std::string_view key) const;

  Order order_;
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind { null, boolean, u64, i64, f64, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Non-negative integers are held as u64 whatever their C++ type, as a reader would see them.
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const {
    return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64;
  }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Null when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_f64() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // The member of an object, or null for a missing key or a value that is no object.
  const Value* find(std::string_view key) const;

  // Integers compare by value across u64/i64; an integer never equals a float.
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

inline Object::Object(Order order) : order_(order) {}
inline std::size_t Object::size() const {
  return entries_.size();
}
inline bool Object::empty() const {
  return entries_.empty();
}
inline std::vector<Object::Entry>::const_iterator Object::begin() const {
  return entries_.begin();
}
inline std::vector<Object::Entry>::const_iterator Object::end() const {
  return entries_.end();
}

// Whole-document reader: every rule of the typed reader (depth 128, trailing characters,
// " at line L column C") with objects built in the given order.
base::Result<Value> parse(std::string_view text, Order objects = Order::sorted);

// Compact form: no white space. Pretty form: two-space indentation, "key": value, no final newline.
// Floats always carry a fraction or an exponent ("0.0", "1e20"); NaN and infinities become null.
std::string write(const Value& value);
std::string write_pretty(const Value& value);

// The shortest text that reads back as the same double, in the writers' form.
void append_f64(std::string& out, double d);
// A JSON string literal with the writers' escapes (", \, controls; everything else as is).
void append_quoted(std::string& out, std::string_view s);

// Strict check for text read from files.
bool is_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, putting one U+FFFD for each maximal subpart of an ill-formed sequence.
std::string utf8_lossy(std::string_view bytes);
// The quoted debug form of a text: double quotes, backslash escapes for quotes, backslashes,
// \t \r \n \0, and \u{hex} for other controls and for characters that do not print alone.
std::string debug_quote(std::string_view text);

}  // namespace base::json
