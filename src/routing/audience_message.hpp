#pragma once
// The messages of the cloud layout service: one JSON text per WebSocket text frame, tagged by
// its member "action", with its content under "data". Also accepted in the array form
// [action, data].
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/result.hpp"

namespace pellix {

// The layout's state as the service reports it; a field given as null is absent.
struct LayoutStateData {
  std::optional<std::vector<std::int64_t>> audience_ids;          // "audienceIds"
  std::optional<std::int64_t> audience_size;                      // "audienceSize"
  std::optional<boost::json::value> control_map;                  // "controlMap"
  std::optional<std::string> active_page_id;                      // "activePageId"
  std::optional<std::uint64_t> updated_at;                        // "updatedAt"
  std::optional<std::uint64_t> created_at;                        // "createdAt"
  std::optional<std::string> layout_id;                           // "layoutId"
  std::optional<std::vector<std::string>> destination_connection_ids;  // "destinationConnectionIds"
};

// "audienceAction": the Base64 text of one OSC packet, taken without examination.
struct AudienceAction {
  std::string data;
};

// "setLayoutState".
struct SetLayoutState {
  LayoutStateData data;
};

// Any other action; the session reports it by the text as received.
struct OtherAction {};

using AudienceMessage = std::variant<AudienceAction, SetLayoutState, OtherAction>;

// Reads one message text; on failure the text names the fault and nothing is kept. The data
// of "setLayoutState" is an object read by key or an array of up to eight fields by position.
Result<AudienceMessage> read_audience_message(std::string_view text);

// Compact JSON with all eight keys in order, absent ones null; controlMap's objects with
// their keys in ascending order.
std::string write_layout_state_data(const LayoutStateData& data);

// The "incoming-message" text of a layout state: "setLayoutState: " and its JSON.
std::string set_layout_state_text(const LayoutStateData& data);

// The "app-state" text {"audienceSize":n}, n being 0 when the state has none.
std::string app_state_payload_text(const LayoutStateData& data);

}  // namespace pellix
