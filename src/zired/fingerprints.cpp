/*
 * Recognises a filter's block page by searching the page text for fixed phrases, hosts and
 * addresses. Matching ignores case: a lower-cased copy of the pattern table is built once and
 * searched in the equally lower-cased body. Table order decides between rows, so moving a row can
 * change the result for a page that fits several.
 */
#include "src/zired/fingerprints.h"

#include "base/unicode/unicode.h"

namespace zz::zired {

// Hosts and addresses are the ones these filters' block pages are documented to redirect to or
// name; none of them holds a word the probe's classifier looks for.
const std::array<BlockpageFingerprint, 13> BLOCKPAGE_FINGERPRINTS = {{
    {"iran-tic",
     "Iran Telecommunications Company",
     "government-mandated",
     {"10.10.34.34", "10.10.34.35", "peyvandha.ir"}},
    {"russia-roskomnadzor",
     "Roskomnadzor",
     "government-direct",
     {"rkn.gov.ru", "eais.rkn.gov.ru", "blocklist.rkn.gov.ru"}},
    {"china-gfw",
     "Great Firewall of China",
     "government-firewall",
     {"Connection reset by peer", "ERR_CONNECTION_RESET"}},
    {"turkey-btk", "BTK (Turkey)", "government-mandated", {"5651", "internet.btk.gov.tr", "BTK"}},
    {"saudi-citc",
     "CITC (Saudi Arabia)",
     "government-mandated",
     {"internet.gov.sa", "citc.gov.sa", "CITC"}},
    {"uae-tra", "TRA (UAE)", "government-mandated", {"tra.gov.ae", "tdra.gov.ae"}},
    {"pakistan-pta",
     "PTA (Pakistan)",
     "government-mandated",
     {"pta.gov.pk", "surfguard", "This site is blocked"}},
    {"indonesia-kominfo",
     "Kominfo (Indonesia)",
     "government-mandated",
     {"trustpositif", "kominfo.go.id", "internet sehat"}},
    {"india-dot",
     "DoT (India)",
     "government-mandated",
     {"blocked as per instructions", "Department of Telecom", "dot.gov.in"}},
    {"fortiguard",
     "Fortinet FortiGuard",
     "isp-filter",
     {"FortiGuard", "fortinet", "Web Filter Block"}},
    {"netsweeper", "Netsweeper", "isp-filter", {"netsweeper", "webfilter", "categorized as"}},
    {"bluecoat", "Blue Coat Systems", "isp-filter", {"Blue Coat", "ProxySG"}},
    {"cisco-umbrella",
     "Cisco Umbrella",
     "corporate-filter",
     {"block.opendns.com", "blocked by Cisco", "OpenDNS"}},
}};

namespace {
// The row pointer refers to the constant table, which lives as long as the program; only the
// patterns are copied.
struct LoweredRow {
  const BlockpageFingerprint* row;
  std::vector<std::string> patterns;
};

// Built on the first call, which C++ makes thread-safe, and not rebuilt afterwards. That call must
// come after static initialization, because the source rows hold vectors that are filled at
// start-up.
const std::vector<LoweredRow>& lowered_table() {
  static const std::vector<LoweredRow> table = [] {
    std::vector<LoweredRow> t;
    for (const auto& row : BLOCKPAGE_FINGERPRINTS) {
      LoweredRow r{&row, {}};
      for (auto p : row.patterns) r.patterns.push_back(base::unicode::to_lowercase(p));
      t.push_back(std::move(r));
    }
    return t;
  }();
  return table;
}
}  // namespace

// A body naming both "BTK" and "FortiGuard" yields turkey-btk, since that row stands earlier. The
// match owns its strings, so it does not depend on the body or the table.
std::optional<FingerprintMatch> fingerprint_blockpage(std::string_view body) {
  if (body.empty()) return std::nullopt;
  const std::string lowered = base::unicode::to_lowercase(body);
  for (const auto& r : lowered_table()) {
    for (const auto& p : r.patterns) {
      if (lowered.find(p) != std::string::npos) {
        return FingerprintMatch{std::string(r.row->id), std::string(r.row->entity),
                                std::string(r.row->blocking_type)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace zz::zired
