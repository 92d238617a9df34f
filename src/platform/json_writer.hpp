#pragma once
// The program's one JSON writer: compact text, object keys in insertion order, and number
// texts as the interface expects them (shortest round-trip digits, "1.0" for an integral
// float).
#include <string>
#include <boost/json/value.hpp>

namespace pellix {

std::string json_write(const boost::json::value& value);

}  // namespace pellix
