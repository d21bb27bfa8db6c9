#pragma once
// What a release signature vouches for beyond the bytes: its trusted comment, in the one form
// the release script writes,
//
//   product:<package name> version:<version> file:<file name> timestamp:<unix seconds>
//
// (single blanks between the four fields, in this order). The global signature binds the
// comment to the signature, so a signed comment says which product, version and file the
// signed bytes are.
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/context.h"

namespace shell::update {

struct SignedRelease {
  std::string product;
  SemVer version;
  std::string file;
  std::string timestamp;
};

base::Result<SignedRelease> parse_release_comment(std::string_view comment);
std::string release_comment(const SignedRelease& r);

// The last path segment of an http(s) address, without query or fragment: the file name the
// signature must name.
std::string url_file_name(std::string_view url);

}  // namespace shell::update
