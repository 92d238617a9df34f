// The ordered path to the pages: the item texts the bridge reads, one drain per burst, order
// kept across threads, one script per page at a time, and snapshots replaced by later ones.
#include <atomic>
#include <chrono>
#include <list>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "framework/page_outbox.hpp"

namespace pellix {
namespace {

namespace json = boost::json;

TEST(PageOutbox, ItemsAreJsonTextsOfTheirValues) {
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

TEST(PageOutbox, OnePacerPerBurst) {
  PageOutbox outbox;
  EXPECT_TRUE(outbox.push_event("e", json::value(1))) << "the first event starts the pacer";
  outbox.push_answer(4, 2, 9, Answer(json::value(nullptr)));
  EXPECT_FALSE(outbox.push_event("e", json::value(2)));
  auto items = outbox.drain_paced();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].page, every_page);
  EXPECT_EQ(items[0].text, R"([0,"e",1])");
  EXPECT_EQ(items[1].page, 4u);
  EXPECT_EQ(items[1].generation, 2u);
  EXPECT_EQ(items[1].text, "[1,9,null]");
  EXPECT_EQ(items[2].text, R"([0,"e",2])");
  // While the pacer runs, events need no new one, and an answer's own drain leaves it running.
  EXPECT_FALSE(outbox.push_event("e", json::value(3)));
  outbox.push_answer(4, 2, 10, Answer(json::value(nullptr)));
  EXPECT_EQ(outbox.drain().size(), 2u);
  EXPECT_TRUE(outbox.drain().empty());
  EXPECT_FALSE(outbox.push_event("e", json::value(4)));
  EXPECT_EQ(outbox.drain_paced().size(), 1u);
  // A pacer's drain that finds nothing ends it: the next event starts a new one.
  EXPECT_TRUE(outbox.drain_paced().empty());
  outbox.push_answer(4, 2, 11, Answer(json::value(nullptr)));
  EXPECT_TRUE(outbox.push_event("e", json::value(5)));
}

TEST(PageOutbox, KeepsEachThreadsOrderAndLosesNothingWhileDraining) {
  constexpr int threads = 4;
  constexpr int per_thread = 20000;
  PageOutbox outbox;
  std::atomic<int> scheduled{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen(threads);
  std::size_t drained = 0;

  // The drainer plays the main loop's pacer: it drains only while one has been started and
  // has not ended.
  std::atomic<int> ended{0};
  auto take = [&] {
    const int running = scheduled.load() - ended.load();
    ASSERT_LE(running, 1) << "two pacers at once";
    if (running == 0) return;
    const std::vector<OutboxItem> items = outbox.drain_paced();
    if (items.empty()) ++ended;
    for (const OutboxItem& item : items) {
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
  // The last pacer drains what is left and then ends.
  while (scheduled.load() > ended.load()) take();

  EXPECT_EQ(drained, std::size_t{threads} * per_thread);
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), std::size_t{per_thread});
    for (int i = 0; i < per_thread; ++i) ASSERT_EQ(seen[t][i], i);
  }
  // Far fewer wake-ups than events. A pacer ends only where nothing is queued, and each one
  // started ends once: no event is ever left with no pacer coming for it.
  EXPECT_GE(scheduled.load(), 1);
  EXPECT_LT(scheduled.load(), threads * per_thread);
  EXPECT_EQ(ended.load(), scheduled.load());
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

// The batch as the script carries it: the text of the one string literal the script passes,
// read back as a script engine reads it.
std::string literal_text(std::string_view script) {
  const std::string start = "window.__PELLIX_IPC__.deliver('";
  const std::string end = "');";
  EXPECT_TRUE(script.starts_with(start) && script.ends_with(end)) << script;
  std::string out;
  for (std::size_t i = start.size(); i < script.size() - end.size(); ++i) {
    char c = script[i];
    EXPECT_NE(c, '\'') << "an unescaped quote ends the literal at " << i;
    EXPECT_NE(c, '\n') << "a raw line break ends the literal at " << i;
    if (c != '\\') {
      out += c;
      continue;
    }
    c = script[++i];
    if (c == 'u') {
      const std::string_view hex = script.substr(i + 1, 4);
      EXPECT_TRUE(hex == "2028" || hex == "2029") << hex;
      out += hex == "2028" ? "\u2028" : "\u2029";
      i += 4;
    } else {
      EXPECT_TRUE(c == '\\' || c == '\'') << "unexpected escape \\" << c;
      out += c;
    }
  }
  return out;
}

// An item as the outbox hands it over: an event of a stream unless it is a snapshot's.
OutboxItem item(std::string_view text, std::uint32_t snapshot = 0) {
  return OutboxItem{.text = std::string(text), .snapshot = snapshot, .droppable = snapshot == 0};
}

OutboxItem answer_item(std::string text) { return OutboxItem{.page = 1, .text = std::move(text)}; }

TEST(PageDelivery, OneScriptInFlightAndTheRestInTheNext) {
  PageDelivery page;
  EXPECT_FALSE(page.take_script());
  page.append(item(R"([0,"e",1])"));
  page.append(answer_item("[1,1,null]"));
  auto first = page.take_script();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"(window.__PELLIX_IPC__.deliver('[[0,"e",1],[1,1,null]]');)");

  page.append(item(R"([0,"e",2])"));
  EXPECT_FALSE(page.take_script()) << "a script is still in flight";
  page.append(item(R"([0,"e",3])"));
  page.finished();
  auto second = page.take_script();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"(window.__PELLIX_IPC__.deliver('[[0,"e",2],[0,"e",3]]');)");

