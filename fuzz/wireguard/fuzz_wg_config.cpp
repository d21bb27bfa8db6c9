// The session reply's WireGuard texts: the INI configuration, the address and the endpoint.
// Parsing never crashes, and whatever it accepts is a typed value that prints back cleanly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/vpn/config.h"

namespace {

// Cuts the input into three fields, runs the single-value extractors on the configuration, then
// the full tunnel parse on everything, and aborts when an accepted value is out of range or prints
// oddly. NoLookups answers each resolve call with an error, so this resolver sends no queries.
class NoLookups final : public zz::vpn::EndpointResolver {
 public:
  base::Result<std::vector<zz::vpn::SocketAddr>> resolve(std::string_view) override {
    return base::err("lookups are not made here");
  }
};

// Lowercase hex only: "[fe80::1]:51820" passes, "fe80::1%eth0" fails at "%", and so does an empty
// string.
bool printable_address(const std::string& s) {
  for (char c : s)
    if (!(c == '.' || c == ':' || c == '[' || c == ']' || (c >= '0' && c <= '9') ||
          (c >= 'a' && c <= 'f')))
      return false;
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields separated by NUL: config, client address, endpoint.
  const size_t a = in.find('\0');
  const std::string_view config = in.substr(0, a);
  // Without this test npos + 1 would wrap to 0 and the whole input would count as the rest.
  const std::string_view rest = a == std::string_view::npos ? std::string_view{} : in.substr(a + 1);
  const size_t b = rest.find('\0');
  zz::vpn::WgSessionFields f;
  f.config = std::string(config);
  if (!rest.empty()) f.client_address = std::string(rest.substr(0, b));
  // The fixed endpoint applies only without a second NUL: "X\0Y\0" gives config X, address Y and
  // an empty endpoint.
  f.endpoint = b == std::string_view::npos ? "198.18.0.1:51820" : std::string(rest.substr(b + 1));
  f.server_public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

  if (auto dns = zz::vpn::extract_dns_from_config(config))
    for (const auto& ip : *dns)
      if (!printable_address(ip.to_string())) std::abort();
  (void)zz::vpn::extract_preshared_key_from_config(config);
  if (auto addr = zz::vpn::extract_address_from_config(config))
    if (addr->find('.') == std::string_view::npos) std::abort();

  NoLookups resolver;
  auto r =
      zz::vpn::parse_tunnel_config(f, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", resolver);
  if (r.ok()) {
    // A prefix length of 0 must be refused by the parser.
    if (!r->address.is_v4() || r->prefix_len < 1 || r->prefix_len > 32) std::abort();
    if (!printable_address(r->address.to_string()) || !printable_address(r->endpoint.to_string()))
      std::abort();
  }
  return 0;
}
