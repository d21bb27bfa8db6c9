#pragma once
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

#include "base/log/log.h"

namespace zz::testing {

// Collects every log line at info and above while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %n %v");
    base::log::set_sink(sink_);
    base::log::set_filter("info");
  }
  ~LogCapture() {
    base::log::set_sink(nullptr);
    base::log::set_filter("error");
  }
  std::string text() const { return out_.str(); }
  bool has(const std::string& line) const { return out_.str().find(line) != std::string::npos; }
  size_t count(const std::string& needle) const {
    const std::string s = out_.str();
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zz::testing
