// The credential lane against a keyring that falls silent: every call is answered by its
// deadline, counted from its asking, whatever waits before it; the lane's threads stay as they
// are however many calls time out; and calls asked once the keyring answers again reach it.
// Runs in a child process whose session bus is the stoppable keyring's.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system/credential_lane.hpp"
#include "platform/system/credential_store.hpp"
#include "support/child_process.hpp"
#include "support/stoppable_keyring.hpp"
#include "support/test_runtime.hpp"

namespace pellix {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

bool in_child() { return std::getenv("PELLIX_LANE_CHILD") != nullptr; }

constexpr std::chrono::seconds kDeadline{3};
// A correct lane answers a moment after the deadline; a loaded machine under the sanitizers
// gets two seconds more. A lane that counted the deadline from a call's turn would answer the
// second of two calls asked together only after twice the deadline.
constexpr auto kAnsweredWithin = kDeadline + std::chrono::seconds(2);
const std::string kNoAnswer = "Platform secure storage failure: the credential store did not answer within 3 seconds";

enum class Op { Read, Write, Remove };

// What one call to the entry came to, as a text.
std::string perform(Op op, const std::string& value) {
  auto entry = CredentialEntry::open("PellixLaneTest", "entry");
  if (!entry) return entry.error().description;
  switch (op) {
    case Op::Read: {
      auto read = entry->read();
      return read ? "value " + *read : read.error().description;
    }
    case Op::Write: {
      auto written = entry->write(value);
      return written ? "stored" : written.error().description;
    }
    case Op::Remove: {
      auto removed = entry->remove();
      return removed ? "removed" : removed.error().description;
    }
  }
  return "?";
}

struct Answered {
  std::string text;
  Clock::duration took;  // from the asking to the answer
};

std::future<Answered> ask(Op op, std::string value = {}) {
  auto promise = std::make_shared<std::promise<Answered>>();
  auto answered = promise->get_future();
  const auto asked = Clock::now();
  auto work = [op, value = std::move(value)] { return perform(op, value); };
  asio::co_spawn(test::test_runtime().executor(), run_credential_call(std::move(work)),
                 [promise, asked](const std::exception_ptr&, std::string text) {
                   promise->set_value({std::move(text), Clock::now() - asked});
                 });
  return answered;
}

// Waits (bounded) for each answer and checks it came by the deadline with the silence's text.
void expect_all_cut_short(std::vector<std::future<Answered>>& answers) {
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    ASSERT_EQ(answers[i].wait_for(kAnsweredWithin + std::chrono::seconds(5)), std::future_status::ready);
    const Answered answered = answers[i].get();
    EXPECT_EQ(answered.text, kNoAnswer);
    EXPECT_LT(answered.took, kAnsweredWithin);
  }
}

std::string answer_of(Op op, std::string value = {}) {
  auto answer = ask(op, std::move(value));
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
  return answer.get().text;
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(CredentialLaneSilentKeyringChild, EveryCallIsAnsweredByItsDeadline) {
  if (!in_child()) GTEST_SKIP() << "runs only as the child of CredentialLane.SilentKeyring";
  test::StoppableKeyring keyring;
  if (keyring.address().empty()) GTEST_SKIP() << "no keyring of our own: " << keyring.error();
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1), 0);
  set_credential_call_deadline(kDeadline);

  {
    // Silent before the process's first call, while libsecret still opens its session; four
    // calls asked together, and one a second later behind the same first call.
    keyring.stop();
    test::ResumeOnExit resume(keyring);
    std::vector<std::future<Answered>> answers;
    answers.push_back(ask(Op::Read));
    answers.push_back(ask(Op::Write, "during"));
    answers.push_back(ask(Op::Remove));
    answers.push_back(ask(Op::Read));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    answers.push_back(ask(Op::Read));
    expect_all_cut_short(answers);
  }

  // Answering again: what is asked now reaches the keyring.
  EXPECT_EQ(answer_of(Op::Write, "after"), "stored");
  EXPECT_EQ(answer_of(Op::Read), "value after");

  {
    // Silent again, with a session open: many calls time out and leave no thread behind.
    const std::size_t threads = thread_count();
    keyring.stop();
    test::ResumeOnExit resume(keyring);
    std::vector<std::future<Answered>> answers;
    for (int i = 0; i < 40; ++i) answers.push_back(ask(i % 2 ? Op::Read : Op::Write, "many"));
    expect_all_cut_short(answers);
    // GLib may start a worker of its own meanwhile; a thread per call would be forty.
    EXPECT_LE(thread_count(), threads + 3);
  }

  EXPECT_EQ(answer_of(Op::Write, "last"), "stored");
  EXPECT_EQ(answer_of(Op::Read), "value last");
  EXPECT_EQ(answer_of(Op::Remove), "removed");
}

TEST(CredentialLane, SilentKeyring) {
  if (in_child()) GTEST_SKIP();
  auto child = test::run_self("CredentialLaneSilentKeyringChild.*", {{"PELLIX_LANE_CHILD", "1"}}, 120);
  if (child.output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << child.output;
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace pellix
