#include "shell/commands/session_token_commands.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "platform/async/blocking_pool.hpp"
#include "platform/system/credential_lane.hpp"
#include "platform/system/line_output.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"

namespace pellix {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::value token_answer(const ServiceClient& client) { return json::value(client.token().value_or(std::string())); }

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
  // A sign-in polls until the user answers in the browser: it gets a thread of its own.
  Answer answer = co_await run_on_own_thread(std::move(work));
  co_return answer;
}

// Both reach the credential store, which may wait for a keyring's unlock prompt: they run on
// its lane, never on the main loop.
asio::awaitable<Answer> clear_session_token(ServiceClientSettings settings) {
  auto work = [settings]() -> Answer {
    ServiceClient client(settings);
    client.clear_token();
    return json::value(nullptr);
  };
  Answer answer = co_await run_credential_call(std::move(work));
  co_return answer;
}

asio::awaitable<Answer> retrieve_session_token(ServiceClientSettings settings) {
  auto work = [settings]() -> Answer {
    ServiceClient client(settings);
    client.retrieve_token();
    return token_answer(client);
  };
  Answer answer = co_await run_credential_call(std::move(work));
  co_return answer;
}

}  // namespace

void register_session_token_commands(CommandTable& table, const ServiceClientSettings& settings) {
  table.add_inline("socket_url", [settings](const IpcCall&, CommandContext&) -> Answer {
    ServiceClient client(settings);
    print_line(fmt::format("socket_url: {}", client.socket_url()));
    return json::value(client.socket_url());
  });

  table.add_task("get_session_token",
                 [settings](const IpcCall&, CommandContext&) { return get_session_token(settings); });

  table.add_task("clear_session_token",
                 [settings](const IpcCall&, CommandContext&) { return clear_session_token(settings); });

  table.add_task("retrieve_session_token",
                 [settings](const IpcCall&, CommandContext&) { return retrieve_session_token(settings); });
}

void register_session_token_commands(CommandTable& table) { register_session_token_commands(table, {}); }

}  // namespace pellix
