#pragma once
// Values the application manages by type: at most one per type, registered before the
// application is built and alive until it ends. Commands reach them through the invoke
// handler, never through globals.
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace pellix {

class ManagedState {
 public:
  // False, and nothing changes, when a value of this type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The managed value of this type, or null when none was registered.
  template <class T>
  T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace pellix
