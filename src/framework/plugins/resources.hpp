#pragma once
// Objects that a page holds by number between its plugin calls (an open store, a menu, a menu
// item). The number is handed to the page once and never reused; "plugin:resources|close"
// forgets it. Main thread only, like every plugin call.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/result.hpp"

namespace pellix {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint64_t add(std::shared_ptr<Resource> resource) {
    const std::uint64_t rid = next_++;
    items_.emplace(rid, std::move(resource));
    return rid;
  }

  // The resource under rid when it is a T; otherwise the page's error text.
  template <class T>
  Result<std::shared_ptr<T>> get(std::uint64_t rid) const {
    auto it = items_.find(rid);
    std::shared_ptr<T> typed = it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    if (!typed) return fail(invalid_resource(rid));
    return typed;
  }

  // False when nothing is held under rid.
  bool close(std::uint64_t rid) { return items_.erase(rid) > 0; }

  static std::string invalid_resource(std::uint64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

 private:
  std::map<std::uint64_t, std::shared_ptr<Resource>> items_;
  std::uint64_t next_ = 1;
};

}  // namespace pellix
