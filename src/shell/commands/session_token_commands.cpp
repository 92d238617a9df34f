#include "shell/commands/session_token_commands.hpp"

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"

namespace pellix {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::value token_answer(const ServiceClient& client) { return json::value(client.token().value_or(std::string())); }

// A call whose body runs on a thread of its own; the answer goes back to the executor of
// the awaiting coroutine, which the work guard keeps running until then.
template <class Work, class Handler>
struct OwnThreadCall {
  Work work;
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> guard;

  void complete(Answer answer) {
    // The guard travels with the completion and this thread keeps only an untracked copy of
    // the executor: once the handler has run the runtime may end, and nothing left on this
    // thread may touch its context then.
    auto target = asio::prefer(guard.get_executor(), asio::execution::outstanding_work.untracked);
    asio::post(target, [handler = std::move(handler), answer = std::move(answer), guard = std::move(guard)]() mutable {
      std::move(handler)(std::move(answer));
    });
  }
};

// Runs `work` on a new thread and resumes the awaiting coroutine with its answer. A sign-in
// polls without end, so it may hold neither a runtime worker nor a thread of a shared pool.
template <class Work>
asio::awaitable<Answer> run_on_own_thread(Work work) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(
      [](auto handler, Work work) {
        using Call = OwnThreadCall<Work, decltype(handler)>;
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        auto call = std::make_shared<Call>(Call{std::move(work), std::move(handler), std::move(guard)});
        try {
          std::thread([call] { call->complete(call->work()); }).detach();
        } catch (const std::system_error& error) {
          // Without a thread the command ends as a failed sign-in does: no token.
          fmt::print(stderr, "Could not start the sign-in: {}\n", error.what());
          call->complete(json::value(""));
        }
      },
      asio::use_awaitable, std::move(work));
}

// Authorises with the API key and signs the user in; the settings live in the frame.
asio::awaitable<Answer> get_session_token(ServiceClientSettings settings) {
  // Named before the await: g++ 12 mishandles a temporary with captures inside co_await.
  auto work = [settings]() -> Answer {
    ServiceClient client(settings);
    // The stored token goes first, so that a failed sign-in leaves none behind.
    client.clear_token();
    client.connect();
    client.sign_in(AuthProvider::Twitch);
    return token_answer(client);
  };
  Answer answer = co_await run_on_own_thread(std::move(work));
  co_return answer;
}

}  // namespace

void register_session_token_commands(CommandTable& table, const ServiceClientSettings& settings) {
  table.add_inline("socket_url", [settings](const IpcCall&, CommandContext&) -> Answer {
    ServiceClient client(settings);
    fmt::print("socket_url: {}\n", client.socket_url());
    std::fflush(stdout);
    return json::value(client.socket_url());
  });

  table.add_task("get_session_token",
                 [settings](const IpcCall&, CommandContext&) { return get_session_token(settings); });

  table.add_inline("clear_session_token", [settings](const IpcCall&, CommandContext&) -> Answer {
    ServiceClient client(settings);
    client.clear_token();
    return json::value(nullptr);
  });

  table.add_inline("retrieve_session_token", [settings](const IpcCall&, CommandContext&) -> Answer {
    ServiceClient client(settings);
    client.retrieve_token();
    return token_answer(client);
  });
}

void register_session_token_commands(CommandTable& table) { register_session_token_commands(table, {}); }

}  // namespace pellix
