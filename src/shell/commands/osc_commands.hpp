#pragma once
// The argument form of send_osc: one untagged JSON value per OSC argument.
#include <vector>

#include <boost/json/value.hpp>

#include "platform/codec/osc_codec.hpp"
#include "platform/result.hpp"

namespace pellix {

// An Int, Float, String or Bool argument as the interface sends it.
struct OscArg {
  osc::Arg arg;
};

// An integer written without fraction or exponent that fits 32 bits is an Int, any other
// number the nearest Float, a string a String, a flag a Bool; anything else is refused with
// "data did not match any variant of untagged enum OscArg".
Result<OscArg> read_osc_arg(const boost::json::value& value);
Result<std::vector<osc::Arg>> read_osc_args(const boost::json::value& value);

}  // namespace pellix
