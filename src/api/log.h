#pragma once
// The log targets of the service's calls: submission and its pending cache share one.
#include "base/log/log.h"

namespace zz::api {

inline auto submit_log() {
  return base::log::get("vavezu_zorov_edo_zoz::api::submit");
}
inline auto register_log() {
  return base::log::get("vavezu_zorov_edo_zoz::api::register");
}

}  // namespace zz::api
