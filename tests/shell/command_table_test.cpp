// The dispatcher and the argument readers, without a window: a test-local command table with
// fake bodies, real Runtime workers for the task commands.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "framework/call_args.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json_writer.hpp"
#include "routing/osc_output.hpp"
#include "shell/app_state.hpp"
#include "shell/command_table.hpp"
#include "support/silent_app.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;
using pellix::Answer;
using pellix::IpcCall;
using pellix::testing::SilentApp;

namespace {

// Builds a small CommandTable and calls it directly with IpcCall values made from JSON text, so
// that name matching, argument errors and answers can be compared as plain strings. For inline
// commands call_inline() records in an Outcome whether the table took the name and what reached
// the responder. Task commands answer after invoke() has returned, so their test waits on a future
// instead. A counter shared with the fake bodies shows whether a call got past its argument
// checks.
template <class T = pellix::OscSettings>
T make_osc_settings() {
  // The test depends on T, so the branch not taken is never instantiated. That lets the helper
  // compile whether or not the settings type has a default constructor; outside a template both
  // branches would have to be valid.
  if constexpr (std::is_default_constructible_v<T>)
    return T{};
  else
    return T("127.0.0.1", "9000", false);
}

// The order of the members matters. ctx is built from the four before it, so it stays last.
// Destruction runs backwards, so the runtime goes before the settings, the state and the
// application that its tasks may be using.
struct Fixture {
  SilentApp app;
  pellix::AppState state = pellix::AppState::make();
  pellix::OscSettings osc = make_osc_settings();
  pellix::Runtime runtime{2};
  pellix::CommandContext ctx{app, state, osc, runtime};
};

// Both steps throw on bad input: parse() on malformed JSON, as_object() when the top level is
// something other than an object. A mistake in a test row therefore shows up as an exception and
// not as a refused call.
json::object args_of(const char* text) { return json::parse(text).as_object(); }

// Calls name with args and gives the answer as text: the JSON of a value, or "error: " + text.
struct Outcome {
  // Kept apart from the answer, because a refused argument and an unknown name differ here: the
  // first is handled and answered with an error, the second is neither handled nor answered.
  bool handled = false;
  // Stays empty unless the responder runs.
  std::optional<std::string> answer;
};

// A string value keeps its JSON quotes, so the value "sent" begins with a quote and can't be
// mistaken for an error, which begins with the bare word.
std::string answer_text(const Answer& a) { return a ? pellix::json_write(*a) : "error: " + a.error(); }

Outcome call_inline(const pellix::CommandTable& table, pellix::CommandContext& ctx, std::string name,
                    const char* args = "{}") {
  Outcome out;
  // The responder writes to the local out by reference. This fits only commands that answer before
  // invoke() returns; a task's later answer would write to a variable that is gone.
  IpcCall call{std::move(name), args_of(args), "main", [&out](Answer a) { out.answer = answer_text(a); }};
  out.handled = table.invoke(call, ctx);
  return out;
}

// Fake bodies over the real argument readers.
pellix::CommandTable test_table(std::atomic<int>& bodies_run) {
  pellix::CommandTable table;
  table.add_inline("send_osc", [](const IpcCall&, pellix::CommandContext&) -> Answer { return json::value("sent"); });
  table.add_inline("set_rate_limiter_config", [&bodies_run](const IpcCall& call, pellix::CommandContext&) -> Answer {
    // The keys are read one after another, and each failure returns at once. The order of these
    // reads therefore decides which error a call with several bad keys gets.
    auto strategy = pellix::args::text(call, "strategy");
    if (!strategy) return pellix::fail(strategy.error());
    auto rate = pellix::args::u64(call, "rateMs");
    if (!rate) return pellix::fail(rate.error());
    auto max = pellix::args::u64(call, "maxQueueSize");
    if (!max) return pellix::fail(max.error());
    auto mappings = pellix::args::text_pairs(call, "messageTypeMappings");
    if (!mappings) return pellix::fail(mappings.error());
    // Raised after the last read and before the strategy is judged. A call with the strategy
    // "fast" thus counts as a body that ran, though it ends in an error.
    ++bodies_run;
    if (*strategy != "none") return pellix::fail("Unknown strategy: " + *strategy);
    return json::value(*strategy + " " + std::to_string(*rate) + " " + std::to_string(*max) + " " +
                       std::to_string(mappings->size()));
  });
  table.add_task("ws_server_start",
                 [&bodies_run](const IpcCall& call, pellix::CommandContext&) -> boost::asio::awaitable<Answer> {
                   // The port is read inside the coroutine, so a bad port is answered by the task
                   // and not by the dispatcher, which has already accepted the name.
                   auto port = pellix::args::u16(call, "port");
                   if (!port) co_return pellix::fail(port.error());
                   ++bodies_run;
                   co_return json::value("WebSocket server started on port " + std::to_string(*port));
                 });
  return table;
}

}  // namespace

