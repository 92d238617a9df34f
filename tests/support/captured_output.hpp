#pragma once
// Captures standard output and standard error at the descriptor level (lines written by any
// thread land here) while the test can still read what arrived so far. Restores both when it
// goes; call dump() from a failing test to show what was captured.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/line_writer.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define PELLIX_TEST_SANITIZED 1
#endif

namespace pellix::testing {

class CapturedOutput {
 public:
  CapturedOutput() {
    pellix::flush_lines();
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      files_[i] = std::tmpfile();
      saved_[i] = ::dup(i + 1);
      ::dup2(::fileno(files_[i]), i + 1);
    }
    report_to(saved_[1]);  // sanitizer reports must not vanish into the capture
  }
  ~CapturedOutput() {
    pellix::flush_lines();
    std::fflush(stdout);
    std::fflush(stderr);
    report_to(2);
    for (int i = 0; i < 2; ++i) {
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
      std::fclose(files_[i]);
    }
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string out() const { return read(0); }
  std::string err() const { return read(1); }

  static std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  // Writes what was captured to the real standard error.
  void dump() const {
    const std::string text = "--- captured stdout\n" + out() + "--- captured stderr\n" + err();
    (void)!::write(saved_[1], text.data(), text.size());
  }

 private:
  static void report_to([[maybe_unused]] int fd) {
#ifdef PELLIX_TEST_SANITIZED
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
#endif
  }

  std::string read(int i) const {
    pellix::flush_lines();
    std::fflush(i == 0 ? stdout : stderr);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(files_[i]), chunk, sizeof chunk, at);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  std::FILE* files_[2] = {};
  int saved_[2] = {-1, -1};
};

// The lines of a captured stream, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// gtest's own captures, with whatever the line writer still holds written out at each end.
inline void capture_stdout() {
  pellix::flush_lines();
  ::testing::internal::CaptureStdout();
}
inline void capture_stderr() {
  pellix::flush_lines();
  ::testing::internal::CaptureStderr();
}
inline std::string captured_stdout() {
  pellix::flush_lines();
  return ::testing::internal::GetCapturedStdout();
}
inline std::string captured_stderr() {
  pellix::flush_lines();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace pellix::testing
