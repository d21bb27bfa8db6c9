// Which batches are measurements and which only show a dead uplink or a captive portal, built
// from the classifier's own rows so each result looks as a real probe leaves it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/zired/classify.h"
#include "src/zired/evidence.h"

namespace zz::zired::engine {
namespace {

using Kind = LookupOutcome::Kind;

ZiredResult probe(const char* domain) {
  ZiredResult r;
  r.domain = domain;
  return r;
}

// One probe's outcome, by the path it took through the classifier.
using Outcome = std::function<ZiredResult(const char* domain, bool free)>;

Outcome lookup_timed_out() {
  return [](const char* d, bool free) {
    auto r = probe(d);
    classify_lookup(r, {Kind::TimedOut, {}, "failed to lookup address information: timed out"},
                    free);
    return r;
  };
}
Outcome nxdomain() {
  return [](const char* d, bool free) {
    auto r = probe(d);
    classify_lookup(r, {Kind::Failed, {}, "failed to lookup address information: Name unknown"},
                    free);
    return r;
  };
}
// Resolved to `address`, then the request failed for `cause`.
Outcome failed_at(const char* address, FailureCause cause) {
  return [address, cause](const char* d, bool free) {
    auto r = probe(d);
    classify_lookup(r, {Kind::Resolved, {address}, {}}, free);
    classify_request_failure(r, {cause, "error sending request for url (https://x/)"}, free);
    return r;
  };
}
Outcome answered(const char* address, std::uint16_t status, std::string final_url = {}) {
  return [=](const char* d, bool free) {
    auto r = probe(d);
    classify_lookup(r, {Kind::Resolved, {address}, {}}, free);
    classify_response(
        r, {status, "HTTP/1.1", final_url.empty() ? "https://" + std::string(d) + "/" : final_url});
    return r;
  };
}

struct Share {
  int count;
  Outcome outcome;
};

struct EvidenceCase {
  const char* name;
  std::vector<Share> batch;
  // Empty: a measurement; otherwise the start of the reason.
  std::string offline_reason;
};

class EvidenceTest : public ::testing::TestWithParam<EvidenceCase> {};

TEST_P(EvidenceTest, BatchIsAMeasurementOnlyWithEvidenceOfAWorkingPath) {
  const EvidenceCase& c = GetParam();
  // The rule must not depend on whether time-outs count as blocking where the node is.
  for (bool free : {false, true}) {
    SCOPED_TRACE(free ? "free country" : "non-free country");
    std::vector<ZiredResult> results;
    std::vector<std::string> names;
    for (const auto& share : c.batch)
      for (int i = 0; i < share.count; ++i) {
        names.push_back("site" + std::to_string(names.size()) + ".com");
        results.push_back(share.outcome(names.back().c_str(), free));
      }
    const auto reason = unmeasured_reason(results);
    if (c.offline_reason.empty()) {
      EXPECT_FALSE(reason) << *reason;
    } else {
      ASSERT_TRUE(reason);
      EXPECT_EQ(reason->rfind(c.offline_reason, 0), 0u) << *reason;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, EvidenceTest,
    ::testing::Values(
        // A dead uplink: the resolver is routable but silent, then (with a local cache) the
        // targets are silent too, or the router has no route for them.
        EvidenceCase{"DeadUplinkSilentResolver",
                     {{20, lookup_timed_out()}},
                     "no target answered: every lookup and connection timed out"},
        EvidenceCase{"DeadUplinkBehindACachingRouter",
                     {{8, lookup_timed_out()},
                      {7, failed_at("198.18.7.1", FailureCause::Timeout)},
                      {5, failed_at("198.18.7.2", FailureCause::Local)}},
                     "no target answered: every lookup and connection timed out"},
        // A captive portal: every name to its address, its own certificate (or a reset, or a
        // refusal) on 443, some handshakes timing out under load.
        EvidenceCase{"PortalWithItsOwnCertificate",
                     {{20, failed_at("198.18.9.1", FailureCause::Certificate)}},
                     "no target answered: every name resolved to 198.18.9.1"},
        EvidenceCase{"PortalMixingResetsCertificatesAndTimeOuts",
                     {{10, failed_at("198.18.9.1", FailureCause::Certificate)},
                      {6, failed_at("198.18.9.1", FailureCause::Reset)},
                      {4, failed_at("198.18.9.1", FailureCause::Timeout)}},
                     "no target answered: every name resolved to 198.18.9.1"},
        // A gateway that answers every name alike, wherever it points.
        EvidenceCase{"EveryNameUnknown",
                     {{20, nxdomain()}},
                     "no target answered: every target failed alike (dns_failure, dns-nxdomain)"},
        EvidenceCase{"EveryConnectionRefusedAtDifferentAddresses",
                     {{10, failed_at("198.18.1.1", FailureCause::Refused)},
                      {10, failed_at("198.18.1.2", FailureCause::Refused)}},
                     "no target answered: every target failed alike (connection_refused"},
        // Measurements: a target reached proves the path, whatever the rest did.
        EvidenceCase{"OneTargetReachedAmongTimeOuts",
                     {{19, lookup_timed_out()}, {1, answered("198.18.2.1", 200)}},
                     ""},
        EvidenceCase{"CensorWithASinkholeForBlockedNamesOnly",
                     {{12, failed_at("198.18.66.6", FailureCause::Certificate)},
                      {8, answered("198.18.3.1", 200)}},
                     ""},
        EvidenceCase{"ReachedWithStatusesThatAreNotSuccess",
                     {{10, failed_at("198.18.66.6", FailureCause::Reset)},
                      {5, answered("198.18.3.1", 451)},
                      {5, answered("198.18.3.2", 404)}},
                     ""},
        EvidenceCase{"RedirectedAwayIsAnAnswer",
                     {{20, answered("198.18.3.1", 200, "https://block.example.net/")}},
                     ""},
        // Nothing reached, but blocked in several ways at several places: the network's own
        // answers, not a dead link.
        EvidenceCase{"CensorBlockingEveryTargetInSeveralWays",
                     {{8, nxdomain()},
                      {6, failed_at("198.18.4.1", FailureCause::Reset)},
                      {6, failed_at("198.18.4.2", FailureCause::Certificate)}},
                     ""},
        EvidenceCase{"EmptyBatchHasNothingToSend", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zz::zired::engine
