/*
 * Tests derive from HomeTest, which points HOME at a new temporary tree and routes the log into
 * CaptureSink before each test body runs. They plant files with put, call the code, then inspect
 * bytes, modes and captured lines. TearDown detaches the sink before it deletes the tree.
 */
#pragma once
// A fresh HOME per test and a record of the log lines the code under test writes.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace testhome {

struct Line {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message holds only views of its name and text, so both are copied to outlive the call.
    lines.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zz-home-XXXXXX";
    // mkdtemp writes the final name into tmpl, so root_ can be set only after it succeeds.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    std::filesystem::create_directory(home_);
    ::setenv("HOME", home_.c_str(), 1);
    sink_ = std::make_shared<CaptureSink>();
    base::log::set_sink(sink_);
    base::log::set_filter("debug");
  }
  void TearDown() override {
    base::log::set_sink(nullptr);
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path dir() const { return home_ / ".ziveve"; }
  void put(const std::filesystem::path& p, const std::string& bytes, mode_t mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the mode changes.
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // lstat reports on a link itself, and a missing entry gives 0.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines) out.push_back(l.text);
    return out;
  }

  std::filesystem::path root_;
  std::filesystem::path home_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace testhome
