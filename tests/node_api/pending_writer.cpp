// Appends batches to a pending file for ever; killed by the test at random moments.
#include <string>

#include "base/json/json.h"
#include "base/runtime/runtime.h"
#include "base/time/time.h"
#include "src/api/pending_file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  base::runtime::Runtime rt;
  zz::api::FilePendingStore store(argv[1]);
  for (;;) {
    const auto now = base::time::unix_seconds(base::time::system_clock()->now_utc());
    base::json::Object o(base::json::Order::sorted);
    o.set("nodeId", base::json::Value("w"));
    o.set("pad", base::json::Value(std::string(50000, 'x')));
    o.set("_cachedAt", base::json::Value(now));
    rt.block_on(store.append(base::json::Value(std::move(o)), now));
  }
}
