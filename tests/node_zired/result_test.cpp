// The result record as the service receives it.
#include <gtest/gtest.h>

#include "src/zired/result.h"

namespace zz::zired {
namespace {

// Compares the whole JSON text, so adding, renaming or moving a field fails here. Unset optionals
// are written as null rather than left out, and a confidence of zero keeps its decimal as 0.0.
TEST(ZiredResult, FreshRecordWritesAll22KeysInOrder) {
  // 1767225600 seconds is midnight UTC at the start of 2026; the added 250 ms must come out as the
  // .250 fraction.
  const auto t =
      base::time::SystemTime(std::chrono::seconds(1767225600) + std::chrono::milliseconds(250));
  auto r =
      ZiredResult::make("https://web.whatsapp.com", "whatsapp.com", "messaging", "node-1", "DE", t);
  EXPECT_EQ(
      base::json::write(r),
      R"({"targetUrl":"https://web.whatsapp.com","domain":"whatsapp.com","category":"messaging",)"
      R"("nodeId":"node-1","nodeCountry":"DE","success":false,"latencyMs":null,"httpStatus":null,)"
      R"("errorType":null,"errorDetail":null,"isBlocked":false,"blockType":null,"confidence":0.0,)"
      R"("dnsResolved":null,"tlsVersion":null,"timestamp":"2026-01-01T00:00:00.250+00:00",)"
      R"("blockingEntity":null,"blockingType":null,"blockpageHash":null,"sniBlocked":null,)"
      R"("dnsPoisoned":null,"certFingerprint":null})");
}

TEST(ZiredResult, FilledValuesAndEscapes) {
  auto r = ZiredResult::make("https://a.example", "a.example", "news", "n", "IR",
                             base::time::SystemTime(std::chrono::seconds(1767225600)));
  r.success = true;
  r.latency_ms = 1234;
  r.http_status = 451;
  r.confidence = 0.95;
  r.error_detail = "say \"no\"\n";
  // Goes through a value tree first, which must keep the key order too: the search below expects
  // latencyMs directly before httpStatus.
  const auto v = base::json::to_value(r);
  const auto* o = v.if_object();
  ASSERT_NE(o, nullptr);
  // Filling fields must not add or drop keys.
  EXPECT_EQ(o->size(), 22u);
  const std::string text = base::json::write(v);
  EXPECT_NE(text.find(R"("latencyMs":1234,"httpStatus":451,)"), std::string::npos);
  EXPECT_NE(text.find(R"("confidence":0.95,)"), std::string::npos);
  EXPECT_NE(text.find(R"("errorDetail":"say \"no\"\n")"), std::string::npos);
  // With whole seconds the fraction is left out, not written as .000.
  EXPECT_NE(text.find(R"("timestamp":"2026-01-01T00:00:00+00:00")"), std::string::npos);
}

}  // namespace
}  // namespace zz::zired
