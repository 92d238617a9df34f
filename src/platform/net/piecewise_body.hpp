#pragma once
// A response body as it arrives, kept in pieces of bounded size so that it is never copied
// into a larger string while it grows: one growing string holds its old and its new buffer
// at once at every step, and its doubled capacity passes the body's limit.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

class PiecewiseBody {
 public:
  // The largest piece: at least as large as the threshold above which the allocator maps a
  // block of its own, so that each piece goes back to the system when it is freed.
  static constexpr std::size_t kMaxPiece = 1024 * 1024;

  std::size_t size() const { return size_; }
  void append(std::string_view data);
  // The whole body in one string of its size; each piece is freed once it is copied, so the
  // copy adds at most one piece to what the body held. The body is then empty.
  std::string take();

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

}  // namespace pellix
