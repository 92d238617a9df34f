/*
 * Puts a small shell script in a fresh temporary directory and names it in BROWSER, so that code
 * which opens a URL runs the script instead. The script adds a line to a record file on each run,
 * and calls() polls that file; the destructor unsets the variable and removes the directory.
 */
#include "support/browser_stand_in.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace pellix::testing {

BrowserStandIn::BrowserStandIn() {
  // mkdtemp writes the chosen name over the X's, so it needs this string's own buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "browser-stand-in-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  record_ = dir_ + "/opened";
  const std::string script = dir_ + "/browser";
  {
    std::ofstream out(script);
    // Writes to a temporary file and renames it, so a reader never sees half a line.
    out << "#!/bin/sh\n"
        << "{ cat '" << record_ << "' 2>/dev/null; printf '%s %s\\n' \"$#\" \"$1\"; } > '" << record_ << ".tmp'\n"
        << "mv '" << record_ << ".tmp' '" << record_ << "'\n";
  }
  chmod(script.c_str(), 0700);
  setenv("BROWSER", script.c_str(), 1);
}

BrowserStandIn::~BrowserStandIn() {
  unsetenv("BROWSER");
  // With an error code, remove_all reports a failed removal without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> BrowserStandIn::calls(std::size_t expected) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<std::string> lines;
    // Opened again on each pass, because the script's mv puts a new file under this name. A file
    // not there yet reads as no lines.
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= expected || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pellix::testing
