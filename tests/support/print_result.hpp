#pragma once
// Readable test failure output for results: "value: ..." or "error: ...".
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

namespace tl {

template <class T>
void PrintTo(const expected<T, std::string>& result, std::ostream* out) {
  if (result) *out << "value: " << ::testing::PrintToString(*result);
  else *out << "error: \"" << result.error() << "\"";
}

}  // namespace tl
