/*
 * Pins the exact text the JSON writer produces, then checks that parsing that text gives the same
 * data back. The first tests compare output for floats, strings, nested values, key order and
 * records; the round-trip tests feed written text to the parser. Exact comparison means that any
 * change in number format, spacing or key order shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json/json.h"
#include "tests/base_json/records.h"

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

TEST(Writer, Floats) {
  struct C {
    double d;
    const char* text;
  };
  // The switch to exponent form is pinned on both sides: 1e15 is written in full and 1e16 is not,
  // 0.00001 is written in full and 0.000001 is not. Whole values keep ".0", so they read back as
  // floats and not integers. NaN and infinity have no JSON form and become null.
  const C cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {87.0, "87.0"},
      {0.85, "0.85"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {1.2345678901234568e-5, "0.000012345678901234568"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-6, "1.25e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::write(Value(c.d)), c.text) << c.text;
}

TEST(Writer, Strings) {
  // The length 18 counts the embedded NUL and the z after it. DEL, the slash and the two-byte
  // character pass through unescaped.
  EXPECT_EQ(base::json::write(Value(std::string("a\"b\\c\n\t\b\f\r\x01\x1f\x7f/\xc3\xa9\0z", 18))),
            "\"a\\\"b\\\\c\\n\\t\\b\\f\\r\\u0001\\u001f\x7f/\xc3\xa9\\u0000z\"");
}

TEST(Writer, CompactAndPretty) {
  Object inner;
  inner.set("b", nullptr);
  Object o;
  o.set("a", Array{1, Value(inner), -3, 2.0, "x", true});
  o.set("c", Object());
  o.set("d", Array{});
  EXPECT_EQ(base::json::write(Value(o)), R"({"a":[1,{"b":null},-3,2.0,"x",true],"c":{},"d":[]})");
  EXPECT_EQ(base::json::write_pretty(Value(o)),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    },\n    -3,\n    2.0,\n    "
            "\"x\",\n    true\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

TEST(Writer, ObjectOrders) {
  Object ins;
  Object sorted(base::json::Order::sorted);
  // The second "b" must not add a key or move the first one. The sorted object goes by byte value:
  // B is 0x42, _ is 0x5f, a is 0x61, and the accented letter starts with 0xc3, so it comes last.
  for (const char* k : {"b", "\xc3\xa9", "_x", "B", "a", "b"}) {
    ins.set(k, k);
    sorted.set(k, k);
  }
  EXPECT_EQ(base::json::write(Value(ins)),
            "{\"b\":\"b\",\"\xc3\xa9\":\"\xc3\xa9\",\"_x\":\"_x\",\"B\":\"B\",\"a\":\"a\"}");
  EXPECT_EQ(base::json::write(Value(sorted)),
            "{\"B\":\"B\",\"_x\":\"_x\",\"a\":\"a\",\"b\":\"b\",\"\xc3\xa9\":\"\xc3\xa9\"}");
  EXPECT_TRUE(sorted.erase("a"));
  EXPECT_EQ(sorted.find("a"), nullptr);
  EXPECT_EQ(*sorted.find("b")->if_string(), "b");
}

TEST(Writer, RecordsInDeclarationOrder) {
  testrec::Sess s;
  s.id = "i";
  s.wg.config = "c";
  EXPECT_EQ(base::json::write(s),
            R"({"id":"i","wg":{"config":"c","clientAddress":null},"alt":null,"tags":["default"]})");
  // Set but empty, which must stay distinct from unset: the key now appears in the output and
  // survives reading back.
  s.handle = "";
  s.alt = testrec::Wg{"z", "10.0.0.2"};
  EXPECT_EQ(
      base::json::write(s),
      R"({"id":"i","wg":{"config":"c","clientAddress":null},"alt":{"config":"z","clientAddress":"10.0.0.2"},"tags":["default"],"handle":""})");
  auto back = base::json::read<testrec::Sess>(base::json::write_pretty(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->alt->client_address, "10.0.0.2");
  EXPECT_EQ(back->handle, "");
}

TEST(RoundTrip, DoublesReadBackExactly) {
  // The fixed seed makes a failing value reproducible.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike a uniform range, reach very large, very small and negative values alike.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // These are written as null and could not come back as doubles.
    if (!std::isfinite(d)) continue;
    std::string text = base::json::write(Value(d));
    auto v = base::json::parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error();
    ASSERT_TRUE(v->if_f64()) << text;
    // Comparing bytes also tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::memcmp(v->if_f64(), &d, sizeof d), 0) << text;
  }
}

TEST(RoundTrip, ValuesAndText) {
  // The texts are already in the writer's compact form, so output can be compared byte for byte.
  // They include the largest unsigned and the smallest signed 64-bit integers, which a double
  // could not hold together with their neighbours.
  const char* docs[] = {
      R"({"_cachedAt":1700000000,"nodeId":"n","results":[{"confidence":0.0,"x":null}],"ziredMode":"vpn"})",
      R"([[],{},"",0,-1,18446744073709551615,-9223372036854775808,1.5,true,false,null])",
      "\"\\u0000\\u001f\xf0\x9f\x98\x80\"",
  };
  for (const char* d : docs) {
    auto v = base::json::parse(d);
    ASSERT_TRUE(v.ok()) << d;
    EXPECT_EQ(base::json::write(*v), d);
    auto again = base::json::parse(base::json::write_pretty(*v));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *v);
  }
}

}  // namespace
