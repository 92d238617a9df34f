// The ordered path to the pages: the item literals the bridge evaluates, one drain per burst,
// order kept across threads, and one script per page at a time.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "framework/page_outbox.hpp"

namespace pellix {
namespace {

namespace json = boost::json;

TEST(PageOutbox, ItemsAreScriptLiteralsOfTheirValues) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"event with a text payload", encode_event("connection-state-changed", json::value("connected")),
       R"([0,"connection-state-changed","connected"])"},
      {"event with JSON text in a string", encode_event("app-state", json::value(R"({"audienceSize":3})")),
       R"([0,"app-state","{\"audienceSize\":3}"])"},
      {"event with an object payload", encode_event("rate-limiter-stats", json::parse(R"({"queued":1,"sent":2})")),
       R"([0,"rate-limiter-stats",{"queued":1,"sent":2}])"},
      {"event with a null payload", encode_event("output-window-closed", json::value(nullptr)),
       R"([0,"output-window-closed",null])"},
      {"event name needing escapes", encode_event("a\"b\\c", json::value(1)), R"([0,"a\"b\\c",1])"},
      {"success answer", encode_answer(12, Answer(json::value("Sent OSC: /a [Int(1)]"))),
       R"([1,12,"Sent OSC: /a [Int(1)]"])"},
      {"null answer", encode_answer(0, Answer(json::value(nullptr))), "[1,0,null]"},
      {"error answer is a JSON string", encode_answer(3, Answer(fail("Failed to send UDP: \"x\"\n"))),
       R"([2,3,"Failed to send UDP: \"x\"\n"])"},
      {"largest id", encode_answer(18446744073709551615ull, Answer(json::value(true))),
       "[1,18446744073709551615,true]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
  // Control and line-separator characters would end a script statement early.
  const std::string tricky = encode_event("x", json::value("a\nb\u2028c</script>"));
  EXPECT_EQ(tricky.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse(tricky).as_array()[2].as_string(), "a\nb\u2028c</script>");
}

TEST(PageOutbox, OneDrainIsScheduledPerBurst) {
  PageOutbox outbox;
  EXPECT_TRUE(outbox.push_event("e", json::value(1)));
  EXPECT_FALSE(outbox.push_answer(4, 2, 9, Answer(json::value(nullptr))));
  EXPECT_FALSE(outbox.push_event("e", json::value(2)));
  auto items = outbox.drain();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].page, every_page);
  EXPECT_EQ(items[0].text, R"([0,"e",1])");
  EXPECT_EQ(items[1].page, 4u);
  EXPECT_EQ(items[1].generation, 2u);
  EXPECT_EQ(items[1].text, "[1,9,null]");
  EXPECT_EQ(items[2].text, R"([0,"e",2])");
  // Drained: the next push needs a new drain, and an empty drain changes nothing.
  EXPECT_TRUE(outbox.drain().empty());
  EXPECT_TRUE(outbox.push_event("e", json::value(3)));
  EXPECT_FALSE(outbox.push_event("e", json::value(4)));
}

TEST(PageOutbox, KeepsEachThreadsOrderAndLosesNothingWhileDraining) {
  constexpr int threads = 4;
  constexpr int per_thread = 20000;
  PageOutbox outbox;
  std::atomic<int> scheduled{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen(threads);
  std::size_t drained = 0;

  auto take = [&] {
    for (const OutboxItem& item : outbox.drain()) {
      auto value = json::parse(item.text).as_array();
      const auto& pair = value[2].as_array();
      seen[static_cast<std::size_t>(pair[0].as_int64())].push_back(static_cast<int>(pair[1].as_int64()));
      ++drained;
    }
  };
  std::thread drainer([&] {
    while (!done.load()) take();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        if (outbox.push_event("e", json::array{t, i})) ++scheduled;
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  drainer.join();
  take();

  EXPECT_EQ(drained, std::size_t{threads} * per_thread);
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), std::size_t{per_thread});
    for (int i = 0; i < per_thread; ++i) ASSERT_EQ(seen[t][i], i);
  }
  // Far fewer wake-ups than events, and never fewer than one per non-empty drain.
  EXPECT_GE(scheduled.load(), 1);
  EXPECT_LT(scheduled.load(), threads * per_thread);
}

TEST(PageDelivery, OneScriptInFlightAndTheRestInTheNext) {
  PageDelivery page;
  EXPECT_FALSE(page.take_script());
  page.append(R"([0,"e",1])");
  page.append("[1,1,null]");
  auto first = page.take_script();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"(window.__PELLIX_IPC__.deliver([[0,"e",1],[1,1,null]]);)");

  page.append(R"([0,"e",2])");
  EXPECT_FALSE(page.take_script()) << "a script is still in flight";
  page.append(R"([0,"e",3])");
  page.finished();
  auto second = page.take_script();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"(window.__PELLIX_IPC__.deliver([[0,"e",2],[0,"e",3]]);)");

  // A new document: what was waiting for the old one is dropped.
  page.append(R"([0,"e",4])");
  page.reset();
  page.finished();
  EXPECT_FALSE(page.has_pending());
  EXPECT_FALSE(page.take_script());
}

}  // namespace
}  // namespace pellix