  // A new document: what was waiting for the old one is dropped.
  page.append(item(R"([0,"e",4])"));
  page.reset();
  page.finished();
  EXPECT_FALSE(page.has_pending());
  EXPECT_FALSE(page.take_script());
}

// The batch is data inside one string literal: whatever its strings hold, the literal reads
// back as exactly the JSON text of the batch, which parses to the items in order.
TEST(PageDelivery, CarriesTheBatchAsOneJsonTextInAStringLiteral) {
  const std::string payloads[] = {
      "it's",
      R"(a "quoted" word)",
      R"(back\slash and \' together)",
      "{\"address\":\"/a\",\"args\":[\"x'y\"]}",
      "line\nbreak, tab\t and \x01",
      "separators \u2028 and \u2029 raw",
      "other text: \u00e9\u2027\u20ac\U0001f600",
      "');alert(1);//",
      "</script>",
      "",
  };
  PageDelivery page;
  std::string expected = "[";
  int id = 0;
  for (const std::string& payload : payloads) {
    const std::string event = encode_event("incoming-osc", json::value(payload));
    const std::string answer = encode_answer(static_cast<std::uint64_t>(++id), Answer(json::value(payload)));
    page.append(item(event));
    page.append(answer_item(answer));
    expected += (expected.size() > 1 ? "," : "") + event + "," + answer;
  }
  expected += "]";
  auto script = page.take_script();
  ASSERT_TRUE(script);
  const std::string text = literal_text(*script);
  EXPECT_EQ(text, expected);
  const auto items = json::parse(text).as_array();
  ASSERT_EQ(items.size(), std::size(payloads) * 2);
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    SCOPED_TRACE(payloads[i]);
    EXPECT_EQ(items[2 * i].as_array()[0].as_int64(), 0);
    EXPECT_EQ(items[2 * i].as_array()[2].as_string(), payloads[i]);
    EXPECT_EQ(items[2 * i + 1].as_array()[1].as_int64(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(items[2 * i + 1].as_array()[2].as_string(), payloads[i]);
  }
}

// A snapshot of some state counts only in its latest form: in the outbox and in what waits
// for the page, a later one of the same name replaces the earlier one, where the later one
// stands; every other item keeps its place.
TEST(PageOutbox, ALaterSnapshotReplacesTheQueuedOne) {
  PageOutbox outbox;
  outbox.listeners().add(1, "stats", 1);
  outbox.listeners().add(1, "e", 2);
  outbox.listeners().add(1, "other-stats", 3);
  EXPECT_TRUE(outbox.offer_snapshot("stats", json::value(1)));
  outbox.offer_event("e", json::value(1));
  outbox.offer_snapshot("other-stats", json::value(1));
  outbox.push_answer(1, 0, 7, Answer(json::value(nullptr)));
  EXPECT_FALSE(outbox.offer_snapshot("stats", json::value(2))) << "the drain is already scheduled";
  outbox.offer_event("e", json::value(2));
  EXPECT_FALSE(outbox.offer_snapshot("unheard", json::value(1)));
  std::vector<std::string> texts;
  for (const OutboxItem& item : outbox.drain()) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{R"([0,"e",1])", R"([0,"other-stats",1])", "[1,7,null]",
                                             R"([0,"stats",2])", R"([0,"e",2])"}));
}

