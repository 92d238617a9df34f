#include "platform/json_writer.hpp"

#include <boost/json/serialize.hpp>

namespace pellix {

// Placeholder until the number-exact writer lands.
std::string json_write(const boost::json::value& value) { return boost::json::serialize(value); }

}  // namespace pellix
