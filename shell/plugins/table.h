#pragma once
// A plugin whose commands are the rows of one table, each a name and its handler:
//
//   class ExamplePlugin final : public shell::TablePlugin {
//    public:
//     ExamplePlugin() : TablePlugin({{"ping", [](App&, Invoke& c) { c.reply.resolve("pong"); }}})
//     {} std::string_view name() const override { return "example"; }
//   };
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app.h"

namespace shell {

class TablePlugin : public Plugin {
 public:
  // A handler settles the call's reply, now or later.
  using Handler = std::function<void(App&, Invoke&)>;
  using Row = std::pair<std::string, Handler>;

  bool handle(App& app, std::string_view command, Invoke& call) final;
  // The command names, in byte order.
  std::vector<std::string> commands() const;

 protected:
  // A name given twice is a programming error and ends the process.
  explicit TablePlugin(std::initializer_list<Row> rows);
  void add(std::string name, Handler handler);

 private:
  std::map<std::string, Handler, std::less<>> rows_;
};

}  // namespace shell