TEST(PageDelivery, ALaterSnapshotReplacesTheWaitingOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::uint32_t>> appended;  // item text, snapshot number
    const char* expected;
  };
  constexpr std::uint32_t s = 1;
  constexpr std::uint32_t t = 2;
  const Case cases[] = {
      {"the first of several", {{"S1", s}, {"A", 0}, {"B", 0}, {"S2", s}}, "[A,B,S2]"},
      {"the only one", {{"S1", s}, {"S2", s}}, "[S2]"},
      {"in the middle", {{"A", 0}, {"S1", s}, {"B", 0}, {"S2", s}}, "[A,B,S2]"},
      {"the last one", {{"A", 0}, {"S1", s}, {"S2", s}}, "[A,S2]"},
      {"three in a row", {{"S1", s}, {"S2", s}, {"A", 0}, {"S3", s}}, "[A,S3]"},
      {"two names, each its own", {{"S1", s}, {"T1", t}, {"A", 0}, {"S2", s}, {"T2", t}, {"S3", s}}, "[A,T2,S3]"},
      {"an earlier name after the one dropped", {{"T1", t}, {"S1", s}, {"T2", t}, {"S2", s}}, "[T2,S2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageDelivery page;
    for (const auto& [text, snapshot] : c.appended) page.append(item(text, snapshot));
    auto script = page.take_script();
    ASSERT_TRUE(script);
    EXPECT_EQ(literal_text(*script), c.expected);
  }
  // Delivered: the next one is not compared with it.
  PageDelivery page;
  page.append(item("S1", s));
  ASSERT_TRUE(page.take_script());
  page.finished();
  page.append(item("A"));
  page.append(item("S2", s));
  EXPECT_EQ(literal_text(*page.take_script()), "[A,S2]");
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

std::vector<std::string> drained_texts(PageOutbox& outbox) {
  std::vector<std::string> texts;
  for (const OutboxItem& item : outbox.drain()) texts.push_back(item.text);
  return texts;
}

// One event shares its name between a state that only counts in its latest form and messages
// that all count: only a later text of the same snapshot replaces a queued one.
TEST(PageOutbox, ATextSnapshotReplacesOnlyItsOwnKind) {
  PageOutbox outbox;
  outbox.listeners().add(1, "incoming-message", 1);
  outbox.listeners().add(1, "app-state", 2);
  outbox.offer_text_snapshot("incoming-message", "layout", "state 1");
  outbox.offer_text_snapshot("app-state", "app-state", "size 1");
  outbox.offer_text_event("incoming-message", "other 1");
  outbox.push_answer(1, 0, 5, Answer(json::value(nullptr)));
  outbox.offer_text_snapshot("incoming-message", "layout", "state 2");
  outbox.offer_text_snapshot("app-state", "app-state", "size 2");
  outbox.offer_text_event("incoming-message", "other 2");
  EXPECT_EQ(drained_texts(outbox),
            (std::vector<std::string>{R"([0,"incoming-message","other 1"])", "[1,5,null]",
                                      R"([0,"incoming-message","state 2"])", R"([0,"app-state","size 2"])",
                                      R"([0,"incoming-message","other 2"])"}));
}

// Past its bound in bytes the outbox drops the events of streams and counts them; an answer,
// a snapshot and an event that comes now and then (a connection's state) are always taken, and
// a drain makes room again.
TEST(PageOutbox, DropsAndCountsOnlyStreamEventsPastItsBound) {
  const std::string event = encode_text_event("e", std::string(80, 'x'));
  PageOutbox outbox(10 * (event.size() + ItemQueue::item_cost));
  outbox.set_streams({"e"});
  outbox.listeners().add(1, "e", 1);
  outbox.listeners().add(1, "state", 2);
  outbox.listeners().add(1, "connection-state-changed", 3);
  for (int i = 0; i < 25; ++i) outbox.offer_text_event("e", std::string(80, 'x'));
  for (int i = 0; i < 3; ++i) outbox.offer_text_snapshot("state", "state", std::string(200, 'a' + i));
  for (std::uint64_t id = 1; id <= 4; ++id) outbox.push_answer(1, 0, id, Answer(json::value(std::string(300, 'y'))));
  for (const char* state : {"connecting", "connected", "disconnected"}) {
    outbox.offer_event("connection-state-changed", json::value(state));
  }
  std::vector<OutboxItem> items = outbox.drain();
  int events = 0;
  int answers = 0;
  std::vector<std::string> snapshots;
  std::vector<std::string> states;
  for (const OutboxItem& item : items) {
    if (item.is_answer()) ++answers;
    else if (item.snapshot != 0) snapshots.push_back(item.text);
    else if (item.text.find("connection-state-changed") != std::string::npos) states.push_back(item.text);
    else ++events;
  }
  EXPECT_EQ(events, 10);
  EXPECT_EQ(answers, 4);
  EXPECT_EQ(snapshots, std::vector<std::string>{encode_text_event("state", std::string(200, 'c'))}) << "the latest";
  EXPECT_EQ(states, (std::vector<std::string>{R"([0,"connection-state-changed","connecting"])",
                                              R"([0,"connection-state-changed","connected"])",
                                              R"([0,"connection-state-changed","disconnected"])"}));
  EXPECT_EQ(outbox.take_dropped(), 15u);
  EXPECT_EQ(outbox.take_dropped(), 0u) << "a count is handed over once";
  outbox.offer_text_event("e", std::string(80, 'x'));
  EXPECT_EQ(outbox.drain().size(), 1u) << "a drain makes room";
  EXPECT_EQ(outbox.take_dropped(), 0u);
}

// The texts of the items a script carries.
std::vector<std::string> script_items(std::string_view script) {
  std::vector<std::string> out;
  const json::value batch = json::parse(literal_text(script));
  for (const json::value& item : batch.as_array()) out.push_back(json::serialize(item));
  return out;
}

// A page that falls behind: what waits for it stays within its bound (events of streams past
// it are dropped, answers, the events that come now and then and the latest state kept), each
// script carries at most its own bound of whole items, and the count of the dropped events is
// told once, when the backlog is down to half its bound.
TEST(PageDelivery, BoundsTheBacklogAndEachScriptAndTellsTheDropsOnce) {
  const std::string event = encode_text_event("incoming-osc", std::string(90, 'x'));  // 111 bytes
  constexpr std::size_t script_limit = 1000;
  const std::size_t pending_limit = 30 * (event.size() + ItemQueue::item_cost);
  PageDelivery page(pending_limit, script_limit);
  page.append(item(event));
  ASSERT_TRUE(page.take_script());  // in flight from here on: the page is busy
  for (int i = 0; i < 100; ++i) {
    page.append(item(event));
    page.append(item(encode_text_event("incoming-message", "setLayoutState: " + std::to_string(i)), 1));
    if (i % 10 == 0) {
      page.append(answer_item(encode_answer(static_cast<std::uint64_t>(i), Answer(json::value(i)))));
      page.append(OutboxItem{.text = encode_event("connection-state-changed", json::value(i))});
    }
  }
  page.count_dropped(5);  // dropped before they reached this page
  EXPECT_LE(page.pending_bytes(), pending_limit + 22 * (ItemQueue::item_cost + 60))
      << "beyond the bound only what is never dropped";
  const std::uint64_t dropped_here = page.take_dropped_here();
  EXPECT_EQ(page.take_dropped_here(), 0u) << "handed over once";

  std::vector<std::string> delivered;
  std::size_t notes = 0;
  std::string note;
  for (int turn = 0; turn < 100 && page.has_pending(); ++turn) {
    page.finished();
    auto script = page.take_script();
    ASSERT_TRUE(script);
    EXPECT_LE(script->size(), 2 * script_limit + 200);
    for (std::string& text : script_items(*script)) {
      if (text.find("fell behind") != std::string::npos) {
        ++notes;
        note = text;
        EXPECT_LE(page.pending_bytes(), pending_limit / 2) << "told once the backlog is down to half";
      } else {
        delivered.push_back(std::move(text));
      }
    }
  }
  EXPECT_FALSE(page.has_pending());
  int events = 0;
  std::vector<std::string> answers;
  std::vector<std::string> states;
  int connection_states = 0;
  for (const std::string& text : delivered) {
    if (text.starts_with("[1,")) answers.push_back(text);
    else if (text.find("setLayoutState") != std::string::npos) states.push_back(text);
    else if (text.find("connection-state-changed") != std::string::npos) ++connection_states;
    else ++events;
  }
  EXPECT_EQ(answers.size(), 10u) << "no answer is dropped";
  EXPECT_EQ(connection_states, 10) << "no event that comes now and then is dropped";
  EXPECT_EQ(states, (std::vector<std::string>{R"([0,"incoming-message","setLayoutState: 99"])"}));
  EXPECT_GT(events, 10);
  EXPECT_LT(events, 100);
  EXPECT_EQ(dropped_here, static_cast<std::uint64_t>(100 - events));
  ASSERT_EQ(notes, 1u);
  EXPECT_EQ(note, R"([0,"incoming-message","Events dropped on their way to the page, which fell behind: )" +
                      std::to_string(100 - events + 5) + "\"]");
  // Told once: the next scripts carry no note.
  page.finished();
  page.append(item(event));
  EXPECT_EQ(script_items(*page.take_script()), std::vector<std::string>{event});
}

