/*
 * Sends standard output and standard error to temporary files by swapping their descriptors, and
 * puts them back in stop(). The accessors and the destructor all go through stop(), so asking for
 * the text ends the capture.
 */
#include "support/captured_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace pellix::testing {

namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

CapturedOutput::Redirect CapturedOutput::begin(int fd) {
  Redirect r;
  r.fd = fd;
  char name[] = "/tmp/captured-output-XXXXXX";
  r.file = mkstemp(name);
  if (r.file < 0) throw std::runtime_error("mkstemp failed");
  // The file lives on through its descriptor and disappears once that is closed.
  unlink(name);
  r.saved = dup(fd);
  dup2(r.file, fd);
  return r;
}

std::string CapturedOutput::end(Redirect& r, bool hand_on) {
  dup2(r.saved, r.fd);
  close(r.saved);
  std::string text;
  // The redirected stream shares this file offset, which stands at the end after the writes.
  lseek(r.file, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(r.file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(r.file);
  if (hand_on) write_all(r.fd, text);
  return text;
}

CapturedOutput::CapturedOutput() {
  // Text buffered before the capture must reach the real streams first, or it would land in the
  // files.
  std::fflush(stdout);
  std::fflush(stderr);
  out_ = begin(STDOUT_FILENO);
  err_ = begin(STDERR_FILENO);
}

CapturedOutput::~CapturedOutput() { stop(); }

void CapturedOutput::stop() {
  // Makes repeated calls harmless: the saved descriptors are closed only once.
  if (!active_) return;
  active_ = false;
  std::fflush(stdout);
  std::fflush(stderr);
  // Handing the text on keeps it in the test's log (and in an outer capture) beside the
  // failures that the test framework prints while a capture is open.
  std::string err = end(err_, true);
  std::string out = end(out_, true);
  all_ = out + err;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines_.push_back(line);
}

const std::vector<std::string>& CapturedOutput::lines() {
  stop();
  return lines_;
}

const std::string& CapturedOutput::all() {
  stop();
  return all_;
}

}  // namespace pellix::testing
