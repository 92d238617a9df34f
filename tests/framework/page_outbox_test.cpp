// The ordered path to the pages: the item literals the bridge evaluates, one drain per burst,
// order kept across threads, and one script per page at a time.
#include <atomic>
#include <functional>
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

// What the bridge registered decides what is written out at all: an event nobody listens to
// never reaches the outbox.
TEST(PageOutbox, OffersOnlyEventsThatSomePageListensTo) {
  PageOutbox outbox;
  EventListeners& listeners = outbox.listeners();
  struct Step {
    const char* name;
    std::function<void()> change;
    bool incoming_queued;
    bool outgoing_queued;
  };
  const Step steps[] = {
      {"nothing registered", [] {}, false, false},
      {"page 1 listens to incoming", [&] { listeners.add(1, "incoming-osc", 7); }, true, false},
      {"the same registration twice", [&] { listeners.add(1, "incoming-osc", 7); }, true, false},
      {"a second handler on page 2", [&] { listeners.add(2, "incoming-osc", 1); }, true, false},
      {"page 1 unlistens", [&] { listeners.remove(1, "incoming-osc", 7); }, true, false},
      {"unlisten of a handler never registered", [&] { listeners.remove(2, "incoming-osc", 9); }, true, false},
      {"page 2 listens to outgoing", [&] { listeners.add(2, "outgoing-osc", 2); }, true, true},
      {"page 2 loads a new document", [&] { listeners.forget_page(2); }, false, false},
      {"names are exact", [&] { listeners.add(3, "Incoming-osc", 1); }, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(listeners.any("incoming-osc"), step.incoming_queued);
    outbox.offer_event("incoming-osc", json::value(1));
    outbox.offer_event("outgoing-osc", json::value(2));
    std::vector<std::string> expected;
    if (step.incoming_queued) expected.push_back(R"([0,"incoming-osc",1])");
    if (step.outgoing_queued) expected.push_back(R"([0,"outgoing-osc",2])");
    std::vector<std::string> drained;
    for (const OutboxItem& item : outbox.drain()) drained.push_back(item.text);
    EXPECT_EQ(drained, expected);
  }
}

// Senders on several threads, answers in between from another: every answer keeps its place
// after the events its thread saw queued before it, under load.
TEST(PageOutbox, AnswersKeepTheirPlaceAmongListenedEventsUnderLoad) {
  constexpr int senders = 3;
  constexpr int per_sender = 20000;
  constexpr int answers = 500;
  PageOutbox outbox;
  outbox.listeners().add(1, "e", 1);
  std::atomic<int> progress{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_sender; ++i) {
        outbox.offer_event("e", json::array{t, i});
        outbox.offer_event("unheard", json::array{t, i});
        progress.fetch_add(1, std::memory_order_release);
      }
    });
  }
  // Each answer records how many events were queued when it was pushed; all of them must
  // come before it.
  std::vector<int> queued_before(answers);
  threads.emplace_back([&] {
    for (int a = 0; a < answers; ++a) {
      queued_before[a] = progress.load(std::memory_order_acquire);
      outbox.push_answer(1, 1, static_cast<std::uint64_t>(a), Answer(json::value(a)));
      std::this_thread::yield();
    }
  });
  std::vector<OutboxItem> all;
  while (all.size() < std::size_t{senders} * per_sender + answers) {
    auto items = outbox.drain();
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  for (auto& item : outbox.drain()) all.push_back(std::move(item));

  ASSERT_EQ(all.size(), std::size_t{senders} * per_sender + answers) << "no event nobody listens to was queued";
  std::vector<int> next(senders, 0);
  int events_seen = 0;
  int next_answer = 0;
  for (const OutboxItem& item : all) {
    auto value = json::parse(item.text).as_array();
    if (value[0].as_int64() == 0) {
      const auto& pair = value[2].as_array();
      const auto t = static_cast<std::size_t>(pair[0].as_int64());
      ASSERT_EQ(pair[1].as_int64(), next[t]++) << "events of one thread in order";
      ++events_seen;
      continue;
    }
    ASSERT_EQ(value[1].as_int64(), next_answer) << "answers in order";
    ASSERT_GE(events_seen, queued_before[static_cast<std::size_t>(next_answer)]) << "answer " << next_answer;
    ++next_answer;
  }
  EXPECT_EQ(next_answer, answers);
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
