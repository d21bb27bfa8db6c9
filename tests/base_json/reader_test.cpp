/*
 * Pins the results and exact error texts of the JSON reader for typed records, for untyped values
 * and for conversions from a Value already in memory. Most error cases are table rows that compare
 * the whole message, so both wording and position are fixed. Lines count from 1 and columns count
 * bytes, not characters. Conversions from a Value have no source text, so their messages carry no
 * position.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "tests/base_json/records.h"

namespace {

using base::json::from_value;
using base::json::read;
using base::json::Value;
using testrec::Cfg;
using testrec::Num;
using testrec::Sess;

struct Case {
  const char* input;
  const char* error;  // empty: the read succeeds
};

// Rows that expect success check only that the read succeeds, not what it produced; field values
// are checked by separate assertions in the tests.
template <class T>
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = read<T>(c.input);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << c.input << " -> " << (r.ok() ? "" : r.error());
    } else {
      // On an unexpected success there is no message to compare, so this leaves the function and
      // the remaining rows do not run.
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

// A record can be written as an object or as an array of its fields in order. Keys are
// case-sensitive, so "A" does not fill `a`. Unknown keys are skipped, but their values must still
// be valid JSON: {"z":[1,]} fails on the trailing comma. When both fields are absent, the message
// names only `a`.
TEST(Reader, RecordMessagesWithPositions) {
  // Where a type error points depends on the value. A scalar is consumed first, so {"a":5 gives
  // column 6, while a map or sequence is reported before its opening bracket, so {"a":{} gives
  // column 5. A missing field is reported after the closing brace, and a duplicate right after the
  // second key, before its value is read.
  run_table<Cfg>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "missing field `a` at line 1 column 2"},
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({"b":"x","a":"y"})", ""},
      {R"({"a":"x","a":"y"})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":null,"a":"y"})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"a":5,"b":"x"})", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"({"a":"x","b":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"a":{},"b":"x"})", "invalid type: map, expected a string at line 1 column 5"},
      {R"({"a": [1],"b":"x"})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"a":true})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"({"a":-1.5})",
       "invalid type: floating point `-1.5`, expected a string at line 1 column 9"},
      {R"(["x"])", "invalid length 1, expected struct Cfg with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Cfg with 2 elements at line 1 column 2"},
      {R"(["x","y"])", ""},
      {R"(["x","y","z"])", "trailing characters at line 1 column 10"},
      {R"(["x","y",])", "trailing comma at line 1 column 10"},
      {R"({"a":"x","b":"y"} x)", "trailing characters at line 1 column 19"},
      {"{\"a\":\"x\",\"b\":\"y\"} \n\t\r ", ""},
      {R"({"a":"x","b":"y","c":{"d":[1,2,{"e":null}],"A":-0.5e3}})", ""},
      {R"({"A":"x","B":"y"})", "missing field `a` at line 1 column 17"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Cfg at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct Cfg at line 1 column 1"},
      {"null", "invalid type: null, expected struct Cfg at line 1 column 4"},
      {R"({"a":"x","b":"y",})", "trailing comma at line 1 column 18"},
      {"{\n  \"a\": \"x\"\n}", "missing field `b` at line 3 column 1"},
      {"{\n  \"a\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 8"},
      {R"({"a":"x" "b":"y"})", "expected `,` or `}` at line 1 column 10"},
      {R"({"a" "x"})", "expected `:` at line 1 column 6"},
      {R"({"a":"x\q"})", "invalid escape at line 1 column 9"},
      {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
      {R"({"a":"x")", "EOF while parsing an object at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"a":"\u12G4"})", "invalid escape at line 1 column 12"},
      {"{\"a\":\"x\ty\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {R"({"z":[1,]})", "trailing comma at line 1 column 9"},
      {R"(])", "expected value at line 1 column 1"},
  });
}

TEST(Reader, DecodedKeysAndValues) {
  auto r = read<Cfg>(R"({"\u0061":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t","b":"Привет"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->a, "\xc3\xa9\xf0\x9f\x98\x80\"\\/\b\f\n\r\t");
  EXPECT_EQ(r->b, "Привет");
}

// The kind of a number is settled before the target type is considered. An integer outside the
// field's range is an "invalid value", but a fraction, an exponent or a size beyond 64 bits makes
// it floating point and so an "invalid type" for integer fields: 1e2 is reported as `100.0`. -0
// also counts as floating point. Overflow such as 1e400 is an error, while 1e-400 is accepted.
TEST(Reader, NumberRangesAndKinds) {
  run_table<Num>({
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":65535})", ""},
      {R"({"port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 12"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {R"({"port":1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 11"},
      {R"({"big":18446744073709551615})", ""},
      {R"({"big":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27"},
      {R"({"big":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {R"({"delta":-2147483648})", ""},
      {R"({"delta":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
      {R"({"flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"rate":1e400})", "number out of range at line 1 column 13"},
      {R"({"rate":1e-400})", ""},
      {R"({"rate":1.})", "invalid number at line 1 column 11"},
      {R"({"rate":1e})", "invalid number at line 1 column 11"},
      {R"({"rate":-})", "invalid number at line 1 column 10"},
      {R"({"rate":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 11"},
      {R"({"port":null,"rate":null})", ""},
  });
  // 0.0e0 is floating point by its spelling, so the u64 field big rejects it although its value is
  // zero.
  auto r = read<Num>(R"({"rate":1,"delta":-7,"big":0.0e0,"x":1})");
  EXPECT_FALSE(r.ok());
  // The reverse direction is allowed: the integer 1 is accepted for the f64 field rate. A field
  // left out of the input stays empty.
  auto ok = read<Num>(R"({"rate":1,"delta":-7,"port":8,"flag":false})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok->rate, 1.0);
  EXPECT_EQ(*ok->delta, -7);
  EXPECT_EQ(*ok->port, 8);
  EXPECT_EQ(*ok->flag, false);
  EXPECT_FALSE(ok->big.has_value());
}

// Null is accepted for alt and handle but not for wg or tags: the default of tags covers an absent
// key, not an explicit null. Errors inside a nested record are positioned there, so the missing
// `config` in {"id":"1","wg":{} is reported at column 17, the inner closing brace. In array form
// Sess with three of its five elements is rejected.
TEST(Reader, NestedRecordsOptionalAndDefaulted) {
  run_table<Sess>({
      {R"({"id":"1","wg":null})", "invalid type: null, expected struct Wg at line 1 column 19"},
      {R"({"id":"1","wg":[]})",
       "invalid length 0, expected struct Wg with 2 elements at line 1 column 17"},
      {R"({"id":"1","wg":{}})", "missing field `config` at line 1 column 17"},
      {R"({"wg":{"config":"c"}})", "missing field `id` at line 1 column 21"},
      {R"({"id":"1"})", "missing field `wg` at line 1 column 10"},
      {R"({"id":"1","wg":{"config":"c"},"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 41"},
      {R"({"id":"1","wg":{"config":"c"},"tags":"t"})",
       "invalid type: string \"t\", expected a sequence at line 1 column 40"},
      {R"({"id":"1","wg":{"config":"c"},"alt":{"config":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 47"},
      {R"(["1",["c"],null,[],null])", ""},
      {R"(["1",["c"],null])",
       "invalid length 3, expected struct Sess with 5 elements at line 1 column 16"},
      {R"(["1",["c","a","x"],null,[],null])", "trailing characters at line 1 column 15"},
  });
  // The one-element array is enough for wg and leaves client_address empty. tags is absent, so it
  // receives its default of one element.
  auto r = read<Sess>(R"({"id":"1","wg":["c"],"alt":null,"handle":"h"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->wg.config, "c");
  EXPECT_FALSE(r->wg.client_address.has_value());
  EXPECT_FALSE(r->alt.has_value());
  ASSERT_EQ(r->tags.size(), 1u);
  EXPECT_EQ(r->tags[0], "default");
  EXPECT_EQ(*r->handle, "h");
  // The JSON key clientAddress fills the member client_address. Tags given in the input replace
  // the default instead of being added to it.
  auto a = read<Sess>(
      R"({"id":"1","wg":{"config":"c","clientAddress":"10.0.0.2/32"},"tags":["x","y"]})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a->wg.client_address, "10.0.0.2/32");
  EXPECT_EQ(a->tags, (std::vector<std::string>{"x", "y"}));
}

// json_name is the name that error messages print after "struct", and json_fields ties each JSON
// key to a member. defaulted lets the key, or the array element, be absent.
struct One {
  std::vector<std::string> list;
  static constexpr std::string_view json_name = "One";
  static constexpr auto json_fields() {
    return std::tuple{base::json::defaulted("list", &One::list)};
  }
};
// Same layout as One but declared with field, so an empty array fails for lack of its element.
struct OneRequired {
  std::vector<std::string> list;
  static constexpr std::string_view json_name = "OneRequired";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("list", &OneRequired::list)};
  }
};

// Also fixes the singular "1 element" in the message. An error in a list element points at that
// element: {"list":[1 is 10 bytes long, hence column 10.
TEST(Reader, SingleFieldRecords) {
  EXPECT_EQ(read<OneRequired>("[]").error(),
            "invalid length 0, expected struct OneRequired with 1 element at line 1 column 2");
  EXPECT_TRUE(read<One>("[]").ok());
  EXPECT_TRUE(read<One>("{}").ok());
  EXPECT_EQ(read<One>(R"({"list":null})").error(),
            "invalid type: null, expected a sequence at line 1 column 12");
  EXPECT_EQ(read<One>(R"({"list":[1]})").error(),
            "invalid type: integer `1`, expected a string at line 1 column 10");
}

TEST(Reader, RecursionLimit) {
  // Builds n nested arrays. 127 levels are accepted, and the 128th opening bracket fails at once,
  // hence column 128.
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(base::json::parse(nest(127)).ok());
  auto deep = base::json::parse(nest(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // The record itself is the first level; a skipped value nests under it.
  EXPECT_TRUE(read<Cfg>(R"({"a":"x","b":"y","z":)" + nest(126) + "}").ok());
  // One level deeper than the accepted case above. {"z": takes 5 bytes, so the 127th bracket,
  // which is the 128th level, sits at column 132.
  auto skipped = read<Cfg>(R"({"z":)" + nest(127) + "}");
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error(), "recursion limit exceeded at line 1 column 132");
  // Very deep input fails early without exhausting the stack.
  EXPECT_FALSE(base::json::parse(std::string(1 << 20, '[')).ok());
}

TEST(Reader, UntypedValues) {
  // Without an order argument, keys come out sorted by byte value: "B", then "_c", then "a". A
  // repeated key keeps its last value, so "b" is 3.0.
  auto v =
      base::json::parse(R"({"b":1,"a":-2,"b":3.0,"_c":[true,null,"s"],"B":18446744073709551615})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(base::json::write(*v),
            R"({"B":18446744073709551615,"_c":[true,null,"s"],"a":-2,"b":3.0})");
  // In insertion order a repeated key keeps its first place but takes the last value, so "b" stays
  // ahead of "a" and becomes 3.0.
  auto ins = base::json::parse(R"({"b":1,"a":-2,"b":3.0})", base::json::Order::insertion);
  ASSERT_TRUE(ins.ok());
  EXPECT_EQ(base::json::write(*ins), R"({"b":3.0,"a":-2})");
  auto many =
      base::json::parse(R"({"k":1,"j":2,"k":3,"i":4,"j":5,"k":6})", base::json::Order::insertion);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(base::json::write(*many), R"({"k":6,"j":5,"i":4})");
  std::string big = "{";
  // 40000 members use only 30000 distinct keys, so the values from 30000 on overwrite keys 0 to
  // 9999. Key "7" is first 7 and ends as 30007.
  for (int i = 0; i < 40000; ++i)
    big += (i ? ",\"" : "\"") + std::to_string(i % 30000) + "\":" + std::to_string(i);
  big += "}";
  for (auto order : {base::json::Order::insertion, base::json::Order::sorted}) {
    auto b = base::json::parse(big, order);  // stays fast with many keys
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->if_object()->size(), 30000u);
    EXPECT_EQ(*b->find("7")->if_u64(), 30007u);
  }
  // Each number keeps the kind it was parsed as: negative integers are i64, other integers u64,
  // and those with a fraction f64.
  EXPECT_TRUE(v->find("a")->if_i64());
  EXPECT_TRUE(v->find("b")->if_f64());
  EXPECT_TRUE(base::json::parse("1")->if_u64());
  EXPECT_TRUE(base::json::parse("1.0")->if_f64());
  // Equality compares the kind as well, so 1 and 1.0 differ.
  EXPECT_FALSE(*base::json::parse("1") == *base::json::parse("1.0"));
  // The lowest i64 value still parses as an integer; one below it falls back to floating point.
  EXPECT_EQ(base::json::parse("-9223372036854775808")->if_i64() ? 1 : 0, 1);
  EXPECT_TRUE(base::json::parse("-9223372036854775809")->if_f64());
  EXPECT_EQ(base::json::parse("[1,2").error(), "EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(base::json::parse("[1 2]").error(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(base::json::parse("{\"a\":1").error(),
            "EOF while parsing an object at line 1 column 6");
  EXPECT_EQ(base::json::parse("nul").error(), "EOF while parsing a value at line 1 column 3");
  // The number ends before the second dot, so the rest counts as trailing characters from column
  // 4.
  EXPECT_EQ(base::json::parse("1.5.3").error(), "trailing characters at line 1 column 4");
}

TEST(ValueReader, MessagesWithoutPosition) {
  using base::json::Array;
  using base::json::Object;
  struct VCase {
    Value v;
    const char* error;
  };
  Object only_a;
  only_a.set("a", "x");
  // The keys are set in the opposite order to the fields and with one extra, which shows that
  // fields are found by name and unknown keys ignored.
  Object both;
  both.set("b", "y");
  both.set("a", "x");
  both.set("extra", Array{1, 2});
  std::vector<VCase> strings = {
      {Value(5), "invalid type: integer `5`, expected a string"},
      {Value(), "invalid type: null, expected a string"},
      {Value(Object()), "invalid type: map, expected a string"},
      {Value(Array{}), "invalid type: sequence, expected a string"},
      {Value(false), "invalid type: boolean `false`, expected a string"},
      {Value(2.0), "invalid type: floating point `2.0`, expected a string"},
      {Value("ok"), ""},
  };
  for (const auto& c : strings) {
    auto r = from_value<std::string>(c.v);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Three elements for a two-field record give a different message here than when reading text.
  // The whole length is known in advance, so it is reported as "invalid length 3" rather than as
  // trailing characters.
  std::vector<VCase> cfgs = {
      {Value(Array{"x"}), "invalid length 1, expected struct Cfg with 2 elements"},
      {Value(Array{"x", "y", "z"}), "invalid length 3, expected fewer elements in array"},
      {Value(only_a), "missing field `b`"},
      {Value("s"), "invalid type: string \"s\", expected struct Cfg"},
      {Value(both), ""},
      {Value(Array{"x", "y"}), ""},
  };
  for (const auto& c : cfgs) {
    auto r = from_value<Cfg>(c.v);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(from_value<std::uint16_t>(Value(70000)).error(),
            "invalid value: integer `70000`, expected u16");
  // A string quoted in a message is escaped again, so its quote and newline appear as \" and \n.
  EXPECT_EQ(from_value<std::uint32_t>(Value("a\"b\n")).error(),
            "invalid type: string \"a\\\"b\\n\", expected u32");
  Object wg;
  wg.set("config", "c");
  Object sess;
  sess.set("wg", wg);
  sess.set("id", "1");
  auto nested = from_value<Sess>(Value(sess));
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(nested->wg.config, "c");
  EXPECT_EQ(nested->tags, std::vector<std::string>{"default"});
  // The elements follow the field order of Sess, with nullptr standing for a JSON null in alt.
  auto arr = from_value<Sess>(Value(Array{"1", Array{"c"}, nullptr, Array{"t"}, "h"}));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(arr->handle, "h");
  EXPECT_EQ(from_value<Sess>(Value(Array{"1", Array{}, nullptr})).error(),
            "invalid length 0, expected struct Wg with 2 elements");
  // Setting the key again replaces the earlier object, so the required nested record now meets a
  // null.
  sess.set("wg", nullptr);
  EXPECT_EQ(from_value<Sess>(Value(sess)).error(), "invalid type: null, expected struct Wg");
  auto none = from_value<std::optional<std::string>>(Value());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A value other than null is checked against the inner type, so the message asks for a string
  // and does not mention that it is optional.
  auto some = from_value<std::optional<std::string>>(Value(7));
  EXPECT_EQ(some.error(), "invalid type: integer `7`, expected a string");
}

TEST(Reader, FoundStringsInDebugForm) {
  auto r = read<std::uint8_t>("\"tab\\there \\u0001 \\u0301 \\u00a0 é\"");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid type: string \"tab\\there \\u{1} \\u{301} \\u{a0} é\", expected u8 at line 1 "
            "column 35");
}

}  // namespace
