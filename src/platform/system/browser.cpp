#include "platform/system/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

extern char** environ;

namespace pellix {

namespace {

// The child is reaped on a thread of its own: a browser named by BROWSER may stay in the
// foreground until the user closes it, and the caller must not wait for that.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until we exit, which harms nothing else.
  }
}

Status spawn_program(const char* program, const std::string& url) {
  std::string program_arg(program);
  std::string url_arg(url);
  char* argv[] = {program_arg.data(), url_arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(fmt::format("could not start {}: {}", program, std::strerror(rc)));
  reap_in_background(pid);
  return {};
}

Status launch_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "no handler for the URL";
  g_clear_error(&error);
  return fail(std::move(text));
}

}  // namespace

Status open_url_in_browser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  if (browser != nullptr && *browser != '\0') return spawn_program(browser, url);
  return launch_default_handler(url);
}

}  // namespace pellix
