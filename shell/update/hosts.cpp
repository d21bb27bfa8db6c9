/*
 * Decides which addresses an update may be fetched from. for_endpoint() checks the endpoint once
 * and stores its parsed origin, and admits() compares each later address with that origin and the
 * package hosts.
 */
#include "shell/update/hosts.h"

#include <glib.h>

namespace shell::update {

base::Result<UpdateHosts> UpdateHosts::for_endpoint(const std::string& endpoint_url,
                                                    bool allow_http,
                                                    std::vector<std::string> package_hosts) {
  auto o = parse_origin(endpoint_url);
  if (!o) return base::err("the update endpoint: " + o.error());
  if (o->scheme != "https" && !allow_http)
    return base::err("the update endpoint " + endpoint_url + " is not an https address");
  UpdateHosts h;
  h.endpoint_ = std::move(*o);
  h.allow_http_ = allow_http;
  h.package_hosts_ = std::move(package_hosts);
  return h;
}

base::Result<void> UpdateHosts::admits(const std::string& url, bool redirect) const {
  auto o = parse_origin(url);
  if (!o) return std::move(o).take_error();
  // Plain http passes only for a direct address with the endpoint's own host and port, when the
  // endpoint itself is http.
  if (o->scheme == "http") {
    // The development stand-in's own origin, as configured; never reached by a redirect.
    if (!redirect && allow_http_ && endpoint_.scheme == "http" && o->host == endpoint_.host &&
        o->port == endpoint_.port)
      return {};
    return base::err(url + " is not an https address");
  }
  // Over https the host alone is compared, not the port.
  if (o->host == endpoint_.host) return {};
  for (const auto& h : package_hosts_) {
    // The parsed host is lower case but the configured names may not be. The whole name must
    // match, so a subdomain needs its own entry.
    if (g_ascii_strcasecmp(h.c_str(), o->host.c_str()) == 0) return {};
  }
  return base::err(url + " is not on the update host " + endpoint_.host);
}

}  // namespace shell::update
