// The stages of the audience-action path, one by one, and a whole send beside a bare sendto
// loop of the same datagram in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/codec/base64.hpp"
#include "platform/codec/osc_codec.hpp"
#include "routing/audience_message.hpp"
#include "routing/osc_args.hpp"
#include "routing/osc_output.hpp"
#include "routing/ws_server.hpp"
#include "support/udp_peer.hpp"

namespace {

using namespace std::literals;
namespace osc = pellix::osc;

// A typical audience action: a control's address and a few values.
osc::Message sample_message() {
  // Mixes float, int32 and string so that each stage meets all three. As OSC it takes 40 bytes: 16
  // for the address with its terminator, 8 for the padded type tags, 4 for the float, 4 for the
  // int and 8 for the padded text.
  return osc::Message{"/page/1/fader/3", {osc::Arg{0.75f}, osc::Arg{std::int32_t{3}}, osc::Arg{"alice"s}}};
}

std::vector<std::uint8_t> sample_packet() { return osc::encode(sample_message()).value(); }

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = pellix::base64_encode(sample_packet());
  // Kept outside the loop so that its storage can be reused from one pass to the next.
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    auto status = pellix::base64_decode_to(text, out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the Base64 text read, not the bytes decoded: the 40-byte packet is 56 characters, so
  // the rate reads 1.4 times higher than one based on the output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_ReadAudienceAction(benchmark::State& state) {
  const std::string frame = R"({"action":"audienceAction","data":")" + pellix::base64_encode(sample_packet()) + R"("})";
  for (auto _ : state) {
    auto message = pellix::read_audience_message(frame);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ReadAudienceAction);

void BM_OscDecode(benchmark::State& state) {
  const auto packet = sample_packet();
  // Decoded into again and again, as a long-lived message would be, so its storage need not be
  // built anew for each packet.
  osc::Message message;
  for (auto _ : state) {
    auto kind = osc::decode(packet, message);
    benchmark::DoNotOptimize(kind);
    benchmark::DoNotOptimize(message.args.data());
  }
}
BENCHMARK(BM_OscDecode);

void BM_IncomingOscPayload(benchmark::State& state) {
  const auto message = sample_message();
  for (auto _ : state) {
    // The text is a new string each time, so its allocation belongs to the figure.
    std::string text = pellix::incoming_osc_payload_text(message);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_IncomingOscPayload);

void BM_ConformToFloat(benchmark::State& state) {
  osc::Message message = sample_message();
  for (auto _ : state) {
    // Converts in place, so from the second pass on the first two arguments are already the
    // results of an earlier conversion. The third starts as "alice" and is "0.25" in later passes.
    for (auto& arg : message.args) arg = pellix::osc_arg_to_float(arg);
    benchmark::DoNotOptimize(message.args.data());
    message.args[2] = osc::Arg{"0.25"s};  // keep one conversion that parses text
  }
}
BENCHMARK(BM_ConformToFloat);

void BM_OscEncode(benchmark::State& state) {
  const auto message = sample_message();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Writes to the same vector each time, unlike sample_packet(), which gets a new one from the
    // other overload.
    auto status = osc::encode(message, out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OscEncode);

void BM_MessageText(benchmark::State& state) {
  const auto message = sample_message();
  for (auto _ : state) {
    std::string text = pellix::osc_message_text(message);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_MessageText);

// A send as send_osc makes it: encode, UDP through OscSettings, Base64 broadcast, and the
// "outgoing-osc" text.
void BM_SendOscStyle(benchmark::State& state) {
  pellix::test::UdpReceiver receiver;  // never read: datagrams past its buffer are dropped
  const pellix::OscSettings settings("127.0.0.1", std::to_string(receiver.port()), false);
  // This benchmark connects no client to the server, so the broadcast's figure does not include
  // delivery to one.
  const auto ws_server = pellix::make_cell<pellix::WsServer>();
  const auto message = sample_message();
  std::vector<std::uint8_t> packet;
  for (auto _ : state) {
    (void)osc::encode(message, packet);
    auto sent = pellix::send_and_broadcast(settings, ws_server, packet);
    // A failed send marks the whole benchmark as failed with its error text, so no timing of
    // failed sends is reported.
    if (!sent) state.SkipWithError(sent.error().c_str());
    std::string text = pellix::osc_message_text(message);
    benchmark::DoNotOptimize(text.data());
  }
  // One item is one complete send, which makes items per second comparable with BM_BareSendto.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendOscStyle);

// The floor: the same datagram through a plain sendto loop.
void BM_BareSendto(benchmark::State& state) {
  // Lives as long as the loop so that the port stays bound. It is not read here either, so the
  // kernel handles a full buffer as in BM_SendOscStyle.
  pellix::test::UdpReceiver receiver;
  const auto packet = sample_packet();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(receiver.port());
  for (auto _ : state) {
    // The packet was encoded before the loop, so only the system call is timed; what
    // BM_SendOscStyle takes beyond this is the cost of encoding, broadcasting, making the text and
    // the settings' own send path.
    const ssize_t n =
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    benchmark::DoNotOptimize(n);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSendto);

}  // namespace

BENCHMARK_MAIN();
