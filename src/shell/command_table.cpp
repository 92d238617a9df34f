/*
 * Keeps the commands in a map by name, each entry with one of its two bodies set; invoke() tests
 * the inline body to choose how the call runs.
 */
#include "shell/command_table.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include "platform/async/runtime.hpp"

namespace pellix {

void CommandTable::add_inline(std::string name, InlineBody body) {
  // Assigning the whole entry means a name added again loses its earlier body, of either kind.
  commands_[std::move(name)] = Command{std::move(body), {}};
}

void CommandTable::add_task(std::string name, TaskBody body) {
  commands_[std::move(name)] = Command{{}, std::move(body)};
}

bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

bool CommandTable::invoke(IpcCall& call, CommandContext& ctx) const {
  auto it = commands_.find(std::string_view(call.name));
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (command.inline_body) {
    call.respond(command.inline_body(call, ctx));
    return true;
  }
  // The task owns the whole call; the context's references outlive it.
  auto owned = std::make_shared<IpcCall>(std::move(call));
  // `call` is moved from by now, so only `owned` can answer. The body is copied so that the task
  // does not refer to the map's entry.
  TaskBody body = command.task_body;
  boost::asio::co_spawn(
      ctx.runtime.executor(),
      [owned, body, &ctx]() -> boost::asio::awaitable<Answer> { co_return co_await body(*owned, ctx); },
      [owned](std::exception_ptr error, Answer answer) {
        if (error) std::rethrow_exception(error);  // a body never throws: this is a bug
        owned->respond(std::move(answer));
      });
  return true;
}

}  // namespace pellix
