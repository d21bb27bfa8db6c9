/*
 * Describes plain structs to the JSON code: a static json_fields() returns a tuple that pairs JSON
 * keys with member pointers, and json_name labels the type. The writer emits keys in tuple order,
 * so reordering a tuple changes the text that the writer tests compare.
 */
#pragma once
// Small records that exercise each field kind of the typed reader.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace testrec {

struct Cfg {
  std::string a;
  std::string b;
  static constexpr std::string_view json_name = "Cfg";
  static constexpr auto json_fields() {
    using namespace base::json;
    return std::tuple{field("a", &Cfg::a), field("b", &Cfg::b)};
  }
};

struct Num {
  std::optional<std::uint16_t> port;
  std::optional<double> rate;
  std::optional<std::int32_t> delta;
  std::optional<std::uint64_t> big;
  std::optional<bool> flag;
  static constexpr std::string_view json_name = "Num";
  static constexpr auto json_fields() {
    using namespace base::json;
    return std::tuple{field("port", &Num::port), field("rate", &Num::rate),
                      field("delta", &Num::delta), field("big", &Num::big),
                      field("flag", &Num::flag)};
  }
};

struct Wg {
  std::string config;
  std::optional<std::string> client_address;
  static constexpr std::string_view json_name = "Wg";
  static constexpr auto json_fields() {
    using namespace base::json;
    // The key is camel case while the member is not. An empty optional here is still written, as
    // "clientAddress":null.
    return std::tuple{field("config", &Wg::config),
                      defaulted("clientAddress", &Wg::client_address)};
  }
};

struct Sess {
  std::string id;
  Wg wg;
  std::optional<Wg> alt;
  // A Sess that sets no tags is written with "tags":["default"], which the writer test relies on.
  std::vector<std::string> tags = {"default"};
  std::optional<std::string> handle;
  static constexpr std::string_view json_name = "Sess";
  static constexpr auto json_fields() {
    using namespace base::json;
    // The two empty optionals differ in output: alt becomes null, while handle drops its key
    // altogether. A handle holding an empty string is still written.
    return std::tuple{field("id", &Sess::id), field("wg", &Sess::wg), field("alt", &Sess::alt),
                      defaulted("tags", &Sess::tags), omitted_when_none("handle", &Sess::handle)};
  }
};

}  // namespace testrec
