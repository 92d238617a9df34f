/*
 * Fills the last piece to its capacity before opening another, then joins the pieces in order on
 * take().
 */
#include "platform/net/piecewise_body.hpp"

#include <algorithm>
#include <utility>

namespace pellix {

void PiecewiseBody::append(std::string_view data) {
  size_ += data.size();
  while (!data.empty()) {
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      // Pieces grow with the body up to their bound: a short body takes one small piece.
      std::string piece;
      // size_ already counts all of data, so the difference is what is stored: with 100 bytes held
      // in full pieces and 10 arriving, the new piece reserves 100. As data is not empty here, the
      // loop always advances.
      piece.reserve(std::min(std::max(size_ - data.size(), data.size()), kMaxPiece));
      pieces_.push_back(std::move(piece));
    }
    std::string& last = pieces_.back();
    const std::size_t room = last.capacity() - last.size();
    const std::size_t taken = std::min(room, data.size());
    last.append(data.substr(0, taken));
    data.remove_prefix(taken);
  }
}

std::string PiecewiseBody::take() {
  std::string whole;
  if (pieces_.size() == 1) {
    // A lone piece is moved out, not copied.
    whole = std::move(pieces_.front());
  } else {
    whole.reserve(size_);
    for (std::string& piece : pieces_) {
      whole.append(piece);
      std::string().swap(piece);
    }
  }
  pieces_.clear();
  size_ = 0;
  return whole;
}

}  // namespace pellix
