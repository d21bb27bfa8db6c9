#pragma once
// Where updates may come from: the endpoint over https (over http only when the build allows
// its stand-in), packages on the endpoint's host or a configured package host, and redirects
// only to https on those hosts.
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/update/fetch.h"

namespace shell::update {

class UpdateHosts {
 public:
  // Fails when the endpoint is no http(s) address, or is http without allow_http.
  static base::Result<UpdateHosts> for_endpoint(const std::string& endpoint_url, bool allow_http,
                                                std::vector<std::string> package_hosts = {});
  const Origin& endpoint() const { return endpoint_; }
  // A package's address (redirect false) or the target of a redirect (true).
  base::Result<void> admits(const std::string& url, bool redirect) const;

 private:
  Origin endpoint_;
  bool allow_http_ = false;
  std::vector<std::string> package_hosts_;
};

}  // namespace shell::update
