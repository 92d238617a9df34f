#include <boost/json/value.hpp>

#include "framework/call_args.hpp"
#include "shell/command_table.hpp"
#include "shell/commands/registry.hpp"
#include "tokens/token_fetcher.hpp"
#include "tokens/tokens.hpp"

namespace pellix {

namespace json = boost::json;

void register_token_commands(CommandTable& table) {
  table.add_inline("store_qe_token", [](const IpcCall& call, CommandContext&) -> Answer {
    auto response = args::read<TokenResponse>(call, "response", read_token_response);
    if (!response) return fail(response.error());
    if (auto stored = store_qe_token(*response); !stored) return fail(stored.error());
    return json::value(nullptr);
  });

  table.add_inline("retrieve_qe_token", [](const IpcCall&, CommandContext&) -> Answer {
    auto response = retrieve_qe_token();
    if (!response) return fail(response.error());
    return token_response_json(*response);
  });

  table.add_inline("clear_qe_token", [](const IpcCall&, CommandContext&) -> Answer {
    if (auto cleared = clear_qe_token(); !cleared) return fail(cleared.error());
    return json::value(nullptr);
  });

  table.add_inline("parse_token_direct", [](const IpcCall& call, CommandContext&) -> Answer {
    auto token = args::text(call, "token");
    if (!token) return fail(token.error());
    auto response = parse_token_direct(*token);
    if (!response) return fail(response.error());
    return token_response_json(*response);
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
