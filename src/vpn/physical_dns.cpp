/*
 * Turns the text of the system's resolver files into the addresses a physical-interface query can
 * use. The text is cut into lines and words, strictly parsed into at most three addresses, then
 * stripped of this machine's own. physical_resolvers adds the choice between the two files and
 * works on text alone, so the file reading stays in read_physical_resolvers. No state is kept
 * between calls.
 */
#include "src/vpn/physical_dns.h"

#include "base/fs/fs.h"

namespace zz::vpn {

namespace {
constexpr std::size_t kMaxServers = 3;  // what the system resolver reads
constexpr std::size_t kMaxFile = 64 * 1024;

// Carriage return counts as a blank, so a line ending in CRLF still parses.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The line's words, split at blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// For IPv4 the whole 127 block is local, but of the 0 block only 0.0.0.0.
bool local(const IpAddr& a) {
  if (a.is_v4())
    return a.bytes[0] == 127 ||
           (a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0);
  bool zero_to_14 = true;
  for (int i = 0; i < 15; ++i) zero_to_14 = zero_to_14 && a.bytes[i] == 0;
  return zero_to_14 && (a.bytes[15] == 0 || a.bytes[15] == 1);  // :: and ::1
}

std::string read_small(const char* path) {
  // A failed read becomes empty text, which further on means no servers listed.
  auto text = base::fs::read_text(path, kMaxFile);
  return text ? std::move(*text) : std::string();
}
}  // namespace

std::vector<IpAddr> resolv_conf_servers(std::string_view text) {
  std::vector<IpAddr> out;
  // The limit counts parsed addresses before local ones are filtered out: a stub followed by three
  // servers leaves two usable.
  while (!text.empty() && out.size() < kMaxServers) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A comment starts a line or follows a blank; glued to a word it makes the word no address.
    for (std::size_t i = 0; i < line.size(); ++i)
      if ((line[i] == '#' || line[i] == ';') && (i == 0 || blank(line[i - 1]))) {
        line = line.substr(0, i);
        break;
      }
    const auto w = words(line);
    if (w.size() != 2 || w[0] != "nameserver") continue;
    if (auto ip = parse_ip(w[1])) out.push_back(*ip);
  }
  return out;
}

std::vector<IpAddr> usable_physical_servers(const std::vector<IpAddr>& servers) {
  std::vector<IpAddr> out;
  for (const IpAddr& a : servers)
    if (!local(a)) out.push_back(a);
  return out;
}

std::vector<std::string> physical_resolvers(std::string_view resolv_conf,
                                            std::string_view resolved_conf) {
  const auto listed = resolv_conf_servers(resolv_conf);
  auto usable = usable_physical_servers(listed);
  const IpAddr stub = IpAddr::v4(127, 0, 0, 53);
  bool only_stub = !listed.empty();
  for (const IpAddr& a : listed) only_stub = only_stub && a == stub;
  if (usable.empty() && only_stub)
    usable = usable_physical_servers(resolv_conf_servers(resolved_conf));
  std::vector<std::string> out;
  for (const IpAddr& a : usable) out.push_back(a.to_string());
  return out;
}

std::vector<std::string> read_physical_resolvers() {
  return physical_resolvers(read_small("/etc/resolv.conf"),
                            read_small("/run/systemd/resolve/resolv.conf"));
}

}  // namespace zz::vpn
