// The built-in tables as data: targets, batches, fingerprints, free countries, canonical hosts.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>

#include "src/zired/batch.h"
#include "src/zired/classify.h"
#include "src/zired/fingerprints.h"

namespace zz::zired {
namespace {

TEST(Targets, SixtyTwoDistinctRowsInEightCategoryGroups) {
  // The groups lie one after another in this order, and 12+8+12+10+8+3+3+6 makes the 62 rows.
  // Adding a target means raising its group's count and the totals here and in the batch tests.
  const std::vector<std::pair<std::string, int>> groups = {
      {"social", 12}, {"messaging", 8}, {"news", 12},     {"privacy", 10},
      {"rights", 8},  {"search", 3},    {"reference", 3}, {"tech", 6}};
  std::size_t row = 0;
  for (const auto& [category, count] : groups) {
    // The row number runs on across the groups, so messaging covers indexes 12 to 19. The bounds
    // check is an ASSERT because the next line indexes the table.
    for (int i = 0; i < count; ++i, ++row) {
      ASSERT_LT(row, ZIRED_TARGETS.size());
      EXPECT_EQ(ZIRED_TARGETS[row].category, category) << "row " << row + 1;
    }
  }
  EXPECT_EQ(row, 62u);
  // A set drops duplicates, so a size of 62 proves that no domain occurs twice.
  std::set<std::string_view> domains;
  for (const auto& t : ZIRED_TARGETS) domains.insert(t.domain);
  EXPECT_EQ(domains.size(), 62u);
}

TEST(Targets, DomainAndUrlForms) {
  const std::set<std::string> tlds = {"com", "org", "net", "me", "ca"};
  for (std::size_t i = 0; i < ZIRED_TARGETS.size(); ++i) {
    const auto& t = ZIRED_TARGETS[i];
    SCOPED_TRACE(std::string(t.domain));
    EXPECT_GE(t.domain.size(), 5u);
    EXPECT_LE(t.domain.size(), 18u);
    EXPECT_FALSE(t.domain.starts_with("www."));
    // Takes the text after the last dot. Without a dot, rfind gives npos, adding 1 wraps to 0, and
    // the whole name is looked up and rejected.
    EXPECT_TRUE(tlds.count(std::string(t.domain.substr(t.domain.rfind('.') + 1))));
    // Indexes 12 and 13 are the first two messaging rows, which are probed at their web. host
    // while the domain stays bare. Inserting a row before them shifts these indexes.
    const std::string expected = (i == 12 || i == 13) ? "https://web." : "https://";
    EXPECT_EQ(t.url, expected + std::string(t.domain));
    // The URL appears in the client's error texts, which must not look like a cause.
    for (const char* word : {"refused", "reset", "certificate", "SSL", "tls"}) {
      EXPECT_EQ(t.url.find(word), std::string_view::npos) << word;
    }
  }
}

// Gives the 0-based row by pointer subtraction, so the pointer must point into ZIRED_TARGETS
// itself; a copy of a row would not do.
std::size_t row_of(const ZiredTarget* t) {
  return static_cast<std::size_t>(t - ZIRED_TARGETS.data());
}

TEST(Batches, RotateThroughTheTableAndWrap) {
  // The offset is global and carries over from earlier calls, so the batch tests set it before
  // counting rows.
  ZIRED_OFFSET = 0;
  std::vector<std::size_t> starts;  // 1-based first rows
  for (int i = 0; i < 5; ++i) {
    auto b = get_next_batch();
    ASSERT_EQ(b.size(), BATCH_SIZE);
    starts.push_back(row_of(b.front()) + 1);
    // Rows within a batch are consecutive modulo 62, even where the batch runs over the end of the
    // table.
    for (std::size_t j = 1; j < b.size(); ++j) EXPECT_EQ(row_of(b[j]), (row_of(b[0]) + j) % 62);
  }
  // The offsets are 0, 20, 40, 60 and 80. The last wraps to 80 - 62 = 18, which is row 19, so a
  // new round does not restart at row 1.
  EXPECT_EQ(starts, (std::vector<std::size_t>{1, 21, 41, 61, 19}));
  // The fourth batch: rows 61, 62, then 1-18.
  ZIRED_OFFSET = 60;
  auto fourth = get_next_batch();
  EXPECT_EQ(row_of(fourth[0]) + 1, 61u);
  EXPECT_EQ(row_of(fourth[1]) + 1, 62u);
  EXPECT_EQ(row_of(fourth[2]) + 1, 1u);
  EXPECT_EQ(row_of(fourth[19]) + 1, 18u);

  // After 31 batches every row was probed exactly 10 times and the rotation is back at row 1.
  ZIRED_OFFSET = 0;
  // 31 batches of 20 rows are 620 picks, exactly ten rounds of 62. It is the smallest number of
  // batches that ends on a full round, since 20 and 62 share the factor 2.
  std::map<std::size_t, int> seen;
  for (int i = 0; i < 31; ++i)
    for (auto* t : get_next_batch()) ++seen[row_of(t)];
  EXPECT_EQ(seen.size(), 62u);
  for (auto& [row, n] : seen) EXPECT_EQ(n, 10) << row;
  EXPECT_EQ(row_of(get_next_batch()[0]), 0u);
}

TEST(Batches, ConcurrentTakersGetDistinctBatches) {
  ZIRED_OFFSET = 0;
  // Sized before the threads start: each thread writes only its own element, so the vector needs
  // no lock and must not grow meanwhile.
  std::vector<std::size_t> firsts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < firsts.size(); ++i)
    threads.emplace_back([&, i] { firsts[i] = row_of(get_next_batch()[0]); });
  for (auto& t : threads) t.join();
  // Eight steps of 20 start at rows 0, 20, 40, 60, 18, 38, 58 and 16 after wrapping, all
  // different. Two threads that read the same offset would give a repeated start and a smaller
  // set.
  EXPECT_EQ(std::set<std::size_t>(firsts.begin(), firsts.end()).size(), firsts.size());
  // The counter holds 8 * 20 = 160, not 160 modulo 62: it keeps growing, and the wrap applies only
  // when rows are picked.
  EXPECT_EQ(ZIRED_OFFSET.load(), 160u);
}

TEST(Fingerprints, TableShape) {
  // An ASSERT, because the loop over the ids below indexes the table up to 13 entries.
  ASSERT_EQ(BLOCKPAGE_FINGERPRINTS.size(), 13u);
  std::size_t patterns = 0;
  for (const auto& f : BLOCKPAGE_FINGERPRINTS) patterns += f.patterns.size();
  EXPECT_EQ(patterns, 36u);
  // The order is checked as well as the names, since a body that matches several entries gets the
  // earliest one.
  const std::vector<std::string_view> ids = {
      "iran-tic",      "russia-roskomnadzor", "china-gfw", "turkey-btk", "saudi-citc", "uae-tra",
      "pakistan-pta",  "indonesia-kominfo",   "india-dot", "fortiguard", "netsweeper", "bluecoat",
      "cisco-umbrella"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(BLOCKPAGE_FINGERPRINTS[i].id, ids[i]);
  // The blocking types form a closed set; an entry with a new one fails until it is listed here.
  const std::set<std::string_view> types = {"government-mandated", "government-direct",
                                            "government-firewall", "isp-filter",
                                            "corporate-filter"};
  for (const auto& f : BLOCKPAGE_FINGERPRINTS) EXPECT_TRUE(types.count(f.blocking_type)) << f.id;
}

TEST(Fingerprints, MatchingRules) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  };
  // Matching ignores case and finds a pattern anywhere in the body, with no regard to word
  // boundaries. An empty body matches nothing.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"<p>nothing to see</p>", std::nullopt},
      {"cOnNeCtIoN ReSeT bY pEeR", "china-gfw"},
      {"fortinet ... BTK", "turkey-btk"},    // table order decides
      {"order 1565190", "turkey-btk"},       // "5651" inside a longer number
      {"bluecoat appliance", std::nullopt},  // "Blue Coat" needs the blank
      {"categorizedas", std::nullopt},
      {"our webfilter says no", "netsweeper"},
      {"BLOC\u212AED BY CISCO", "cisco-umbrella"},  // Kelvin sign lower-cases to "k"
      {"redirect to http://10.10.34.35/", "iran-tic"},
      {"see https://eais.rkn.gov.ru/", "russia-roskomnadzor"},
      {"Web Filter Block Override", "fortiguard"},
      {"PROXYSG", "bluecoat"},
      {"internet sehat dan aman", "indonesia-kominfo"},
  };
  for (const auto& c : cases) {
    auto m = fingerprint_blockpage(c.body);
    // Stops the test when only one side has a value, so that reading c.id below is valid whenever
    // m is set.
    ASSERT_EQ(m.has_value(), c.id.has_value()) << c.body;
    if (m) {
      EXPECT_EQ(m->id, *c.id) << c.body;
    }
  }
  // The underscore spelling of the error leads to the same entry as the spaced one in the table
  // above; here the entity and type that come with the match are checked too.
  auto gfw = fingerprint_blockpage("ERR_CONNECTION_RESET");
  ASSERT_TRUE(gfw);
  EXPECT_EQ(gfw->entity, "Great Firewall of China");
  EXPECT_EQ(gfw->blocking_type, "government-firewall");
}

