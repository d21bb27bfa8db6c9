#pragma once
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/log/log.h"

namespace zz::testing {

// Collects every log line at info and above (or at what `filter` lets through) while it lives.
// Create it before starting the threads whose lines it should see.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %n %v");
    base::log::set_sink(sink_);
    base::log::set_filter(filter);
  }
  ~LogCapture() {
    base::log::set_sink(nullptr);
    base::log::set_filter("error");
  }
  std::string text() const { return sink_->text(); }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
  size_t count(const std::string& needle) const {
    const std::string s = text();
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return out_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      out_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string out_;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zz::testing
