// Which batches are measurements, which need the service's answer to count and which never do,
// built from the classifier's own rows so each result looks as a real probe leaves it.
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

using EvKind = Evidence::Kind;

struct EvidenceCase {
  const char* name;
  std::vector<Share> batch;
  EvKind kind;
  // The start of the reason; empty for a measurement.
  std::string reason;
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
    const Evidence e = batch_evidence(results);
    EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(c.kind)) << e.reason;
    if (c.reason.empty())
      EXPECT_EQ(e.reason, "");
    else
      EXPECT_EQ(e.reason.rfind(c.reason, 0), 0u) << e.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, EvidenceTest,
    ::testing::Values(
        // A DNS outage or a dead uplink whose resolver is routable but silent: never a
        // measurement, whatever the service says.
        EvidenceCase{"EveryLookupTimedOut",
                     {{20, lookup_timed_out()}},
                     EvKind::None,
                     "no target answered: every lookup timed out"},
        // Everything else where no target gave an HTTP answer needs the service's own answer in
        // the same turn: a dead uplink behind a caching router fails that proof, a censor that
        // blocks the whole batch passes it.
        EvidenceCase{"DeadUplinkBehindACachingRouter",
                     {{8, lookup_timed_out()},
                      {7, failed_at("198.18.7.1", FailureCause::Timeout)},
                      {5, failed_at("198.18.7.2", FailureCause::Local)}},
                     EvKind::NeedsProof,
                     "no target answered: every lookup and connection timed out"},
        EvidenceCase{"SomeLookupsTimedOutTheRestUnknown",
                     {{19, lookup_timed_out()}, {1, nxdomain()}},
                     EvKind::NeedsProof,
                     "no target answered: every target failed, in different ways"},
        // One sinkhole (or a portal) for every name, with its own certificate or a reset.
        EvidenceCase{"EveryNameToOneAddressWithItsOwnCertificate",
                     {{20, failed_at("198.18.9.1", FailureCause::Certificate)}},
                     EvKind::NeedsProof,
                     "no target answered: every name resolved to 198.18.9.1"},
        EvidenceCase{"EveryNameToOneAddressMixingResetsCertificatesAndTimeOuts",
                     {{10, failed_at("198.18.9.1", FailureCause::Certificate)},
                      {6, failed_at("198.18.9.1", FailureCause::Reset)},
                      {4, failed_at("198.18.9.1", FailureCause::Timeout)}},
                     EvKind::NeedsProof,
                     "no target answered: every name resolved to 198.18.9.1"},
        EvidenceCase{"EveryNameUnknown",
                     {{20, nxdomain()}},
                     EvKind::NeedsProof,
                     "no target answered: every target failed alike (dns_failure, dns-nxdomain)"},
        EvidenceCase{"EveryHandshakeResetAtTheTargetsOwnAddresses",
                     {{10, failed_at("198.18.1.1", FailureCause::Reset)},
                      {10, failed_at("198.18.1.2", FailureCause::Reset)}},
                     EvKind::NeedsProof,
                     "no target answered: every target failed alike (connection_reset, tcp-reset)"},
        // Honest DNS and a portal taking every TLS connection: certificates on most, resets on
        // the rest, at the targets' own addresses: no longer a measurement by itself.
        EvidenceCase{"HonestNamesPortalCertificatesAndResets",
                     {{14, failed_at("198.18.4.1", FailureCause::Certificate)},
                      {6, failed_at("198.18.4.2", FailureCause::Reset)}},
                     EvKind::NeedsProof,
                     "no target answered: every target failed, in different ways"},
        EvidenceCase{"CensorBlockingEveryTargetInSeveralWays",
                     {{8, nxdomain()},
                      {6, failed_at("198.18.4.1", FailureCause::Reset)},
                      {6, failed_at("198.18.4.2", FailureCause::Certificate)}},
                     EvKind::NeedsProof,
                     "no target answered: every target failed, in different ways"},
        // Measurements: a target's HTTP answer proves the path, whatever the rest did.
        EvidenceCase{"OneTargetReachedAmongTimeOuts",
                     {{19, lookup_timed_out()}, {1, answered("198.18.2.1", 200)}},
                     EvKind::Measured,
                     ""},
        EvidenceCase{"CensorWithASinkholeForBlockedNamesOnly",
                     {{12, failed_at("198.18.66.6", FailureCause::Certificate)},
                      {8, answered("198.18.3.1", 200)}},
                     EvKind::Measured,
                     ""},
        EvidenceCase{"ReachedWithStatusesThatAreNotSuccess",
                     {{10, failed_at("198.18.66.6", FailureCause::Reset)},
                      {5, answered("198.18.3.1", 451)},
                      {5, answered("198.18.3.2", 404)}},
                     EvKind::Measured,
                     ""},
        EvidenceCase{"RedirectedAwayIsAnAnswer",
                     {{20, answered("198.18.3.1", 200, "https://block.example.net/")}},
                     EvKind::Measured,
                     ""},
        EvidenceCase{"EmptyBatchHasNothingToSend", {}, EvKind::Measured, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zz::zired::engine
