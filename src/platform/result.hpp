#pragma once
// Results are values: an operation that can fail returns either its value or an error text.
#include <string>
#include <tl/expected.hpp>

namespace pellix {

template <class T>
using Result = tl::expected<T, std::string>;

using Status = tl::expected<void, std::string>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace pellix
