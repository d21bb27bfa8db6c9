#pragma once
// Block pages of known national and commercial filters, matched on the page text.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::zired {

struct BlockpageFingerprint {
  std::string_view id;
  std::string_view entity;
  std::string_view blocking_type;
  std::vector<std::string_view> patterns;
};

struct FingerprintMatch {
  std::string id;
  std::string entity;
  std::string blocking_type;
};

extern const std::array<BlockpageFingerprint, 13> BLOCKPAGE_FINGERPRINTS;

// The first row, in table order, any of whose patterns occurs in the lower-cased body.
std::optional<FingerprintMatch> fingerprint_blockpage(std::string_view body);

}  // namespace zz::zired
