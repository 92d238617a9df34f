#pragma once
// The merge rules of the rate limiter's aggregate strategy: how the messages of one address
// that arrive within one tick become the one message sent.
#include <optional>
#include <span>
#include <string_view>

#include "platform/codec/osc_codec.hpp"

namespace pellix {

enum class MessageType { Default, Postcard };

// "default", "postcard"; parsing is exact.
std::string_view message_type_text(MessageType type);
std::optional<MessageType> parse_message_type(std::string_view text);

// One message merged from the messages of one address, in arrival order (at least one).
osc::Message aggregate_messages(std::string_view address, std::span<const osc::Message> messages, MessageType type);

}  // namespace pellix
