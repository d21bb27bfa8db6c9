#pragma once
// Child processes of the platform operations: a program looked up on the search path, its
// arguments as separate words (never through a shell of ours), standard input closed, both
// outputs captured, waited for without a time limit.
#include <string>
#include <vector>

#include "base/result.h"

namespace zz::vpn::platform {

struct ProcessOutput {
  int status = -1;  // the exit status; -1 when a signal ended it
  std::string out;  // decoded as UTF-8, malformed sequences replaced
  std::string err;
  bool ok() const { return status == 0; }
};

// Fails with the system's error text when the program cannot be started.
base::Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

}  // namespace zz::vpn::platform
