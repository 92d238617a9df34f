#pragma once
// Events to the web interface. emit() may be called from any thread, never blocks on the
// interface, and a failed emit is ignored by every caller.
#include <string_view>
#include <utility>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace pellix {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, boost::json::value payload) = 0;
  // emit() with the JSON string `text` as the payload, for a sender that has the text at
  // hand: an emitter may write it out without building the value.
  virtual void emit_text(std::string_view event, std::string_view text) { emit(event, boost::json::string(text)); }
  // emit() of a snapshot of some state, which a later one of the same event supersedes: an
  // emitter may deliver only the latest of those it has not delivered yet.
  virtual void emit_snapshot(std::string_view event, boost::json::value payload) { emit(event, std::move(payload)); }
  // emit_text() of a snapshot named `snapshot`, for an event that carries other texts too:
  // only a later text of the same snapshot may supersede it.
  virtual void emit_text_snapshot(std::string_view event, std::string_view /*snapshot*/, std::string_view text) {
    emit_text(event, text);
  }
  // False when nobody would receive `event`, so the caller may skip building its payload
  // (emitting it anyway is harmless). Any thread.
  virtual bool wants(std::string_view /*event*/) const { return true; }
};

}  // namespace pellix
