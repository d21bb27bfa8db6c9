#pragma once
// The transport behind a Client: one multi handle and the thread that drives it. Every call into
// the transport library happens on that thread; coroutines hand it work and are resumed on their
// own executor when their part is done.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/http/client.h"
#include "base/http/response.h"

typedef void CURLM;
typedef struct x509_st X509;

namespace base::http {

// A one-shot completion that resumes its coroutine on that coroutine's executor, keeping the
// executor's context busy until then.
template <class T>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler&& h)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void complete(T value) {
    auto impl = std::move(impl_);
    impl->complete(std::move(value));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(T value) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void complete(T value) override {
      asio::post(work, [h = std::move(handler), v = std::move(value)]() mutable {
        std::move(h)(std::move(v));
      });
    }
    H handler;
    asio::any_io_executor work;
  };
  std::unique_ptr<Base> impl_;
};

struct Started {
  uint64_t id = 0;
  ResponseHead head;
};

struct Transfer;

class Engine {
 public:
  static Result<std::shared_ptr<Engine>> create(ClientOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const ClientOptions& options() const { return options_; }

  // Thread-safe; each completes exactly once unless the engine is destroyed first.
  void start(Request request, std::string url, Completion<Result<Started>> done);
  void read(uint64_t id, size_t limit, Completion<Result<Body>> done);
  void drop(uint64_t id);

  // Transport-thread only: hands the reader what the body holds once it can.
  void deliver_read(Transfer& t);

 private:
  friend struct Transfer;
  struct Task {
    virtual ~Task() = default;
    virtual void run(Engine& e) = 0;
  };
  template <class F>
  struct TaskImpl final : Task {
    explicit TaskImpl(F f) : fn(std::move(f)) {}
    void run(Engine& e) override { fn(e); }
    F fn;
  };
  template <class F>
  void post(F f) {
    post_task(std::make_unique<TaskImpl<F>>(std::move(f)));
  }
  void post_task(std::unique_ptr<Task> task);

  explicit Engine(ClientOptions options);
  void loop();
  void drain_messages();
  void expire_deadlines();
  void reap();

  // Transport-thread only.
  void start_hop(Transfer& t);
  void detach(Transfer& t);
  void on_done(Transfer& t, int code);
  void fail(Transfer& t, int code, int os_error, const std::string& detail);
  void follow_redirect(Transfer& t);
  void finish(Transfer& t);

  ClientOptions options_;
  std::vector<X509*> extra_ca_;
  CURLM* multi_ = nullptr;

  std::mutex mu_;
  std::vector<std::unique_ptr<Task>> queue_;
  bool stopping_ = false;

  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::vector<uint64_t> reap_;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

}  // namespace base::http
