#pragma once
// Conversions of OSC arguments (to JSON, to floats) and the texts the program shows of them:
// the argument list, the message line, the float digits and the "incoming-osc" payload.
#include <span>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "platform/codec/osc_codec.hpp"

namespace pellix {

// ---- argument conversions (pure functions) ----

// JSON value of one argument for the interface.
boost::json::value osc_arg_to_json(const osc::Arg& arg);
boost::json::array osc_args_to_json(std::span<const osc::Arg> args);

// Float form of one argument for the conform-to-float option; an Array stays an Array
// of converted elements.
osc::Arg osc_arg_to_float(const osc::Arg& arg);

// The nearest 32-bit float, an infinity beyond the float range; NaN stays NaN.
float round_to_float(double value);

// The argument list text: [Int(1), Float(0.5), String("x")].
std::string osc_arg_debug(std::span<const osc::Arg> args);
// The message text of log lines and "outgoing-osc": the address, one blank, the list text.
std::string osc_message_text(const osc::Message& message);

// Shortest digits that read back at the value's own width, at least one digit after the
// point, an exponent at 1e16 and above or below 1e-4; "NaN", "inf", "-inf".
std::string osc_float_text(float value);
std::string osc_float_text(double value);

// ---- the "incoming-osc" payload ----

struct IncomingOscPayload {
  std::string address;
  boost::json::array args;
};

// Compact JSON text {"address":...,"args":[...]}; the event carries it as a JSON string.
std::string write_incoming_osc_payload(const IncomingOscPayload& payload);
// The same text built straight from a decoded message.
std::string incoming_osc_payload_text(const osc::Message& message);

}  // namespace pellix
