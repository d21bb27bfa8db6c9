// Where updates may come from: the endpoint, package addresses and redirect targets.
#include <gtest/gtest.h>

#include "shell/update/hosts.h"

namespace {

using shell::update::UpdateHosts;

// Each row pairs an address and the http switch with a fragment of the expected error. The switch
// adds http only: the ftp row sets it and is still refused.
TEST(UpdateHosts, OnlyHttpsEndpointsUnlessTheBuildAllowsItsStandIn) {
  const struct {
    const char* url;
    bool allow_http;
    const char* error;  // empty: accepted
  } cases[] = {
      {"https://api.ziveve.net/api/zired/update/linux/x86_64", false, ""},
      {"http://api.ziveve.net/api/zired/update/linux/x86_64", false,
       "the update endpoint http://api.ziveve.net/api/zired/update/linux/x86_64 is not an https "
       "address"},
      {"http://127.0.0.1:18443/api/zired/update/linux/x86_64", true, ""},
      {"ftp://api.ziveve.net/x", true, "is not an http(s) address"},
      {"not an address", true, "the update endpoint: "},
  };
  for (const auto& c : cases) {
    auto h = UpdateHosts::for_endpoint(c.url, c.allow_http);
    // Reads the first character, so "" selects the accepted branch.
    if (!*c.error) {
      EXPECT_TRUE(h.ok()) << c.url << ": " << h.error();
    } else {
      ASSERT_FALSE(h.ok()) << c.url;
      // A substring match lets a row pin only the stable part of a message, as the last row does
      // with its prefix.
      EXPECT_NE(h.error().find(c.error), std::string::npos) << h.error();
    }
  }
}

TEST(UpdateHosts, PackagesAndRedirectsKeepToHttpsOnTheUpdateHosts) {
  // The upper-case API is deliberate: the rows below use api, so host names must compare without
  // regard to case. The third argument adds a second host for packages.
  auto https = UpdateHosts::for_endpoint("https://API.ziveve.net/api/zired/update/linux/x86_64",
                                         false, {"dl.ziveve.net"});
  auto dev =
      UpdateHosts::for_endpoint("http://127.0.0.1:18443/api/zired/update/linux/x86_64", true);
  // The table dereferences both results, so a refused endpoint has to end the test here.
  ASSERT_TRUE(https.ok() && dev.ok());
  const struct {
    const UpdateHosts* hosts;
    const char* url;
    bool redirect;
    const char* error;  // empty: admitted
  } cases[] = {
      {&*https, "https://api.ziveve.net/downloads/pkg.deb", false, ""},
      {&*https, "https://api.ziveve.net:8443/downloads/pkg.deb", true, ""},
      {&*https, "https://DL.ziveve.net/pkg.deb", false, ""},
      {&*https, "https://dl.ziveve.net/pkg.deb", true, ""},
      {&*https, "https://evil.example/pkg.deb", false,
       "https://evil.example/pkg.deb is not on the update host api.ziveve.net"},
      {&*https, "https://api.ziveve.net.evil.example/pkg.deb", true, "is not on the update host"},
      {&*https, "https://api.ziveve.net@evil.example/pkg.deb", false, "is not on the update host"},
      {&*https, "http://api.ziveve.net/downloads/pkg.deb", false, "is not an https address"},
      {&*https, "http://api.ziveve.net/downloads/pkg.deb", true, "is not an https address"},
      {&*https, "file:///etc/passwd", false, "is not an http(s) address"},
      // The development stand-in: its own http origin, never by a redirect, no other port.
      {&*dev, "http://127.0.0.1:18443/downloads/pkg.deb", false, ""},
      {&*dev, "http://127.0.0.1:18443/downloads/pkg.deb", true, "is not an https address"},
      {&*dev, "http://127.0.0.1:9/downloads/pkg.deb", false, "is not an https address"},
      {&*dev, "https://127.0.0.1/downloads/pkg.deb", true, ""},
  };
  for (const auto& c : cases) {
    // The same http address on port 18443 is admitted as a package address and refused as a
    // redirect target, so the flag alone can change the answer.
    auto ok = c.hosts->admits(c.url, c.redirect);
    if (!*c.error) {
      EXPECT_TRUE(ok.ok()) << c.url << ": " << ok.error();
    } else {
      ASSERT_FALSE(ok.ok()) << c.url << (c.redirect ? " (redirect)" : "");
      EXPECT_NE(ok.error().find(c.error), std::string::npos) << ok.error();
    }
  }
}

}  // namespace
