// Reader and writers on arbitrary bytes: no crash, and what reads back must equal what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace {

// Sends each input through parse, write and parse again in both key orders, then through the typed
// reader into Doc, which nests Leaf values, and last through UTF-8 repair. The json_fields tables
// tie JSON names to members, and check aborts on the first property that fails.
struct Leaf {
  std::string name;
  std::optional<double> score;
  static constexpr std::string_view json_name = "Leaf";
  static constexpr auto json_fields() {
    using namespace base::json;
    return std::tuple{field("name", &Leaf::name), defaulted("score", &Leaf::score)};
  }
};

struct Doc {
  std::string id;
  std::optional<std::uint32_t> count;
  std::optional<std::int64_t> delta;
  std::optional<bool> flag;
  std::vector<Leaf> leaves;
  std::optional<base::json::Value> extra;
  static constexpr std::string_view json_name = "Doc";
  static constexpr auto json_fields() {
    using namespace base::json;
    return std::tuple{
        field("id", &Doc::id),     field("count", &Doc::count),       field("delta", &Doc::delta),
        field("flag", &Doc::flag), defaulted("leaves", &Doc::leaves), field("extra", &Doc::extra)};
  }
};

// Calls abort directly, so unlike assert it still works with NDEBUG defined.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (auto order : {base::json::Order::sorted, base::json::Order::insertion}) {
    auto v = base::json::parse(text, order);
    if (!v) {
      // A refusal must say where it happened; with no value to write back, this order ends here.
      check(v.error().find(" at line ") != std::string::npos);
      continue;
    }
    // Reparsed in the same order, so that both values compare like for like.
    auto compact = base::json::parse(base::json::write(*v), order);
    check(compact.ok() && *compact == *v);
    auto pretty = base::json::parse(base::json::write_pretty(*v), order);
    check(pretty.ok() && *pretty == *v);
  }

  auto doc = base::json::read<Doc>(text);
  if (doc) {
    // Reading the text and reading its parsed value agree.
    auto v = base::json::parse(text);
    check(v.ok());
    auto again = base::json::from_value<Doc>(*v);
    check(again.ok());
    // Doc has no operator==, so two documents count as equal when their written texts match.
    check(base::json::write(*doc) == base::json::write(*again));
    auto back = base::json::read<Doc>(base::json::write(*doc));
    check(back.ok() && base::json::write(*back) == base::json::write(*doc));
  }

  const std::string fixed = base::json::utf8_lossy(text);
  check(base::json::is_utf8(fixed));
  // Repair may alter only invalid text; valid input must come through byte for byte.
  if (base::json::is_utf8(text)) check(fixed == text);
  (void)base::json::debug_quote(text);
  return 0;
}
