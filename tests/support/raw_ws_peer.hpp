#pragma once
// A WebSocket service written by hand on 127.0.0.1, at a port the system picks: it takes the
// upgrade, then writes the bytes of its script as they are (frames a library would refuse to
// send, a message trickled a few bytes at a time) and records every frame of the client as it
// came on the wire. It never closes a connection itself. Every connection runs the same script;
// the records are those of the first.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::test {

struct RawWrite {
  std::chrono::milliseconds after;  // from the previous write (the first: from the upgrade)
  std::string bytes;
};

struct RawPeerOptions {
  std::vector<RawWrite> script;
  // Answers each ping with its pong this long after it came; none: never.
  std::optional<std::chrono::milliseconds> pong_after;
};

// One unmasked frame as a server sends it: `first` is the first byte (FIN, RSV bits, opcode).
std::string server_frame(std::uint8_t first, std::string_view payload);

class RawWsPeer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Frame {
    bool fin;
    int opcode;
    std::string payload;  // unmasked
    Clock::time_point at;
  };
  static constexpr int kPing = 9;
  static constexpr int kClose = 8;

  explicit RawWsPeer(RawPeerOptions options);
  ~RawWsPeer();
  RawWsPeer(const RawWsPeer&) = delete;
  RawWsPeer& operator=(const RawWsPeer&) = delete;

  std::string url() const;
  std::size_t connections() const;
  // Of the first connection: the client's frames, when the upgrade was answered, when the
  // script's last write went out, and when the client ended the TCP stream.
  std::vector<Frame> frames() const;
  std::vector<Frame> frames_of(int opcode) const;
  std::optional<Clock::time_point> upgraded() const;
  std::optional<Clock::time_point> last_write() const;
  std::optional<Clock::time_point> client_closed() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::test
