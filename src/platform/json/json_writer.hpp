#pragma once
// The program's one JSON writer: compact text (no blank anywhere), object members in
// insertion order, and number texts as the interface expects them.
//
// Numbers:
//  - integers in decimal;
//  - a double in its shortest round-trip digits, always with a decimal point or an exponent:
//    1.0, 0.5, 0.30000001192092896 (a 32-bit 0.3 widened), 1234567.0, 0.0001; the exponent form
//    takes over at 1e16 and below 1e-5: 1e16, 1.5e-7, 5e-324 (no plus sign, no leading zero);
//    zero is 0.0 and negative zero -0.0;
//  - a value that is not finite is written as null (JSON has no text for it).
// Strings: \" \\ \b \f \n \r \t, other control characters as \u00xx (lower-case hex), every
// other byte, UTF-8 included, as it is.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace pellix {

std::string json_write(const boost::json::value& value);

// Appends the JSON text of value to out; for writers that build a larger text in one buffer.
void json_write_to(std::string& out, const boost::json::value& value);

// Appends s as a JSON string, quotes included.
void json_write_string(std::string& out, std::string_view s);

// Appends the number text of d described above (null when d is not finite).
void json_write_double(std::string& out, double d);

// The number text of a finite d, as json_write_double writes it; "NaN", "inf" or "-inf" for
// the others. Also the text the JSON reader puts in its "floating point `{}`" reasons.
std::string json_double_text(double d);

}  // namespace pellix
