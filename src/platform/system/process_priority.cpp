#include "platform/system/process_priority.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace pellix {

namespace {

// The parent's id from a /proc/<pid>/stat line: the fourth field, after the name in
// parentheses, which may itself hold spaces and parentheses.
bool parent_of(const std::filesystem::path& stat_path, pid_t& parent) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return false;
  const std::size_t start = line.find(' ', close + 3);  // past ") S"
  if (start == std::string::npos) return false;
  const char* first = line.data() + start + 1;
  return std::from_chars(first, line.data() + line.size(), parent).ec == std::errc{};
}

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The whole of `text` as a process or thread id: false for any other name.
template <typename Id>
bool read_id(const std::string& text, Id& id) {
  const char* const end = text.data() + text.size();
  const auto [last, ec] = std::from_chars(text.data(), end, id);
  return ec == std::errc{} && last == end;
}

}  // namespace

std::size_t lower_child_processes(std::string_view name, int nice) {
  const pid_t self = ::getpid();
  std::size_t lowered = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = 0;
    pid_t parent = 0;
    if (!read_id(entry.path().filename().string(), pid) || !parent_of(entry.path() / "stat", parent) ||
        parent != self)
      continue;
    if (first_line(entry.path() / "comm") != name) continue;
    std::error_code task_ec;
    for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", task_ec)) {
      id_t tid = 0;
      if (!read_id(task.path().filename().string(), tid)) continue;
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, tid);
      if (errno != 0 || now >= nice) continue;
      if (::setpriority(PRIO_PROCESS, tid, nice) == 0) ++lowered;
    }
  }
  return lowered;
}

}  // namespace pellix