TEST(Dispatcher, NamesMatchExactly) {
  Fixture f;
  std::atomic<int> runs{0};
  const auto table = test_table(runs);
  struct Case {
    const char* name;
    bool handled;
  };
  // Near misses of a registered name: other case, a space on either side, one letter short, and a
  // longer name that starts with it. The last row looks like a real command but is not in this
  // table.
  const Case cases[] = {
      {"send_osc", true},       {"Send_osc", false},        {"send_osc ", false}, {" send_osc", false},
      {"send_os", false},       {"send_osc_x", false},      {"SEND_OSC", false},  {"", false},
      {"ws_server_broadcast", false},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing spaces visible in a failure message.
    SCOPED_TRACE(std::string("'") + c.name + "'");
    const Outcome out = call_inline(table, f.ctx, c.name);
    EXPECT_EQ(out.handled, c.handled);
    // contains() has to agree with invoke() on every name, the empty one included.
    EXPECT_EQ(table.contains(c.name), c.handled);
    // An unknown name is left unanswered: the framework answers it.
    EXPECT_EQ(out.answer.has_value(), c.handled);
  }
  EXPECT_EQ(pellix::command_not_found("Send_osc"), "Command Send_osc not found");
  // The name goes into the text untrimmed, hence the two spaces before "not".
  EXPECT_EQ(pellix::command_not_found("send_osc "), "Command send_osc  not found");
}

TEST(Dispatcher, KeysAreReadInOrderAndTheFirstFailureAnswers) {
  Fixture f;
  std::atomic<int> runs{0};
  const auto table = test_table(runs);
  // Marks the answers that come from an argument reader. The body's own error lacks it, and the
  // expected run count below is derived from that difference.
  const std::string prefix = "error: invalid args ";
  struct Case {
    const char* name;
    const char* args;
    std::string answer;
  };
  // Several rows leave out later keys on purpose. With rateMs at 16.5, the absent maxQueueSize is
  // never reached, so only rateMs is reported. Where strategy and rateMs are both wrong, strategy
  // is named because it is read first.
  const Case cases[] = {
      {"all keys", R"({"strategy":"none","rateMs":16,"maxQueueSize":1000,"messageTypeMappings":[["/a","postcard"]]})",
       R"("none 16 1000 1")"},
      {"extra keys ignored",
       R"({"state":1,"appState":{},"strategy":"none","rateMs":0,"maxQueueSize":0,"messageTypeMappings":[]})",
       R"("none 0 0 0")"},
      {"body error passes unchanged", R"({"strategy":"fast","rateMs":1,"maxQueueSize":1,"messageTypeMappings":[]})",
       "error: Unknown strategy: fast"},
      {"missing key", R"({"strategy":"none","maxQueueSize":1,"messageTypeMappings":[]})",
       prefix + "`rateMs` for command `set_rate_limiter_config`: command set_rate_limiter_config missing "
                "required key rateMs"},
      {"first key checked before a later bad one", R"({"strategy":5,"rateMs":-1})",
       prefix + "`strategy` for command `set_rate_limiter_config`: invalid type: integer `5`, expected a string"},
      {"fraction", R"({"strategy":"none","rateMs":16.5})",
       prefix + "`rateMs` for command `set_rate_limiter_config`: invalid type: floating point `16.5`, expected u64"},
      {"negative", R"({"strategy":"none","rateMs":-1})",
       prefix + "`rateMs` for command `set_rate_limiter_config`: invalid value: integer `-1`, expected u64"},
      {"keys are case-sensitive", R"({"Strategy":"none"})",
       prefix + "`strategy` for command `set_rate_limiter_config`: command set_rate_limiter_config missing "
                "required key strategy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table and its counter are shared by all the rows, so the count starts afresh for each.
    runs = 0;
    const Outcome out = call_inline(table, f.ctx, "set_rate_limiter_config", c.args);
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answer.has_value());
    EXPECT_EQ(*out.answer, c.answer);
    // A failed argument stops the call before the body.
    EXPECT_EQ(runs.load(), c.answer.rfind(prefix, 0) == 0 ? 0 : 1);
  }
}