TEST(PageDelivery, ScriptsTakeWholeItemsUpToTheirBound) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint32_t>> appended;  // item text, snapshot number
    std::vector<std::string> scripts;                              // the batches in order
  };
  const std::string big(30, 'B');
  const Case cases[] = {
      {"all fit", {{"A", 0}, {"B", 0}}, {"[A,B]"}},
      {"split at the bound", {{"AAAA", 0}, {"BBBB", 0}, {"CCCC", 0}}, {"[AAAA,BBBB]", "[CCCC]"}},
      {"an item past the bound goes alone", {{"A", 0}, {big, 0}, {"C", 0}}, {"[A]", "[" + big + "]", "[C]"}},
      {"a snapshot replaced in the remainder",
       {{"AAAA", 0}, {"BBBB", 0}, {"S1", 1}, {"C", 0}, {"S2", 1}},
       {"[AAAA,BBBB]", "[C,S2]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageDelivery page(1000000, 10);
    for (const auto& [text, snapshot] : c.appended) page.append(item(text, snapshot));
    std::vector<std::string> scripts;
    for (int turn = 0; turn < 10; ++turn) {
      auto script = page.take_script();
      if (!script) break;
      scripts.push_back(literal_text(*script));
      page.finished();
    }
    EXPECT_EQ(scripts, c.scripts);
  }
  // A snapshot taken out with the first script is not replaced in the second.
  PageDelivery page(1000000, 10);
  page.append(item("S1", 1));
  page.append(item("AAAAAAAAA"));
  page.append(item("B"));
  ASSERT_EQ(literal_text(*page.take_script()), "[S1]");
  page.finished();
  page.append(item("S2", 1));
  EXPECT_EQ(literal_text(*page.take_script()), "[AAAAAAAAA]");
  page.finished();
  EXPECT_EQ(literal_text(*page.take_script()), "[B,S2]");
}

// A long backlog with snapshots replaced all along, taken a little at a time: what comes out
// is what a plain list that removes the replaced item would give, in order, however the
// emptied items were swept meanwhile; and the replaced items never cost more than the ones
// still waiting.
TEST(ItemQueue, ReplacesSnapshotsInOrderThroughEverySweep) {
  ItemQueue queue(std::size_t{1} << 30);
  // The plain list, with where each snapshot's item stands in it.
  std::list<std::pair<std::string, std::uint32_t>> model;
  std::optional<decltype(model)::iterator> queued_snapshot[4];
  std::vector<std::string> taken;
  std::vector<std::string> expected;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int step = 0; step < 200000; ++step) {
    const std::uint32_t roll = next() % 100;
    if (roll < 50) {
      // Mostly snapshots of three states, replacing one another.
      const std::uint32_t snapshot = 1 + next() % 3;
      const std::string text = "S" + std::to_string(snapshot) + "." + std::to_string(step);
      if (queued_snapshot[snapshot]) model.erase(*queued_snapshot[snapshot]);
      queued_snapshot[snapshot] = model.emplace(model.end(), text, snapshot);
      ASSERT_TRUE(queue.push(item(text, snapshot)));
    } else if (roll < 90) {
      const std::string text = "E" + std::to_string(step);
      model.emplace_back(text, 0);
      ASSERT_TRUE(queue.push(item(text)));
    } else if (!model.empty()) {
      expected.push_back(model.front().first);
      if (model.front().second != 0) queued_snapshot[model.front().second].reset();
      model.pop_front();
      ASSERT_FALSE(queue.empty());
      taken.push_back(queue.take_front().text);
    }
    ASSERT_EQ(queue.size(), model.size());
    std::size_t text_bytes = 0;
    if (step % 997 == 0 || step > 199900) {
      for (const auto& [text, snapshot] : model) text_bytes += text.size();
      const std::size_t replaced = (queue.bytes() - text_bytes) / ItemQueue::item_cost - queue.size();
      ASSERT_LE(replaced, queue.size() + 64) << "at step " << step;
    }
  }
  for (OutboxItem& rest : queue.take_all()) {
    if (!rest.replaced) taken.push_back(std::move(rest.text));
  }
  for (const auto& [text, snapshot] : model) expected.push_back(text);
  EXPECT_EQ(taken, expected);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
}

