#pragma once
// The transport behind a Client: one multi handle and the thread that drives it. Every call into
// the transport library happens on that thread; coroutines hand it work and are resumed on their
// own executor when their part is done.
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

#include <atomic>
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
typedef struct x509_store_st X509_STORE;

namespace base::http {

namespace detail {

// Completions waiting in the transport, per execution context. When the context shuts down
// (it is being destroyed) the waiting handlers are destroyed with it, as the context's own
// pending operations are, and a later completion finds nothing to resume.
struct PendingCompletions {
  struct Entry {
    virtual ~Entry() = default;
    virtual void post_with(void* value) = 0;
  };
  std::mutex mu;
  bool closed = false;
  uint64_t next = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> entries;
};

class PendingService : public asio::execution_context::service {
 public:
  using key_type = PendingService;
  static inline asio::execution_context::id id;
  explicit PendingService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), pending(std::make_shared<PendingCompletions>()) {}
  void shutdown() override {
    std::unordered_map<uint64_t, std::unique_ptr<PendingCompletions::Entry>> doomed;
    {
      std::lock_guard lock(pending->mu);
      pending->closed = true;
      doomed.swap(pending->entries);
    }
  }
  std::shared_ptr<PendingCompletions> pending;
};

}  // namespace detail

// A one-shot completion that resumes its coroutine on that coroutine's executor, keeping the
// executor's context busy until then. Safe to complete or drop from the transport thread.
template <class T>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler&& h) {
    using H = std::decay_t<Handler>;
    auto ex = asio::get_associated_executor(h);
    auto& ctx = asio::query(ex, asio::execution::context);
    pending_ = asio::use_service<detail::PendingService>(ctx).pending;
    std::lock_guard lock(pending_->mu);
    id_ = pending_->next++;
    if (!pending_->closed)
      pending_->entries.emplace(id_, std::make_unique<Impl<H>>(std::forward<Handler>(h)));
  }
  Completion(Completion&& o) noexcept : pending_(std::move(o.pending_)), id_(o.id_) {}
  Completion& operator=(Completion&& o) noexcept {
    if (this != &o) {
      forget();
      pending_ = std::move(o.pending_);
      id_ = o.id_;
    }
    return *this;
  }
  ~Completion() { forget(); }

  explicit operator bool() const { return pending_ != nullptr; }
  void complete(T value) {
    auto pending = std::move(pending_);
    if (!pending) return;
    std::unique_ptr<detail::PendingCompletions::Entry> entry;
    std::lock_guard lock(pending->mu);
    auto it = pending->entries.find(id_);
    if (it == pending->entries.end()) return;  // its context is gone
    // Posted under the lock, so the context cannot shut down between the check and the post.
    it->second->post_with(&value);
    entry = std::move(it->second);
    pending->entries.erase(it);
  }

 private:
  void forget() {
    auto pending = std::move(pending_);
    if (!pending) return;
    std::unique_ptr<detail::PendingCompletions::Entry> entry;
    {
      std::lock_guard lock(pending->mu);
      auto it = pending->entries.find(id_);
      if (it == pending->entries.end()) return;
      entry = std::move(it->second);
      pending->entries.erase(it);
    }
    // Destroyed outside the lock: the handler owns its coroutine, which may own anything.
  }

  template <class H>
  struct Impl final : detail::PendingCompletions::Entry {
    explicit Impl(H h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void post_with(void* value) override {
      asio::post(work, [h = std::move(handler), v = std::move(*static_cast<T*>(value))]() mutable {
        // Runs on the coroutine's executor, where its cancellation is emitted too.
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(v));
      });
    }
    H handler;
    asio::any_io_executor work;
  };

  std::shared_ptr<detail::PendingCompletions> pending_;
  uint64_t id_ = 0;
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
  uint64_t new_id() { return next_id_++; }
  void start(uint64_t id, Request request, std::string url, Completion<Result<Started>> done);
  void read(uint64_t id, size_t limit, Completion<Result<Body>> done);
  void drop(uint64_t id);
  // Ends what the transfer's waiting coroutine waits for with a cancelled error.
  void cancel(uint64_t id);

  // Installs cancellation for the transfer in the handler's slot, when it has one.
  template <class Handler>
  void bind_cancellation(Handler& handler, const std::shared_ptr<Engine>& self, uint64_t id) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.template emplace<CancelOne>(std::weak_ptr<Engine>(self), id);
  }

  // Transport-thread only: hands the reader what the body holds once it can.
  void deliver_read(Transfer& t);

 private:
  friend struct Transfer;
  struct CancelOne {
    std::weak_ptr<Engine> engine;
    uint64_t id;
    void operator()(asio::cancellation_type) {
      if (auto e = engine.lock()) e->cancel(id);
    }
  };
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
  // With an extra CA file: the system's authorities and the extra ones, loaded once and shared
  // by every connection (loading the system bundle per handshake queues parallel handshakes on
  // the transport thread).
  X509_STORE* trust_ = nullptr;
  CURLM* multi_ = nullptr;

  std::mutex mu_;
  std::vector<std::unique_ptr<Task>> queue_;
  bool stopping_ = false;

  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::vector<uint64_t> reap_;
  std::atomic<uint64_t> next_id_{1};
  std::thread thread_;
};

}  // namespace base::http