TEST(FreeCountries, ExactCaseSensitiveSet) {
  const auto& free = engine::free_countries();
  // The size together with the 14 lookups proves that the set holds exactly these codes.
  // Lower-case "de" must miss although "DE" is in it.
  EXPECT_EQ(free.size(), 14u);
  for (const char* c :
       {"US", "CA", "GB", "NL", "DE", "ES", "AU", "JP", "KR", "SG", "BR", "MX", "ZA", "IN"})
    EXPECT_TRUE(free.count(c)) << c;
  for (const char* c : {"de", "IR", "", "XX", "CN", "RU", "TR"}) EXPECT_FALSE(free.count(c)) << c;
}

TEST(RedirectSafe, CanonicalPairsAndHostRule) {
  struct Case {
    const char* domain;
    const char* final_url;
    bool safe;
  };
  // The suffix must be tested on the host alone and with its leading dot. The ?next=.cnn.com URL
  // ends in .cnn.com, but its host is evil.example, and notcnn.com lacks the dot. Port and path
  // are cut off first, as in edition.cnn.com:8443/world.
  const std::vector<Case> cases = {
      {"twitter.com", "https://x.com/home", true},  // the one other host
      {"google.com", "https://google.com/", true},  // maps to itself
      {"facebook.com", "https://www.facebook.com/", true},
      {"bbc.com", "https://www.bbc.com/news", true},
      {"twitter.com", "https://example.org/", false},
      {"cnn.com", "https://www.cnn.com/", true},                // www. rule
      {"cnn.com", "https://edition.cnn.com:8443/world", true},  // sub-domain, port and path
      {"cnn.com", "https://notcnn.com/", false},
      {"cnn.com", "cnn.com.evil.example", false},  // no "//"
      {"cnn.com", "https://evil.example/?next=.cnn.com", false},
      {"cnn.com", "https://EDITION.CNN.COM/", false},  // case-sensitive suffix
      {"localhost", "https://sub.localhost:8443/ok", true},
      {"localhost", "https://127.0.0.1:8443/ok", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::is_redirect_safe(c.domain, c.final_url), c.safe)
        << c.domain << " " << c.final_url;
  // The pairs' domains are rows of the target table.
  std::set<std::string_view> domains;
  // Renaming or removing one of these targets fails here, so the table and the canonical pairs
  // stay in step.
  for (const auto& t : ZIRED_TARGETS) domains.insert(t.domain);
  for (const char* d : {"facebook.com", "instagram.com", "youtube.com", "reddit.com", "twitter.com",
                        "bbc.com", "nytimes.com", "google.com"})
    EXPECT_TRUE(domains.count(d)) << d;
}

}  // namespace
}  // namespace zz::zired