// A page that stalls while a state is replaced a thousand times a second behind a backlog of
// hundreds of thousands of events: each replacement costs the same, not the length of the
// backlog (which made a stalled page's catching up take minutes).
TEST(PageDelivery, ReplacingAStateBehindALongBacklogCostsNoScanOfIt) {
  PageDelivery page;
  const std::string event = encode_text_event("incoming-osc", R"({"address":"/storm/control/0001","args":[0.5]})");
  const std::string state = encode_text_event("incoming-message", "setLayoutState: " + std::string(2000, 's'));
  page.append(item(event));
  ASSERT_TRUE(page.take_script());  // the page stalls with this script
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200000; ++i) {
    page.append(item(event));
    page.append(item(state, 1));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(10)) << "a scan per replacement takes minutes here";
  EXPECT_EQ(page.take_dropped_here(), 0u) << "the backlog of a stall fits";
  // The replaced states cost no more than an item each, and no more of them wait than the rest.
  EXPECT_LE(page.pending_bytes(),
            std::size_t{200000} * (event.size() + 2 * ItemQueue::item_cost) + state.size() + 64 * ItemQueue::item_cost);
  std::size_t events = 0;
  std::size_t states = 0;
  for (int turn = 0; turn < 10000 && page.has_pending(); ++turn) {
    page.finished();
    for (const std::string& text : script_items(*page.take_script())) {
      if (text.find("setLayoutState") != std::string::npos) ++states;
      else ++events;
    }
  }
  EXPECT_EQ(events, 200000u);
  EXPECT_EQ(states, 1u);
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

