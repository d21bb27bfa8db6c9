/*
 * Deals out a fixed table of sites to the probe cycles, one run of rows at a time. The rows are
 * constant and the only state that changes is one atomic row counter, so get_next_batch can be
 * called from several threads without a lock. Each call first moves the counter on, then collects
 * pointers to the rows it has claimed.
 */
#include "src/zired/batch.h"

namespace zz::zired {

namespace {
// The arguments come in the order url, domain, category, while the struct holds domain first. All
// three are string views, so swapping two of them would still compile. The views point at string
// literals, which live as long as the program.
constexpr ZiredTarget t(std::string_view url, std::string_view domain, std::string_view category) {
  return ZiredTarget{domain, url, category};
}
}  // namespace

// Well-known sites of each category. No domain holds "refused", "reset", "certificate", "SSL"
// or "tls": the URL is part of the client's error text.
const std::array<ZiredTarget, TARGET_COUNT> ZIRED_TARGETS = {
    t("https://facebook.com", "facebook.com", "social"),
    t("https://twitter.com", "twitter.com", "social"),
    t("https://instagram.com", "instagram.com", "social"),
    t("https://youtube.com", "youtube.com", "social"),
    t("https://tiktok.com", "tiktok.com", "social"),
    t("https://reddit.com", "reddit.com", "social"),
    t("https://linkedin.com", "linkedin.com", "social"),
    t("https://pinterest.com", "pinterest.com", "social"),
    t("https://tumblr.com", "tumblr.com", "social"),
    t("https://vk.com", "vk.com", "social"),
    t("https://snapchat.com", "snapchat.com", "social"),
    t("https://flickr.com", "flickr.com", "social"),

    t("https://web.whatsapp.com", "whatsapp.com", "messaging"),
    t("https://web.telegram.org", "telegram.org", "messaging"),
    t("https://signal.org", "signal.org", "messaging"),
    t("https://viber.com", "viber.com", "messaging"),
    t("https://discord.com", "discord.com", "messaging"),
    t("https://skype.com", "skype.com", "messaging"),
    t("https://line.me", "line.me", "messaging"),
    t("https://wechat.com", "wechat.com", "messaging"),

    t("https://bbc.com", "bbc.com", "news"),
    t("https://nytimes.com", "nytimes.com", "news"),
    t("https://theguardian.com", "theguardian.com", "news"),
    t("https://cnn.com", "cnn.com", "news"),
    t("https://reuters.com", "reuters.com", "news"),
    t("https://aljazeera.com", "aljazeera.com", "news"),
    t("https://dw.com", "dw.com", "news"),
    t("https://washingtonpost.com", "washingtonpost.com", "news"),
    t("https://rferl.org", "rferl.org", "news"),
    t("https://voanews.com", "voanews.com", "news"),
    t("https://bloomberg.com", "bloomberg.com", "news"),
    t("https://cbc.ca", "cbc.ca", "news"),

    t("https://torproject.org", "torproject.org", "privacy"),
    t("https://proton.me", "proton.me", "privacy"),
    t("https://nordvpn.com", "nordvpn.com", "privacy"),
    t("https://expressvpn.com", "expressvpn.com", "privacy"),
    t("https://mullvad.net", "mullvad.net", "privacy"),
    t("https://psiphon.ca", "psiphon.ca", "privacy"),
    t("https://getlantern.org", "getlantern.org", "privacy"),
    t("https://protonvpn.com", "protonvpn.com", "privacy"),
    t("https://windscribe.com", "windscribe.com", "privacy"),
    t("https://riseup.net", "riseup.net", "privacy"),

    t("https://amnesty.org", "amnesty.org", "rights"),
    t("https://hrw.org", "hrw.org", "rights"),
    t("https://eff.org", "eff.org", "rights"),
    t("https://accessnow.org", "accessnow.org", "rights"),
    t("https://rsf.org", "rsf.org", "rights"),
    t("https://article19.org", "article19.org", "rights"),
    t("https://cpj.org", "cpj.org", "rights"),
    t("https://freedomhouse.org", "freedomhouse.org", "rights"),

    t("https://google.com", "google.com", "search"),
    t("https://duckduckgo.com", "duckduckgo.com", "search"),
    t("https://bing.com", "bing.com", "search"),

    t("https://wikipedia.org", "wikipedia.org", "reference"),
    t("https://archive.org", "archive.org", "reference"),
    t("https://britannica.com", "britannica.com", "reference"),

    t("https://github.com", "github.com", "tech"),
    t("https://gitlab.com", "gitlab.com", "tech"),
    t("https://stackoverflow.com", "stackoverflow.com", "tech"),
    t("https://mozilla.org", "mozilla.org", "tech"),
    t("https://cloudflare.com", "cloudflare.com", "tech"),
    t("https://dropbox.com", "dropbox.com", "tech"),
};

// Counts rows handed out, not batches, and is not brought back to the table's size: the reader
// takes the remainder.
std::atomic<std::size_t> ZIRED_OFFSET{0};

std::vector<const ZiredTarget*> get_next_batch() {
  // Reading and advancing are one atomic step. With a separate load and store, two callers could
  // read the same value and probe the same rows.
  const std::size_t old = ZIRED_OFFSET.fetch_add(BATCH_SIZE, std::memory_order_seq_cst);
  // The first four calls see 0, 20, 40 and 60. The fifth sees 80 and starts at row 18. As 20 and
  // 62 first meet at 620, a batch starts at row 0 again after 31 calls.
  const std::size_t start = old % TARGET_COUNT;
  std::vector<const ZiredTarget*> batch;
  batch.reserve(BATCH_SIZE);
  // The remainder is taken for each row because a batch can cross the end: from 60 it holds rows
  // 60 and 61, then 0 to 17. No row repeats within a batch as long as BATCH_SIZE is not above
  // TARGET_COUNT.
  for (std::size_t i = 0; i < BATCH_SIZE; ++i)
    batch.push_back(&ZIRED_TARGETS[(start + i) % TARGET_COUNT]);
  return batch;
}

}  // namespace zz::zired
