#pragma once
// A shared cell: one value behind its own mutex, shared by reference count between the
// application state, the commands and the tasks. A failed lock throws std::system_error,
// which nothing catches: it ends the program, as a broken lock must.
#include <memory>
#include <mutex>
#include <utility>

namespace pellix {

template <class T>
class Cell {
 public:
  template <class... Args>
  explicit Cell(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    explicit Guard(Cell& cell) : lock_(cell.mutex_), value_(&cell.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_;
};

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <class T, class... Args>
SharedCell<T> make_cell(Args&&... args) {
  return std::make_shared<Cell<T>>(std::forward<Args>(args)...);
}

}  // namespace pellix
