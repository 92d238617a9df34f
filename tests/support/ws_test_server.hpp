#pragma once
// A scripted WebSocket server for tests, plain or TLS, on 127.0.0.1 at a port the system
// picks. Each accepted connection runs one script of steps; after its last step the server
// keeps reading the connection (recording texts) until the client leaves or the server stops.
// Beast stays inside ws_test_server.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace pellix::test {

struct PeerStep {
  enum class Kind { Accept, Refuse, Text, Binary, Ping, Close, CloseFrameOnly, Drop, Reset, Silent, AwaitTexts, Sleep };
  Kind kind;
  std::string text;
  std::size_t count = 0;
  std::chrono::milliseconds wait{0};
};

// Reads the upgrade request, records its target and completes the handshake.
inline PeerStep accept() { return {PeerStep::Kind::Accept, {}, 0, {}}; }
// Reads the upgrade request, records its target and answers 403 Forbidden.
inline PeerStep refuse() { return {PeerStep::Kind::Refuse, {}, 0, {}}; }
inline PeerStep send_text(std::string text) { return {PeerStep::Kind::Text, std::move(text), 0, {}}; }
inline PeerStep send_binary(std::string bytes) { return {PeerStep::Kind::Binary, std::move(bytes), 0, {}}; }
inline PeerStep ping() { return {PeerStep::Kind::Ping, {}, 0, {}}; }
// A close frame (normal closure), then the close handshake.
inline PeerStep close() { return {PeerStep::Kind::Close, {}, 0, {}}; }
// A close frame (normal closure), then reading and dropping whatever comes (the client's close
// frame among it) while leaving the TCP close to the client: records the ending "client closed".
inline PeerStep close_frame_only() { return {PeerStep::Kind::CloseFrameOnly, {}, 0, {}}; }
// Ends the TCP connection without a close frame (for TLS also without close_notify).
inline PeerStep drop() { return {PeerStep::Kind::Drop, {}, 0, {}}; }
// Resets the TCP connection (RST), which the client reads as an error.
inline PeerStep reset() { return {PeerStep::Kind::Reset, {}, 0, {}}; }
// Takes the TCP connection and never answers.
inline PeerStep silent() { return {PeerStep::Kind::Silent, {}, 0, {}}; }
// Waits (at most 5 s) until this connection has received n texts from the client.
inline PeerStep await_texts(std::size_t n) { return {PeerStep::Kind::AwaitTexts, {}, n, {}}; }
inline PeerStep sleep_for(std::chrono::milliseconds ms) { return {PeerStep::Kind::Sleep, {}, 0, ms}; }

using Script = std::vector<PeerStep>;

// A self-signed certificate for 127.0.0.1 made with the openssl command, in a fresh
// directory removed with the object.
class TestCertificate {
 public:
  enum class Validity { Current, Expired };
  // An RSA key, for the RSA key exchange of the old TLS versions.
  enum class Key { Ec, Rsa };
  // subject_alt_name as openssl writes it, e.g. "IP:127.0.0.1" or "DNS:other.invalid". An
  // expired one ended yesterday.
  explicit TestCertificate(const std::string& subject_alt_name = "IP:127.0.0.1",
                           Validity validity = Validity::Current, Key key_type = Key::Ec);
  ~TestCertificate();
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }
  // A client context that trusts this certificate and nothing else.
  std::shared_ptr<boost::asio::ssl::context> client_context() const;

 private:
  std::filesystem::path dir_;
};

// The TLS versions a server takes: OpenSSL's own range, or one old version alone, with the
// one cipher suite both ends still have for it (AES128-SHA, RSA key exchange: the
// certificate needs an RSA key), which OpenSSL takes only at security level 0.
enum class TlsVersions { Default, Only1_0, Only1_1 };

class WsTestServer {
 public:
  using Clock = std::chrono::steady_clock;

  // scripts[i] serves the i-th connection; later connections get the last script.
  explicit WsTestServer(std::vector<Script> scripts, const TestCertificate* tls = nullptr,
                        TlsVersions versions = TlsVersions::Default);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}" or "wss://127.0.0.1:{port}".
  std::string url() const;

  std::size_t connections() const;
  // When each TCP connection was accepted.
  std::vector<Clock::time_point> accepted_at() const;
  // The request target of each upgrade request read, in order.
  std::vector<std::string> targets() const;
  // Every text received from clients, in order.
  std::vector<std::string> received() const;
  // How each connection that was read to its end ended, in order: "close {code}" for the
  // client's close frame, "dropped" for anything else.
  std::vector<std::string> endings() const;
  // When each of those endings was seen.
  std::vector<Clock::time_point> ending_times() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::test
