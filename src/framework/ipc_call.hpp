#pragma once
// One call from a page and its answer, as the framework hands it to a plugin or to the
// program's invoke handler.
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/result.hpp"

namespace pellix {

// The answer of a call: a JSON value, or an error whose value is the text as a JSON string.
using Answer = Result<boost::json::value>;

struct IpcCall {
  std::string name;
  boost::json::object args;
  std::string window_label;
  // Called exactly once, from any thread (the framework posts it to the main loop).
  std::function<void(Answer)> respond;
};

// The framework's answer to a call that no handler took.
std::string command_not_found(std::string_view name);

}  // namespace pellix
