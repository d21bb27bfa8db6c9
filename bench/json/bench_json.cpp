// Our reader against nlohmann-json on the node's own documents: node.json, a results batch of
// 20 probe results and a leaderboard reply. Both sides fill the same structs from the same text;
// a second pair compares untyped parsing. Prints the time ratio ours / nlohmann per document.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "src/api/community.h"
#include "src/config/config.h"
#include "src/zired/result.h"

namespace {

using base::json::field;
using NodeConfig = zz::config::NodeConfig;
using Result = zz::zired::ZiredResult;
using LeaderboardNode = zz::api::LeaderboardNode;
using Leaderboard = zz::api::LeaderboardApiResponse;

// The submission payload: the node writes it key by key, so it has no record of its own; this
// is its shape over the node's result record.
struct Batch {
  // batch_text initialises this struct by position, so moving or inserting a member here shifts
  // values there, and between the neighbouring strings the compiler would not notice.
  std::string node_id, node_country, node_type, timestamp, submission_id;
  std::optional<std::string> zired_mode, vpn_region;
  std::vector<Result> results;
  static constexpr std::string_view json_name = "SubmissionPayload";
  static constexpr auto json_fields() {
    using B = Batch;
    // Each JSON key is tied to its member by pointer. nl_batch looks up the same keys by hand, so
    // a key renamed here must be renamed there too, or its at() throws on the text written from
    // this table.
    return std::tuple{field("nodeId", &B::node_id),
                      field("nodeCountry", &B::node_country),
                      field("nodeType", &B::node_type),
                      field("timestamp", &B::timestamp),
                      field("submissionId", &B::submission_id),
                      field("ziredMode", &B::zired_mode),
                      field("vpnRegion", &B::vpn_region),
                      field("results", &B::results)};
  }
};

// ---- the same structs filled through nlohmann ----

template <class T>
std::optional<T> opt(const nlohmann::json& j, const char* key) {
  // A missing key and an explicit null both become nullopt, which is why this uses find and not
  // at. A present value of the wrong type still throws from get.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

NodeConfig nl_node(const nlohmann::json& j) {
  // Filled by position, in the same order as node_text. at() makes all six keys mandatory: a
  // missing one throws.
  return {j.at("nodeId").get<std::string>(),       j.at("nodeToken").get<std::string>(),
          j.at("country").get<std::string>(),      j.at("city").get<std::string>(),
          j.at("registeredAt").get<std::string>(), j.at("version").get<std::string>()};
}

Batch nl_batch(const nlohmann::json& j) {
  Batch b;
  b.node_id = j.at("nodeId").get<std::string>();
  b.node_country = j.at("nodeCountry").get<std::string>();
  b.node_type = j.at("nodeType").get<std::string>();
  b.timestamp = j.at("timestamp").get<std::string>();
  b.submission_id = j.at("submissionId").get<std::string>();
  b.zired_mode = opt<std::string>(j, "ziredMode");
  b.vpn_region = opt<std::string>(j, "vpnRegion");
  // Mandatory keys go through at() and throw when absent; those that a result may lack go through
  // opt, so a successful probe without error fields still loads.
  for (const auto& e : j.at("results")) {
    Result r;
    r.target_url = e.at("targetUrl").get<std::string>();
    r.domain = e.at("domain").get<std::string>();
    r.category = e.at("category").get<std::string>();
    r.node_id = e.at("nodeId").get<std::string>();
    r.node_country = e.at("nodeCountry").get<std::string>();
    r.success = e.at("success").get<bool>();
    r.latency_ms = opt<std::int64_t>(e, "latencyMs");
    // nlohmann narrows numbers without a range check, so a status above 65535 would wrap here.
    // batch_text writes 200 or leaves the field unset.
    r.http_status = opt<std::uint16_t>(e, "httpStatus");
    r.error_type = opt<std::string>(e, "errorType");
    r.error_detail = opt<std::string>(e, "errorDetail");
    r.is_blocked = e.at("isBlocked").get<bool>();
    r.block_type = opt<std::string>(e, "blockType");
    r.confidence = e.at("confidence").get<double>();
    r.dns_resolved = opt<std::string>(e, "dnsResolved");
    r.tls_version = opt<std::string>(e, "tlsVersion");
    r.timestamp = e.at("timestamp").get<std::string>();
    r.blocking_entity = opt<std::string>(e, "blockingEntity");
    r.blocking_type = opt<std::string>(e, "blockingType");
    r.blockpage_hash = opt<std::string>(e, "blockpageHash");
    r.sni_blocked = opt<bool>(e, "sniBlocked");
    r.dns_poisoned = opt<bool>(e, "dnsPoisoned");
    r.cert_fingerprint = opt<std::string>(e, "certFingerprint");
    b.results.push_back(std::move(r));
  }
  return b;
}

Leaderboard nl_leaderboard(const nlohmann::json& j) {
  Leaderboard l;
  for (const auto& e : j.at("leaderboard")) {
    LeaderboardNode n;
    n.id = e.at("id").get<std::string>();
    n.display_name = opt<std::string>(e, "display_name");
    // value() covers only a missing key, with the given default; a null that is present would
    // throw. display_name therefore goes through opt, since leaderboard_text leaves some names
    // unset.
    n.country = e.value("country", std::string());
    n.total_probes = e.value("total_probes", std::uint64_t{0});
    n.trust_score = e.value("trust_score", 0.0);
    n.streak_days = e.value("streak_days", std::uint32_t{0});
    n.contest_points = e.value("contest_points", std::uint64_t{0});
    l.leaderboard.push_back(std::move(n));
  }
  return l;
}

// ---- documents ----

std::string node_text() {
  NodeConfig c{"node-7f3a9c2e41b8",
               "tok_5b8e2d7f1a9c4e6b8d2f7a1c9e4b6d8f",
               "DE",
               "Berlin",
               "2026-12-16T08:00:00.123+00:00",
               "1.14.1"};
  return base::json::write_pretty(c);
}

std::string batch_text() {
  Batch b{"node-7f3a9c2e41b8",
          "DE",
          "community",
          "2026-12-16T08:15:00.5+00:00",
          "9f1c2e7a5b3d4c8e9a1b2c3d4e5f6a7b",
          "direct",
          std::nullopt,
          {}};
  // Success and failure are mixed so that the optional fields vary between records: i = 0, 5, 10
  // and 15 fail and carry the error and block fields, while the other 16 carry a status of 200.
  for (int i = 0; i < 20; ++i) {
    Result r;
    r.target_url = "https://example" + std::to_string(i) + ".org";
    r.domain = "example" + std::to_string(i) + ".org";
    r.category = i % 2 ? "news" : "social";
    r.node_id = b.node_id;
    r.node_country = "DE";
    r.success = i % 5 != 0;
    // Runs from 120 for the first result to 253 for the last (120 + 19 * 7).
    r.latency_ms = 120 + i * 7;
    if (r.success) r.http_status = 200;
    if (!r.success) {
      r.error_type = "tcp_timeout";
      r.error_detail = "operation timed out for url (https://example" + std::to_string(i) + ".org)";
      r.is_blocked = true;
      r.block_type = "tcp-timeout";
      r.confidence = 0.6;
    }
    r.dns_resolved = "93.184.216." + std::to_string(i);
    r.tls_version = "HTTP/1.1";
    r.timestamp = "2026-12-16T08:15:00.12345+00:00";
    b.results.push_back(std::move(r));
  }
  return base::json::write(b);
}

std::string leaderboard_text() {
  Leaderboard l;
  // Every third node, from i = 0, has no name: 17 of 50. The other names hold a non-ASCII letter,
  // so the readers also meet text beyond plain ASCII. The unsigned casts rely on the small loop
  // bound: at i = 49 the probes are 8187 and the points 451, but from i = 271 the probe count
  // would go negative and wrap.
  for (int i = 0; i < 50; ++i) {
    LeaderboardNode n{
        "node-" + std::to_string(100000 + i),
        i % 3 ? std::optional<std::string>("Probe \u00e9 " + std::to_string(i)) : std::nullopt,
        i % 2 ? "DE" : "IR",
        static_cast<std::uint64_t>(10000 - i * 37),
        87.5 - i * 0.25,
        static_cast<std::uint32_t>(i % 30),
        static_cast<std::uint64_t>(500 - i)};
    l.leaderboard.push_back(std::move(n));
  }
  return base::json::write(l);
}

// Built once during static initialisation, before main, and never changed. The benchmark lambdas
// and the Doc pointers in main refer to these strings while the benchmarks run, so they need
// static lifetime.
const std::string kNode = node_text();
const std::string kBatch = batch_text();
const std::string kBoard = leaderboard_text();

// Times text to filled struct in one call, including the destruction of the result at the end of
// each iteration. A failed read marks the run as an error; Collect then drops it, and main prints
// no ratio for that document.
template <class T>
void ours_typed(benchmark::State& st, const std::string& text) {
  for (auto _ : st) {
    auto r = base::json::read<T>(text);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

// The timed work is both steps: parse builds a complete json tree, then fill copies from it into
// the struct. Freeing the temporary tree and the struct is timed as well, which matches what
// ours_typed measures. Errors surface as exceptions, which nothing here catches.
template <class F>
void nlohmann_typed(benchmark::State& st, const std::string& text, F fill) {
  for (auto _ : st) {
    auto r = fill(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

// Measures building and freeing the untyped value only, with no struct to fill. Throughput is the
// document's size times the iterations, as in the other three, so the figures compare directly.
void ours_untyped(benchmark::State& st, const std::string& text) {
  for (auto _ : st) {
    auto v = base::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void nlohmann_untyped(benchmark::State& st, const std::string& text) {
  for (auto _ : st) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

// Collects each run's time per iteration so that main can print the ratios.
class Collect : public benchmark::ConsoleReporter {
 public:
  // Keyed by full benchmark name, such as "typed/node.json/ours". Values are nanoseconds as long
  // as the runs keep the library's default time unit.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregates such as the mean over repetitions are left out, and so are failed runs. With
      // repetitions, each run overwrites the one before, so the last one supplies the ratio.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    // Without this call the usual console table would vanish, since this reporter takes the place
    // of the default one.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  struct Doc {
    const char* name;
    const std::string* text;
  };
  // Names follow kind/document/side and are rebuilt piece by piece in the ratio loop below, so
  // both places must agree. Adding an Arg to a registration would append a suffix to its name, and
  // the lookup would miss it.
  benchmark::RegisterBenchmark("typed/node.json/ours",
                               [](benchmark::State& s) { ours_typed<NodeConfig>(s, kNode); });
  benchmark::RegisterBenchmark("typed/node.json/nlohmann",
                               [](benchmark::State& s) { nlohmann_typed(s, kNode, nl_node); });
  benchmark::RegisterBenchmark("typed/results_batch/ours",
                               [](benchmark::State& s) { ours_typed<Batch>(s, kBatch); });
  benchmark::RegisterBenchmark("typed/results_batch/nlohmann",
                               [](benchmark::State& s) { nlohmann_typed(s, kBatch, nl_batch); });
  benchmark::RegisterBenchmark("typed/leaderboard/ours",
                               [](benchmark::State& s) { ours_typed<Leaderboard>(s, kBoard); });
  benchmark::RegisterBenchmark("typed/leaderboard/nlohmann", [](benchmark::State& s) {
    nlohmann_typed(s, kBoard, nl_leaderboard);
  });
  for (auto d :
       {Doc{"node.json", &kNode}, Doc{"results_batch", &kBatch}, Doc{"leaderboard", &kBoard}}) {
    // The lambdas run after this loop has ended, so they capture a copy of the pointer and not the
    // loop variable d.
    const std::string* t = d.text;
    benchmark::RegisterBenchmark((std::string("untyped/") + d.name + "/ours").c_str(),
                                 [t](benchmark::State& s) { ours_untyped(s, *t); });
    benchmark::RegisterBenchmark((std::string("untyped/") + d.name + "/nlohmann").c_str(),
                                 [t](benchmark::State& s) { nlohmann_untyped(s, *t); });
  }
  // Takes the library's own flags, such as a filter, out of argv before the run.
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  // Returns only after the selected benchmarks have finished, so reporter.ns is complete when the
  // ratios are computed.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio = our time / nlohmann time (below 1.0: ours is faster)\n");
  for (const char* kind : {"typed", "untyped"}) {
    for (const char* doc : {"node.json", "results_batch", "leaderboard"}) {
      std::string base = std::string(kind) + "/" + doc + "/";
      auto o = reporter.ns.find(base + "ours");
      auto n = reporter.ns.find(base + "nlohmann");
      // A filter or a failed run can leave one side without a time; such a pair is skipped, as a
      // ratio needs both.
      if (o == reporter.ns.end() || n == reporter.ns.end()) continue;
      std::printf("%-8s %-14s ours %10.0f ns  nlohmann %10.0f ns  ratio %.2f\n", kind, doc,
                  o->second, n->second, o->second / n->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
