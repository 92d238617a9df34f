/*
 * Takes the shortest digits and the decimal exponent of a floating-point value out of the standard
 * library's scientific form, then lays them out as plain or exponent text. The layouts work on the
 * digit record alone and need at least one digit in it.
 */
#include "platform/text/shortest_digits.hpp"

#include <charconv>

namespace pellix {

namespace {

// Scientific to_chars without a precision gives the shortest digits: "-1.2345e+07".
template <class F>
ShortestDigits digits_of(F value) {
  // The value 1234.5 is written as "1.2345e+03", which leaves the digits "12345" and the exponent
  // 3.
  std::array<char, 48> sci;
  const auto written = std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
  ShortestDigits number;
  const char* p = sci.data();
  if (*p == '-') {
    number.negative = true;
    ++p;
  }
  for (; p < written.ptr && *p != 'e'; ++p)
    if (*p != '.') number.buffer[number.length++] = *p;
  // Here p stands on the "e". from_chars accepts a minus sign but not a plus, so a plus is skipped
  // first.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), written.ptr, number.exponent);
  return number;
}

}  // namespace

ShortestDigits shortest_digits(double value) { return digits_of(value); }
ShortestDigits shortest_digits(float value) { return digits_of(value); }

void append_fixed(std::string& out, const ShortestDigits& number, bool with_decimal) {
  const std::string_view digits = number.digits();
  if (number.negative) out.push_back('-');
  // Digits "12" at exponent -4 get three zeros after the point: "0.00012".
  if (number.exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-number.exponent - 1), '0').append(digits);
    return;
  }
  // The number of digits before the point: exponent 3 splits "12345" into "1234" and "5", while
  // "12" at exponent 4 is padded with three zeros to "12000".
  const auto whole = static_cast<std::size_t>(number.exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits).append(whole - digits.size(), '0');
    if (with_decimal) out.append(".0");
  } else {
    out.append(digits.substr(0, whole)).push_back('.');
    out.append(digits.substr(whole));
  }
}

void append_exponent(std::string& out, const ShortestDigits& number) {
  const std::string_view digits = number.digits();
  if (number.negative) out.push_back('-');
  out.push_back(digits.front());
  if (digits.size() > 1) out.append(".").append(digits.substr(1));
  std::array<char, 8> exponent;
  const auto written = std::to_chars(exponent.data(), exponent.data() + exponent.size(), number.exponent);
  out.push_back('e');
  out.append(exponent.data(), written.ptr);
}

}  // namespace pellix
