#include "platform/system/line_writer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/system/line_output.hpp"
#include "support/captured_output.hpp"
#include "support/undrained_output.hpp"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::lines_of;
using testing::UndrainedOutput;

// What a stream shows after lines were dropped for it: the lines kept, each whole and in the
// order said, and the count of the others once the stream takes bytes again.
struct Shown {
  std::vector<int> kept;
  std::uint64_t said_dropped = 0;
  std::vector<std::string> other;
};

Shown shown(const std::string& text, const std::string& stream) {
  Shown s;
  const std::regex kept(R"(line (\d+) x+)");
  const std::regex notice("(\\d+) lines? (?:was|were) dropped while standard " + stream + " was not being read");
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, m, kept)) {
      s.kept.push_back(std::stoi(m[1]));
    } else if (std::regex_match(line, m, notice)) {
      s.said_dropped += std::stoull(m[1]);
    } else {
      s.other.push_back(line);
    }
  }
  return s;
}

// A stream whose reader takes nothing holds no caller: more lines than the pipe and the queue
// hold are said in a moment; the ones beyond the queue are dropped, and once the reader takes
// bytes again it gets every kept line whole and in order, then the count of the others.
TEST(LineWriter, AStreamNobodyReadsHoldsNoCallerAndTheDroppedLinesAreCounted) {
  constexpr int count = 3000;  // 3,000 lines of 1 KiB: three times the queue and the pipe
  const std::string filler(1000, 'x');
  for (const bool on_stderr : {false, true}) {
    SCOPED_TRACE(on_stderr ? "standard error" : "standard output");
    UndrainedOutput output;
    auto said = std::async(std::launch::async, [&] {
      for (int i = 0; i < count; ++i) {
        const std::string line = fmt::format("line {} {}", i, filler);
        on_stderr ? eprint_line(line) : print_line(line);
      }
    });
    const bool in_time = said.wait_for(5s) == std::future_status::ready;
    const UndrainedOutput::Drained drained = output.drain();  // lets a held caller go, too
    said.wait();
    EXPECT_TRUE(in_time) << "a line waited for the reader";
    const Shown s = shown(on_stderr ? drained.err : drained.out, on_stderr ? "error" : "output");
    EXPECT_TRUE(s.other.empty()) << s.other.front();
    ASSERT_FALSE(s.kept.empty());
    EXPECT_LT(s.kept.size(), static_cast<std::size_t>(count));
    for (std::size_t i = 1; i < s.kept.size(); ++i) ASSERT_LT(s.kept[i - 1], s.kept[i]) << i;
    EXPECT_EQ(s.kept.size() + s.said_dropped, static_cast<std::size_t>(count));
    EXPECT_EQ(s.kept.front(), 0);
  }
}

// Nothing was dropped: nothing more is said, and a line said after a flush is there at once.
TEST(LineWriter, AStreamThatIsReadGetsEveryLineAndNoCount) {
  CapturedOutput output;
  for (int i = 0; i < 500; ++i) print_line(fmt::format("line {} x", i));
  eprint_line("one on standard error");
  ASSERT_TRUE(flush_lines(5s));
  const Shown s = shown(output.out(), "output");
  EXPECT_EQ(s.kept.size(), 500u);
  EXPECT_EQ(s.said_dropped, 0u);
  EXPECT_TRUE(s.other.empty());
  EXPECT_EQ(output.err(), "one on standard error\n");
}

// A forked child has no writer thread of its parent's: its lines go out all the same, and the
// parent's are not written twice.
TEST(LineWriter, AForkedChildWritesItsOwnLines) {
  CapturedOutput output;
  print_line("from the parent");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    print_line("from the child");
    ::_exit(flush_lines(2s) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The two writers run apart: either line may come first.
  const std::string out = output.out();
  EXPECT_EQ(CapturedOutput::count(out, "from the parent\n"), 1u) << out;
  EXPECT_EQ(CapturedOutput::count(out, "from the child\n"), 1u) << out;
  EXPECT_EQ(out.size(), std::string("from the parent\nfrom the child\n").size()) << out;
}

}  // namespace
}  // namespace pellix