TEST(Dispatcher, ArgumentReadersGiveTheReaderReasons) {
  using namespace pellix;
  // Each reader runs on key "k" of command "cmd"; a success is shown as JSON, none as "none".
  using Read = std::function<Result<json::value>(const IpcCall&)>;
  // Brings the readers' different result types into one form, so that a single table can cover
  // them all. Errors pass through unchanged. The parameter is auto, which makes the lambda a
  // template and lets each call drop the branches that would not compile for its type.
  auto as_value = [](auto r) -> Result<json::value> {
    if (!r) return fail(r.error());
    // Pairs are rebuilt by hand as arrays of two strings, so that the output has the same shape as
    // the input.
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::vector<std::pair<std::string, std::string>>>) {
      json::array a;
      for (auto& [x, y] : *r) a.push_back(json::array{json::value(x), json::value(y)});
      return json::value(std::move(a));
    } else if constexpr (requires { r->has_value(); }) {
      // An empty optional becomes the JSON string "none", which is why the rows expect it with
      // quotes.
      if (!r->has_value()) return json::value("none");
      // The first star opens the Result, the second the optional inside it.
      return json::value(**r);
    } else {
      return json::value(*r);
    }
  };
  // The rows below store pointers to these wrappers, so they are named locals that last until the
  // loop has ended.
  const Read text = [&](const IpcCall& c) { return as_value(args::text(c, "k")); };
  const Read flag = [&](const IpcCall& c) { return as_value(args::flag(c, "k")); };
  const Read u64 = [&](const IpcCall& c) { return as_value(args::u64(c, "k")); };
  const Read u16 = [&](const IpcCall& c) { return as_value(args::u16(c, "k")); };
  const Read index = [&](const IpcCall& c) { return as_value(args::optional_unsigned(c, "k")); };
  const Read number = [&](const IpcCall& c) { return as_value(args::optional_number(c, "k")); };
  const Read pairs = [&](const IpcCall& c) { return as_value(args::text_pairs(c, "k")); };

  const std::string missing = "command cmd missing required key k";
  struct Case {
    const char* name;
    const Read* read;
    const char* args;
    std::string result;  // JSON text of the value, or the reason after "invalid args `k` for command `cmd`: "
  };
  // Two kinds of refusal run through the rows. A wrong kind of value is an "invalid type", an
  // integer outside the range an "invalid value": for u16, 9000.5 is the first and 65536 the
  // second. A number written with a fraction or exponent counts as floating point even when whole,
  // so 2.0 and 1e3 are refused. 18446744073709551616 no longer fits 64 bits, is parsed as a
  // double, and is therefore reported as a type error. For the optional number, the integer 800 is
  // accepted and comes out as 800.0.
  const Case cases[] = {
      {"text", &text, R"({"k":"127.0.0.1"})", R"("127.0.0.1")"},
      {"text empty", &text, R"({"k":""})", R"("")"},
      {"text from integer", &text, R"({"k":9000})", "invalid type: integer `9000`, expected a string"},
      {"text from null", &text, R"({"k":null})", "invalid type: null, expected a string"},
      {"text from list", &text, R"({"k":["a"]})", "invalid type: sequence, expected a string"},
      {"text from map", &text, R"({"k":{}})", "invalid type: map, expected a string"},
      {"text missing", &text, R"({"K":"x"})", missing},
      {"flag", &flag, R"({"k":false})", "false"},
      {"flag from text", &flag, R"({"k":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"flag from integer", &flag, R"({"k":1})", "invalid type: integer `1`, expected a boolean"},
      {"flag missing", &flag, "{}", missing},
      {"u64", &u64, R"({"k":16})", "16"},
      {"u64 max", &u64, R"({"k":18446744073709551615})", "18446744073709551615"},
      {"u64 beyond max", &u64, R"({"k":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64 fraction", &u64, R"({"k":16.5})", "invalid type: floating point `16.5`, expected u64"},
      {"u64 whole float", &u64, R"({"k":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {"u64 exponent", &u64, R"({"k":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"u64 negative", &u64, R"({"k":-1})", "invalid value: integer `-1`, expected u64"},
      {"u64 from text", &u64, R"({"k":"16"})", R"(invalid type: string "16", expected u64)"},
      {"u64 from null", &u64, R"({"k":null})", "invalid type: null, expected u64"},
      {"u16 zero", &u16, R"({"k":0})", "0"},
      {"u16 max", &u16, R"({"k":65535})", "65535"},
      {"u16 overflow", &u16, R"({"k":70000})", "invalid value: integer `70000`, expected u16"},
      {"u16 just over", &u16, R"({"k":65536})", "invalid value: integer `65536`, expected u16"},
      {"u16 negative", &u16, R"({"k":-1})", "invalid value: integer `-1`, expected u16"},
      {"u16 fraction", &u16, R"({"k":9000.5})", "invalid type: floating point `9000.5`, expected u16"},
      {"u16 from text", &u16, R"({"k":"9000"})", R"(invalid type: string "9000", expected u16)"},
      {"optional unsigned absent", &index, R"({"x":1})", R"("none")"},
      {"optional unsigned null", &index, R"({"k":null})", R"("none")"},
      {"optional unsigned", &index, R"({"k":2})", "2"},
      {"optional unsigned negative", &index, R"({"k":-1})", "invalid value: integer `-1`, expected usize"},
      {"optional unsigned fraction", &index, R"({"k":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {"optional unsigned text", &index, R"({"k":"1"})", R"(invalid type: string "1", expected usize)"},
      {"optional number absent", &number, "{}", R"("none")"},
      {"optional number null", &number, R"({"k":null})", R"("none")"},
      {"optional number integer", &number, R"({"k":800})", "800.0"},
      {"optional number negative fraction", &number, R"({"k":-1.5})", "-1.5"},
      {"optional number text", &number, R"({"k":"800"})", R"(invalid type: string "800", expected f64)"},
      {"optional number flag", &number, R"({"k":true})", "invalid type: boolean `true`, expected f64"},
      {"pairs", &pairs, R"({"k":[["/a","postcard"],["/b","x"]]})", R"([["/a","postcard"],["/b","x"]])"},
      {"pairs empty", &pairs, R"({"k":[]})", "[]"},
      {"pair too short", &pairs, R"({"k":[["/a"]]})", "invalid length 1, expected a tuple of size 2"},
      {"pair empty", &pairs, R"({"k":[[]]})", "invalid length 0, expected a tuple of size 2"},
      {"pair too long", &pairs, R"({"k":[["/a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {"pair with number", &pairs, R"({"k":[["/a",1]]})", "invalid type: integer `1`, expected a string"},
      {"pair not a list", &pairs, R"({"k":["/a"]})", R"(invalid type: string "/a", expected a tuple of size 2)"},
      {"pairs from map", &pairs, R"({"k":{}})", "invalid type: map, expected a sequence"},
      {"pairs from null", &pairs, R"({"k":null})", "invalid type: null, expected a sequence"},
      {"pairs missing", &pairs, "{}", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder is empty because the readers are called directly and return their result. The
    // name "cmd" is there for the error text.
    const IpcCall call{"cmd", args_of(c.args), "main", {}};
    const auto got = (*c.read)(call);
    // The expected text itself tells whether the row should fail. This works because no successful
    // row starts with "invalid ": JSON strings start with a quote, and the other values are
    // numbers, booleans or lists.
    if (c.result.rfind("invalid ", 0) == 0 || c.result == missing) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "invalid args `k` for command `cmd`: " + c.result);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(json_write(*got), c.result);
    }
  }
}

TEST(Dispatcher, TaskCommandsAnswerAfterTheDispatcherReturned) {
  Fixture f;
  std::atomic<int> runs{0};
  pellix::CommandTable table = test_table(runs);
  // A task that waits for the test's go before it reads its arguments.
  std::promise<void> go;
  // A shared future can be copied, so the lambda keeps its own handle on the signal.
  std::shared_future<void> go_signal = go.get_future().share();
  table.add_task("gated_start", [go_signal, &runs](const IpcCall& call,
                                                   pellix::CommandContext&) -> boost::asio::awaitable<Answer> {
    // This blocks the thread and doesn't suspend the coroutine. If the table ran the task inside
    // invoke(), the wait would end after 5 s, the answer would come before invoke() returned, and
    // the check on responded would fail; without the limit the test would hang.
    go_signal.wait_for(5s);
    auto port = pellix::args::u16(call, "port");
    if (!port) co_return pellix::fail(port.error());
    ++runs;
    co_return json::value(nullptr);
  });

  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"started", "ws_server_start", R"({"port":9000})", R"("WebSocket server started on port 9000")"},
      {"gated, then refused", "gated_start", R"({"port":-5})",
       "error: invalid args `port` for command `gated_start`: invalid value: integer `-5`, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    std::atomic<bool> responded{false};
    // The responder refers to locals of this pass of the loop, so the answer is waited for before
    // the pass ends.
    IpcCall call{c.command, args_of(c.args), "main", [&](Answer a) {
                   responded = true;
                   answered.set_value(answer_text(a));
                 }};
    ASSERT_TRUE(table.invoke(call, f.ctx));
    if (std::string(c.command) == "gated_start") {
      // The dispatcher has returned while the task is still waiting: no answer yet.
      EXPECT_FALSE(responded.load());
      // A promise can be fulfilled only once, so the table may hold just one gated_start row; a
      // second would throw here.
      go.set_value();
    }
    // Waiting with a limit first turns a lost answer into a failure, where get() alone would block
    // for good.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answer);
  }
  // Only the first row gets past its port check. The gated task refuses -5 before it reaches its
  // own increment.
  EXPECT_EQ(runs.load(), 1);
}
