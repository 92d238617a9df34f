#include <boost/json/value.hpp>

#include "framework/call_args.hpp"
#include "platform/system/credential_lane.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "tokens/token_fetcher.hpp"
#include "tokens/tokens.hpp"

namespace pellix {

namespace asio = boost::asio;
namespace json = boost::json;

// Every body that reaches the credential store is a task whose store call runs on the
// credential lane: a locked keyring waits for its unlock prompt, and the window must not wait
// with it. Each work is named before its await (g++ 12 mishandles a temporary with captures
// inside co_await).
void register_token_commands(CommandTable& table) {
  table.add_task("store_qe_token", [](const IpcCall& call, CommandContext&) -> asio::awaitable<Answer> {
    auto response = args::read<TokenResponse>(call, "response", read_token_response);
    if (!response) co_return fail(response.error());
    auto work = [response = std::move(*response)] { return store_qe_token(response); };
    Status stored = co_await run_credential_call(std::move(work));
    if (!stored) co_return fail(stored.error());
    co_return json::value(nullptr);
  });

  table.add_task("retrieve_qe_token", [](const IpcCall&, CommandContext&) -> asio::awaitable<Answer> {
    auto work = [] { return retrieve_qe_token(); };
    auto response = co_await run_credential_call(std::move(work));
    if (!response) co_return fail(response.error());
    co_return token_response_json(*response);
  });

  table.add_task("clear_qe_token", [](const IpcCall&, CommandContext&) -> asio::awaitable<Answer> {
    auto work = [] { return clear_qe_token(); };
    Status cleared = co_await run_credential_call(std::move(work));
    if (!cleared) co_return fail(cleared.error());
    co_return json::value(nullptr);
  });

  table.add_task("parse_token_direct", [](const IpcCall& call, CommandContext&) -> asio::awaitable<Answer> {
    auto token = args::text(call, "token");
    if (!token) co_return fail(token.error());
    auto work = [token = std::move(*token)] { return parse_token_direct(token); };
    auto response = co_await run_credential_call(std::move(work));
    if (!response) co_return fail(response.error());
    co_return token_response_json(*response);
  });

  table.add_task("fetch_token_from_url", [](const IpcCall& call, CommandContext&) -> boost::asio::awaitable<Answer> {
    auto url = args::text(call, "url");
    if (!url) co_return fail(url.error());
    auto fetch = fetch_token_from_url(std::move(*url));
    auto response = co_await std::move(fetch);
    if (!response) co_return fail(response.error());
    co_return token_response_json(*response);
  });
}

}  // namespace pellix
