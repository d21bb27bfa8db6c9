#pragma once
// A log sink that keeps every formatted line, so tests can read what was logged and wait
// for a line without polling.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Waits until some line contains `part`.
  bool wait_for(const std::string& part,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] {
      for (auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::lock_guard lk(m_);
    lines_.emplace_back(buf.data(), buf.size());
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
