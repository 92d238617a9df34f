#pragma once
// Standard output and standard error of the whole process (every thread, at the level of the
// file descriptors) while the object lives. When a capture stops, what it took is written on
// to where the streams went before, so captures nest and nothing is lost from the log.
#include <string>
#include <vector>

namespace pellix::testing {

class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Ends the capture (once) and answers standard output's lines.
  const std::vector<std::string>& lines();
  // Everything written to either stream; ends the capture too.
  const std::string& all();
  void stop();

 private:
  struct Redirect {
    int fd = -1;
    int saved = -1;
    int file = -1;
  };
  static Redirect begin(int fd);
  static std::string end(Redirect& r, bool hand_on);

  bool active_ = true;
  Redirect out_;
  Redirect err_;
  std::string all_;
  std::vector<std::string> lines_;
};

}  // namespace pellix::testing
