#pragma once
// Events to the web interface. emit() may be called from any thread, never blocks on the
// interface, and a failed emit is ignored by every caller.
#include <string_view>
#include <boost/json/value.hpp>

namespace pellix {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, boost::json::value payload) = 0;
};

}  // namespace pellix
