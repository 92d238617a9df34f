#pragma once
// A file system of a few pages that really fills: a tmpfs mounted over a folder in a mount
// namespace of the calling thread's own, so that no other process sees it (mounting needs
// root, which the tests have). Threads the caller starts while it lives see it too. When it
// goes it is unmounted and the caller is back in the namespace it came from. Where a mount
// namespace or the mount is refused, `refused()` says why and nothing was changed.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace pellix::testing {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    std::filesystem::create_directories(at_);
    saved_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
      refuse("the mount namespace cannot be opened");
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      refuse("a mount namespace of its own is refused");
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refuse("mounts cannot be made private");
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refuse("a tmpfs cannot be mounted");
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    if (saved_ >= 0) {
      if (::setns(saved_, CLONE_NEWNS) != 0) {
        // Still in the private namespace: the tmpfs is gone, and what else this thread sees is
        // what the rest of the process sees.
      }
      ::close(saved_);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& refused() const { return refused_; }

  // The size of the file system's blocks (a page, on a tmpfs), and how many are free.
  std::size_t block_size() const { return stat().f_frsize; }
  std::size_t free_blocks() const { return stat().f_bavail; }
  // Fills the file system, with a file of that name, until `blocks` blocks are left free.
  bool leave_free(const std::string& name, std::size_t blocks) const {
    const std::size_t free = free_blocks();
    if (free < blocks) return false;
    std::ofstream(at_ / name, std::ios::binary) << std::string((free - blocks) * block_size(), '\0');
    return free_blocks() == blocks;
  }

 private:
  struct statvfs stat() const {
    struct statvfs s {};
    if (::statvfs(at_.c_str(), &s) != 0) s = {};
    return s;
  }
  void refuse(const char* why) {
    refused_ = std::string(why) + ": " + std::strerror(errno);
  }

  std::filesystem::path at_;
  int saved_ = -1;
  bool mounted_ = false;
  std::string refused_;
};

}  // namespace pellix::testing
