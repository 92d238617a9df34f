#pragma once
// An application handle that drops every event, for tests that do not look at them.
#include <string_view>

#include <boost/json/value.hpp>

#include "framework/app_handle.hpp"

namespace pellix::testing {

class SilentApp : public AppHandle {
 public:
  void emit(std::string_view, boost::json::value) override {}
};

}  // namespace pellix::testing
