// Lowering the priority of child processes by name: every thread of the named ones, and
// nothing else.
#include "platform/system/process_priority.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellix {
namespace {

// A child process named `name` with a second thread, the first of its threads at `nice`;
// it runs until the test closes its pipe.
class Child {
 public:
  Child(const char* name, int nice) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(hold_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold_[1]);
      ::prctl(PR_SET_NAME, name);
      ::setpriority(PRIO_PROCESS, 0, nice);
      std::thread second([this] {
        char c;
        (void)::read(hold_[0], &c, 1);
      });
      // The second thread exists once its constructor has returned.
      (void)::write(ready[1], "x", 1);
      second.join();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~Child() {
    ::close(hold_[1]);
    ::waitpid(pid_, nullptr, 0);
  }

  std::vector<int> thread_niceness() const {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      out.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string()))));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
};

TEST(ProcessPriority, LowersEveryThreadOfTheNamedChildrenOnly) {
  // Everything is measured from where the test itself runs: a build may run the tests niced.
  const int own = ::getpriority(PRIO_PROCESS, 0);
  if (own >= 19) GTEST_SKIP() << "at niceness 19 nothing can be lowered";
  const int target = std::min(own + 9, 19);
  const int already = std::min(target + 1, 19);
  Child named("pellix-probe", own);
  Child lower("pellix-probe", already);
  Child other("pellix-other", own);

  // The named child's two threads are lowered; the other named one is already as low or lower.
  EXPECT_EQ(lower_child_processes("pellix-probe", target), 2u);
  EXPECT_EQ(named.thread_niceness(), (std::vector<int>{target, target}));
  EXPECT_EQ(lower.thread_niceness(), (std::vector<int>{already, already}));
  EXPECT_EQ(other.thread_niceness(), (std::vector<int>{own, own}));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own) << "this process stays as it was";

  // Once lowered, nothing is left to do; a prefix of the name is not the name.
  EXPECT_EQ(lower_child_processes("pellix-probe", target), 0u);
  EXPECT_EQ(lower_child_processes("pellix", 19), 0u);
}

}  // namespace
}  // namespace pellix