// Drops are said on standard error as they happen, but at most once an interval, with the
// count since the line before; a count left over is said once the interval is up.
TEST(DropReport, SaysTheDropsAtMostOnceAnInterval) {
  using std::chrono::seconds;
  DropReport report;
  std::chrono::nanoseconds wait{};
  const auto at = [](double s) { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)); };
  EXPECT_EQ(report.take_line(at(100), wait), std::nullopt) << "nothing dropped";
  EXPECT_EQ(wait.count(), 0);
  report.add(3);
  EXPECT_EQ(report.take_line(at(100), wait), "Events dropped on their way to the page, which fell behind: 3")
      << "the first drops at once";
  report.add(40);
  report.add(2);
  EXPECT_EQ(report.take_line(at(101), wait), std::nullopt);
  EXPECT_EQ(wait, seconds(4)) << "the rest once the interval is up";
  EXPECT_EQ(report.take_line(at(105), wait), "Events dropped on their way to the page, which fell behind: 42");
  EXPECT_EQ(wait.count(), 0);
  EXPECT_EQ(report.take_line(at(106), wait), std::nullopt) << "each drop said once";
  EXPECT_EQ(wait.count(), 0) << "and nothing waits";
  report.add(1);
  EXPECT_EQ(report.take_line(at(200), wait), "Events dropped on their way to the page, which fell behind: 1");
}

}  // namespace
}  // namespace pellix
