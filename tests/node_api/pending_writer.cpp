// Appends batches to a pending file for ever; killed by the test at random moments.
#include <string>

#include "base/runtime/runtime.h"
#include "base/time/time.h"
#include "src/api/pending.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  base::runtime::Runtime rt;
  zz::api::PendingCache cache(argv[1], base::time::system_clock());
  const std::string body = R"({"nodeId":"w","pad":")" + std::string(50000, 'x') + R"("})";
  for (;;) rt.block_on(cache.cache_results(body));
}
