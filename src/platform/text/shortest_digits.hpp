#pragma once
// The shortest decimal digits that read back as the same value at its own width (float or
// double), and the two layouts every number text of the program is built from. No
// allocation: the digits live in the record and the layouts append to the caller's text.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace pellix {

struct ShortestDigits {
  bool negative = false;
  // The value is 0.d1d2d3... times ten to the power (exponent + 1): the first digit stands
  // at 10^exponent. Zero is the one digit "0" at exponent 0.
  int exponent = 0;
  std::array<char, 24> buffer{};
  std::size_t length = 0;

  std::string_view digits() const { return {buffer.data(), length}; }
};

// For finite values only.
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

// Plain decimal: "1234.5", "0.00012", "12000" (with_decimal: "12000.0").
void append_fixed(std::string& out, const ShortestDigits& number, bool with_decimal);
// One digit before the point and the exponent without a sign for positive powers and without
// padding: "1.5e20", "1e-7".
void append_exponent(std::string& out, const ShortestDigits& number);

}  // namespace pellix
