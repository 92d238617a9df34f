#pragma once
// The IPC command dispatcher: finds a command by its exact name, reads its arguments by key,
// runs its body inline (on the main loop) or as a task (on the async runtime) and answers
// the call exactly once.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/ipc_call.hpp"

namespace pellix {

class AppHandle;
class Runtime;
struct AppState;
class OscSettings;

// The managed values a body may get; all outlive every call and every task.
struct CommandContext {
  AppHandle& app;
  AppState& state;
  OscSettings& osc;
  Runtime& runtime;
};

using InlineBody = std::function<Answer(const IpcCall&, CommandContext&)>;
using TaskBody = std::function<boost::asio::awaitable<Answer>(const IpcCall&, CommandContext&)>;

class CommandTable {
 public:
  void add_inline(std::string name, InlineBody body);
  void add_task(std::string name, TaskBody body);

  // Handles the call when its name is a command: inline bodies have answered when this
  // returns, task bodies have been spawned and answer later. Returns false (and leaves the
  // call unanswered) for an unknown name.
  bool invoke(IpcCall& call, CommandContext& ctx) const;

  bool contains(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  struct Command {
    InlineBody inline_body;
    TaskBody task_body;
  };
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace pellix
