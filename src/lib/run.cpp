#include "src/lib/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/context.h"
#include "app/page.h"
#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "shell/app.h"
#include "shell/name.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/notification.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/positioner.h"
#include "shell/plugins/process.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/updater.h"
#include "shell/rendering.h"
#include "src/commands/dispatcher.h"
#include "src/config/config.h"
#include "src/lib/instance_lock.h"
#include "src/lib/memory.h"
#include "src/lib/setup.h"
#include "src/node/node.h"
#include "src/tray/tray.h"
#include "src/update/installer.h"

namespace zz::lib {
namespace {

[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  _exit(status);
}

[[noreturn]] void fatal(const std::string& text, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", text.c_str(), base::log::debug(cause).c_str());
  end(101);
}

struct ContextJob {
  std::optional<shell::Context> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  auto ctx = app::build_context(zz_page_files());
  if (ctx) job->context = std::move(*ctx);
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, while this one waits.
shell::Context build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  ContextJob job;
  pthread_t t;
  if (int rc = pthread_create(&t, &attr, build_context_thread, &job); rc != 0)
    fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_attr_destroy(&attr);
  // Thread names hold 15 bytes: "generated shell context creation" is cut.
  pthread_setname_np(t, "generated shell");
  pthread_join(t, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated %s `Context` panicked during creation\n", shell::kName);
    end(101);
  }
  return std::move(*job.context);
}

}  // namespace

void run(int argc, char** argv) {
  // Both before the first thread: one changes the environment, the other the allocator.
  shell::choose_renderer();
  limit_malloc_arenas();
  auto created = node::Node::create();
  if (!created) fatal("failed to build HTTP client", created.error());
  std::shared_ptr<node::Node> node = std::move(*created);

  shell::Builder builder;
  builder.args(std::vector<std::string>(argv, argv + argc));
  builder.plugin(std::make_unique<shell::PositionerPlugin>());
  builder.plugin(std::make_unique<shell::AutostartPlugin>());
  builder.plugin(std::make_unique<shell::OpenerPlugin>());
  shell::UpdaterOptions updates;
  updates.allow_http = ZZ_UPDATER_ALLOW_HTTP;
  builder.plugin(
      std::make_unique<shell::UpdaterPlugin>(std::make_shared<update::DebInstaller>(), updates));
  builder.plugin(std::make_unique<shell::ProcessPlugin>());
  builder.plugin(std::make_unique<shell::NotificationPlugin>());
  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(on_second_instance));
  builder.on_window_event(on_window_event);
  builder.invoke_handler(commands::dispatcher(node));
  builder.setup([node](shell::App& app) { return setup_hook(app, node); });

  shell::Context context = build_context_on_thread();
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while running Ziveve Zired", app.error());
  // With the session bus a second launch has been handed over by now. Without it, this lock
  // keeps a second node from the identity and the pending batches of the first.
  const InstanceLock lock = InstanceLock::acquire(config::config_dir());
  if (lock.state() == InstanceLock::State::held) {
    std::fprintf(stderr, "Another instance of Ziveve Zired is running (it holds %s); exiting.\n",
                 base::log::debug(lock.path().string()).c_str());
    end(1);
  }
  if (lock.state() == InstanceLock::State::unavailable) {
    base::log::get("vavezu_zorov_edo_zoz")
        ->warn("Instance lock {} unavailable: {}", base::log::debug(lock.path().string()),
               lock.error());
  }
  const int status = app->run();
  // A live tunnel is torn down first, within its bound; past it the process ends all the same.
  (void)node->teardown_vpn();
  node->stop();
  end(status);
}

}  // namespace zz::lib
