#pragma once
// Puts the whole process under a locale for one test, as the desktop toolkit does from the
// environment, and back to "C" after. A locale the system lacks is made with localedef into a
// folder of the test's own (found through LOCPATH), so no system file changes; active() is
// false only when it cannot be made at all.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pellix::test {

class ScopedLocale {
 public:
  // `name` as "<language>_<TERRITORY>.UTF-8".
  explicit ScopedLocale(const std::string& name) {
    if (std::setlocale(LC_ALL, name.c_str()) != nullptr) {
      active_ = true;
      return;
    }
    char pattern[] = "/tmp/pellix-locale-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    const std::string source = name.substr(0, name.find('.'));
    const std::string command =
        "localedef -i " + source + " -f UTF-8 " + folder_ + "/" + name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    ::setenv("LOCPATH", folder_.c_str(), 1);
    active_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
  }
  ~ScopedLocale() {
    std::setlocale(LC_ALL, "C");
    if (folder_.empty()) return;
    ::unsetenv("LOCPATH");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::string folder_;
};

}  // namespace pellix::test
