/*
 * Checks the OSC codec at three levels: exact wire bytes, round trips, and refusals in both
 * directions with their full messages. The last two tests then set it against the liblo command
 * line tools, so that a mistake shared by encoder and decoder would still show. For these, Child
 * runs a tool with its output on a pipe, and packets travel over UDP on the loopback address. Both
 * interop tests skip themselves when their tool is not installed.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec/osc_codec.hpp"
#include "routing/osc_args.hpp"
#include "routing/osc_output.hpp"
#include "support/udp_peer.hpp"
#include "support/udp_sender.hpp"

namespace {

using namespace std::literals;
using pellix::osc::Arg;
using pellix::osc::ArgArray;
using pellix::osc::Message;
using pellix::osc::PacketKind;
using pellix::testing::free_udp_port;

// The conversion to an unsigned byte is modulo 256, so '\xff' becomes 255 even where char is
// signed.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A message that fails to encode is recorded as a test failure and yields an empty packet, so the
// caller goes on to its own comparison instead of reading a missing value.
std::vector<std::uint8_t> encoded(const Message& m) {
  auto out = pellix::osc::encode(m);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or(std::vector<std::uint8_t>{});
}

// Depth 0 is the bare integer, and each pass wraps the previous result in one more array.
// nested(kMaxNesting) is thus the deepest argument accepted and one level more is refused.
Arg nested(std::size_t depth) {
  Arg arg{std::int32_t{7}};
  for (std::size_t i = 0; i < depth; ++i) arg = Arg{ArgArray{{arg}}};
  return arg;
}

TEST(OscCodec, EncodesTheWireLayout) {
  struct Case {
    const char* name;
    Message message;
    std::string_view wire;
  };
  const Case cases[] = {
      {"no arguments", {"/a", {}}, "/a\0\0,\0\0\0"sv},
      {"address filling four bytes gets four NULs", {"/abc", {}}, "/abc\0\0\0\0,\0\0\0"sv},
      {"int big-endian", {"/a", {Arg{std::int32_t{-2}}}}, "/a\0\0,i\0\0\xff\xff\xff\xfe"sv},
      {"float", {"/a", {Arg{0.5f}}}, "/a\0\0,f\0\0\x3f\0\0\0"sv},
      {"string padded", {"/a", {Arg{"xyz"s}}}, "/a\0\0,s\0\0xyz\0"sv},
      {"blob with size and padding", {"/a", {Arg{pellix::osc::Blob{1, 2, 3, 4, 5}}}},
       "/a\0\0,b\0\0\0\0\0\x05\x01\x02\x03\x04\x05\0\0\0"sv},
      {"time tag", {"/a", {Arg{pellix::osc::TimeTag{1, 0x80000000u}}}}, "/a\0\0,t\0\0\0\0\0\x01\x80\0\0\0"sv},
      {"long", {"/a", {Arg{std::int64_t{-5000000000}}}}, "/a\0\0,h\0\0\xff\xff\xff\xfe\xd5\xfa\x0e\x00"sv},
      {"double", {"/a", {Arg{1.25}}}, "/a\0\0,d\0\0\x3f\xf4\0\0\0\0\0\0"sv},
      {"char", {"/a", {Arg{U'\u00e9'}}}, "/a\0\0,c\0\0\0\0\0\xe9"sv},
      {"color", {"/a", {Arg{pellix::osc::Rgba{1, 2, 3, 4}}}}, "/a\0\0,r\0\0\x01\x02\x03\x04"sv},
      {"midi", {"/a", {Arg{pellix::osc::MidiMessage{1, 0x90, 60, 127}}}}, "/a\0\0,m\0\0\x01\x90\x3c\x7f"sv},
      {"tags without data", {"/a", {Arg{true}, Arg{false}, Arg{pellix::osc::Nil{}}, Arg{pellix::osc::Inf{}}}},
       "/a\0\0,TFNI\0\0\0"sv},
      {"nested arrays", {"/a", {Arg{ArgArray{{Arg{std::int32_t{1}}, Arg{ArgArray{{Arg{true}}}}}}}}},
       "/a\0\0,[i[T]]\0\0\0\0\x01"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.message), bytes(c.wire));
  }
}

TEST(OscCodec, RoundTripsEveryKind) {
  using namespace pellix::osc;
  // The values sit at the edges of their kinds: smallest and largest integers, an empty blob and
  // an empty array, a character beyond 16 bits and arrays at the nesting limit.
  const std::vector<Arg> kinds = {
      Arg{std::int32_t{std::numeric_limits<std::int32_t>::min()}},
      Arg{-1.5e-7f},
      Arg{"t\xc3\xa9xt with four"s},
      Arg{Blob{}},
      Arg{Blob{0, 255, 7}},
      Arg{TimeTag{0xFFFFFFFFu, 1}},
      Arg{std::numeric_limits<std::int64_t>::max()},
      Arg{-std::numeric_limits<double>::infinity()},
      Arg{U'\U0001F600'},
      Arg{Rgba{255, 0, 128, 1}},
      Arg{MidiMessage{0, 0xB0, 7, 100}},
      Arg{true},
      Arg{false},
      Arg{ArgArray{}},
      Arg{ArgArray{{Arg{"in"s}, Arg{ArgArray{{Arg{Nil{}}, Arg{2.0}}}}, Arg{Inf{}}}}},
      Arg{Nil{}},
      Arg{Inf{}},
      nested(kMaxNesting),
  };
  // Each kind alone, then all of them in one message.
  std::vector<Message> messages;
  for (const Arg& arg : kinds) messages.push_back(Message{"/kind", {arg}});
  // With several arguments in one packet, a kind that consumed too few or too many bytes would
  // shift those after it, which a message with a single argument may not reveal.
  messages.push_back(Message{"/all/of/them", kinds});

  // Since the same object is filled again and again, a decode that kept arguments of the previous
  // message would fail the comparison.
  Message decoded;  // reused across decodes, as the hot path does
  for (const Message& m : messages) {
    SCOPED_TRACE(m.args.size() == 1 ? pellix::osc_arg_debug(m.args) : "all kinds");
    const auto wire = encoded(m);
    EXPECT_EQ(wire.size() % 4, 0u);
    auto kind = decode(wire, decoded);
    ASSERT_TRUE(kind.has_value()) << kind.error();
    EXPECT_EQ(*kind, PacketKind::Message);
    EXPECT_EQ(decoded, m);
  }
}

TEST(OscCodec, RefusesMalformedPackets) {
  struct Case {
    const char* name;
    std::string_view packet;
    const char* error;
  };
  // One bracket pair beyond the limit gives 65 of each. The s suffix matters here, as a plain
  // literal would stop at its first NUL.
  const std::string too_deep = "/a\0\0,"s + std::string(pellix::osc::kMaxNesting + 1, '[') +
                               std::string(pellix::osc::kMaxNesting + 1, ']') + "\0"s;
  // The outer remainder turns a needed padding of 4 into 0. Here 5 + 65 + 65 + 1 makes 136 bytes,
  // already a multiple of four, so nothing is added. The string must outlive the cases, which only
  // hold a view of it.
  const std::string too_deep_padded = too_deep + std::string((4 - too_deep.size() % 4) % 4, '\0');
  // Offsets count from the start of the packet: after "/a" and a short tag string the arguments
  // begin at 8. In a bundle the first element's size word is at 16, behind the 8 bytes of
  // "#bundle" and the 8 of the time tag, and its content is at 20. Size errors therefore name 16,
  // while an error inside the element names 20. A size of 5 is refused although the bytes are
  // there, because it is not a multiple of four.
  const Case cases[] = {
      {"empty", ""sv, "the packet is empty"},
      {"plain text", "hello"sv, "packet begins with neither '/' nor \"#bundle\""},
      {"address without NUL", "/abc"sv, "the address at offset 0 has no terminating NUL byte"},
      {"address without padding", "/a\0"sv, "the address at offset 0 lacks its padding"},
      {"address with dirty padding", "/a\0x,\0\0\0"sv, "the address at offset 0 has a non-zero padding byte"},
      {"missing type tags", "/a\0\0"sv, "the type tag string is missing"},
      {"type tags without comma", "/a\0\0i\0\0\0\0\0\0\x01"sv,
       "the type tag string at offset 4 does not begin with ','"},
      {"type tags without padding", "/a\0\0,i\0"sv, "the type tag string at offset 4 lacks its padding"},
      {"type tags with dirty padding", "/a\0\0,i\0x\0\0\0\x01"sv, "the type tag string at offset 4 has a non-zero padding byte"},
      {"truncated int", "/a\0\0,i\0\0\0\0"sv, "argument 0 (type tag 'i') at offset 8 is truncated"},
      {"truncated double", "/a\0\0,id\0\0\0\0\0\x01\0\0\0\0"sv, "argument 1 (type tag 'd') at offset 12 is truncated"},
      {"unterminated string", "/a\0\0,s\0\0abcd"sv, "argument 0 (String) at offset 8 has no terminating NUL byte"},
      {"string without padding", "/a\0\0,s\0\0abcde\0"sv, "argument 0 (String) at offset 8 lacks its padding"},
      {"string not UTF-8", "/a\0\0,s\0\0\xc3(\0\0"sv, "argument 0 (String) at offset 8 is not valid UTF-8"},
      {"address not UTF-8", "/\xff\0\0,\0\0\0"sv, "the address at offset 0 is not valid UTF-8"},
      {"blob longer than the packet", "/a\0\0,b\0\0\0\0\0\x08\x01\x02\x03\x04"sv,
       "argument 0 (Blob) at offset 8 is truncated"},
      {"blob with a negative size", "/a\0\0,b\0\0\xff\xff\xff\xfc"sv, "argument 0 (Blob) at offset 8 is truncated"},
      {"blob with dirty padding", "/a\0\0,b\0\0\0\0\0\x01\x01\x02\0\0"sv,
       "argument 0 (Blob) at offset 8 has a non-zero padding byte"},
      {"char beyond Unicode", "/a\0\0,c\0\0\0\x11\0\0"sv, "argument 0 (Char) at offset 8 is not a Unicode scalar value"},
      {"char surrogate", "/a\0\0,c\0\0\0\0\xd8\0"sv, "argument 0 (Char) at offset 8 is not a Unicode scalar value"},
      {"unknown tag", "/a\0\0,S\0\0x\0\0\0"sv, "unknown type tag 'S' for argument 0"},
      {"unknown control tag", "/a\0\0,\x01\0\0"sv, "unknown type tag 0x01 for argument 0"},
      {"array never closed", "/a\0\0,[i\0\0\0\0\x01"sv, "the type tag string leaves an array open"},
      {"array closed twice", "/a\0\0,[]]\0\0\0\0"sv, "the type tag ']' at position 3 closes no array"},
      {"arrays too deep", too_deep_padded, "arrays are nested deeper than 64 levels"},
      {"hash that is no bundle", "#bundlX\0\0\0\0\0\0\0\0\0"sv, "packet begins with neither '/' nor \"#bundle\""},
      {"bundle without time tag", "#bundle\0\0\0\0\0"sv, "the bundle ends inside its time tag"},
      {"bundle element size truncated", "#bundle\0\0\0\0\0\0\0\0\x01\0\0"sv,
       "the bundle element size at offset 16 is truncated"},
      {"bundle element too long", "#bundle\0\0\0\0\0\0\0\0\x01\0\0\0\x10/a\0\0,\0\0\0"sv,
       "the bundle element at offset 16 has an invalid size of 16 bytes"},
      {"bundle element unaligned", "#bundle\0\0\0\0\0\0\0\0\x01\0\0\0\x05/a\0\0,\0\0\0"sv,
       "the bundle element at offset 16 has an invalid size of 5 bytes"},
      {"bundle element malformed", "#bundle\0\0\0\0\0\0\0\0\x01\0\0\0\x04/a\0\0"sv,
       "bundle element at offset 20: the type tag string is missing"},
  };
  // Filled beforehand, so the first refusal has to clear it. Later cases such as the truncated
  // double, whose integer argument reads correctly before the failure, check that no half-decoded
  // message stays behind.
  pellix::osc::Message out{"/left", {Arg{std::int32_t{1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = pellix::osc::decode(bytes(c.packet), out);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error(), c.error);
    EXPECT_TRUE(out.address.empty() && out.args.empty()) << "a refused packet leaves nothing behind";
  }
}

TEST(OscCodec, RecognisesBundlesAndIgnoresTrailingBytes) {
  Message out;
  const auto message = encoded(Message{"/in", {Arg{std::int32_t{5}}}});
  // A bundle holding one message and one empty bundle.
  std::string bundle = "#bundle\0\0\0\0\0\0\0\0\x01"s;
  // The size word is big-endian, and its three zero bytes leave room for sizes below 256 only. The
  // message takes 12 bytes: four each for address, tags and integer.
  bundle += "\0\0\0"s + static_cast<char>(message.size());
  bundle.append(message.begin(), message.end());
  // The size 0x10 covers an empty bundle: 8 bytes of "#bundle" with its NUL and 8 of time tag.
  bundle += "\0\0\0\x10#bundle\0\0\0\0\0\0\0\0\x02"s;
  auto kind = pellix::osc::decode(bytes(bundle), out);
  ASSERT_TRUE(kind.has_value()) << kind.error();
  EXPECT_EQ(*kind, PacketKind::Bundle);
  // A bundle is recognised and its elements are checked, but their messages are not handed out.
  EXPECT_TRUE(out.address.empty() && out.args.empty());

  // What follows a complete message is not part of it.
  auto with_tail = message;
  // Three extra bytes also make the packet length 15, so a decoder that insisted on a multiple of
  // four for the whole packet would fail here.
  with_tail.insert(with_tail.end(), {0xde, 0xad, 0xbe});
  kind = pellix::osc::decode(with_tail, out);
  ASSERT_TRUE(kind.has_value()) << kind.error();
  EXPECT_EQ(out, (Message{"/in", {Arg{std::int32_t{5}}}}));
}

TEST(OscCodec, EncoderRefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* name;
    Message message;
    const char* error;
  };
  // The s suffix keeps the inner NUL as part of the text; without it the literal would end there
  // and the message would encode normally.
  const Case cases[] = {
      {"NUL in the address", {"/a\0b"s, {}}, "the address contains a NUL byte"},
      {"NUL in a string", {"/a", {Arg{"x\0y"s}}}, "a String argument contains a NUL byte"},
      {"surrogate char", {"/a", {Arg{char32_t{0xDC00}}}}, "a Char of U+DC00 is not a Unicode scalar value"},
      {"arrays too deep", {"/a", {nested(pellix::osc::kMaxNesting + 1)}}, "arrays are nested deeper than 64 levels"},
  };
  std::vector<std::uint8_t> out{1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = pellix::osc::encode(c.message, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.error);
  }
}

// ---- against an independent implementation: oscsend and oscdump ----

bool have_tool(const char* name) {
  // The path is fixed because Child starts its program with execv, which does not search PATH.
  const std::string path = "/usr/bin/"s + name;
  return ::access(path.c_str(), X_OK) == 0;
}

// A child process with its standard output on a pipe; killed and reaped by the destructor.
class Child {
 public:
  // If the pipe cannot be made, no process is started and both members keep -1. The pipe's own
  // descriptors close on exec, while the copies made by dup2 do not inherit that flag, so the tool
  // keeps only its standard output and error on the pipe.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child never leaves this branch: execv replaces it, or _exit ends it with status 127.
    // Returning from here would run the rest of the tests a second time in the child.
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      // execv finds the end of the argument list by this null pointer.
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now. If it stayed open, reading would never
    // report the end of the output after the child is gone.
    out_ = fds[0];
  }
  // The test for a positive pid is essential, since kill with -1 would signal every process the
  // user may signal. SIGKILL cannot be caught or ignored, which lets the blocking waitpid return,
  // and reaping leaves no zombie.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would kill the same process and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits at most timeout for the child to end; its exit status, or -1.
  int wait(std::chrono::milliseconds timeout) {
    // Checks every 10 ms without blocking. An end by signal also gives -1, and after a timeout the
    // process is left for the destructor to kill.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be given to another process, so it is forgotten here and the
        // destructor leaves it alone.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }

  // The next output line, or none after timeout.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    // One deadline covers the whole call, however many reads a line takes.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before waiting, because one read can bring several lines. A line
      // that is already there is returned even when the time is up.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // Only the result 1 means there is something to read; a timeout and an error both end the
      // call with none.
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Zero is the end of the output. Text without a final newline stays in the buffer and is not
      // returned as a line.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // Positive only while there is a child still to be reaped.
  pid_t pid_ = -1;
  int out_ = -1;
  // Output read from the pipe but not yet returned, which may end in the middle of a line.
  std::string buffer_;
};

TEST(OscCodecInterop, OscdumpReadsWhatWeEncode) {
  if (!have_tool("oscdump")) GTEST_SKIP() << "oscdump (liblo-tools) is not installed";
  const std::uint16_t port = free_udp_port();
  // The -L option makes oscdump flush after each line; with its output on a pipe, lines would
  // otherwise wait in its buffer and the reads below would time out.
  Child dump({"/usr/bin/oscdump", "-L", std::to_string(port)});
  pellix::OscSettings out("127.0.0.1", std::to_string(port), false);

  // oscdump gives no sign that it listens: send a probe until it shows up (bounded).
  const auto probe = encoded(Message{"/probe", {}});
  std::optional<std::string> seen;
  // A datagram sent before oscdump has bound its port is lost, hence the repeats. With 50 attempts
  // of at most 100 ms each, the loop gives up after about five seconds.
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    ASSERT_TRUE(out.send(probe).has_value());
    seen = dump.line(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(seen.has_value()) << "oscdump did not start";
  // Drop the lines of the probes that were still on their way.
  for (int extra = 0; extra < 100 && dump.line(std::chrono::milliseconds(200)); ++extra) {
  }

  using namespace pellix::osc;
  struct Case {
    const char* name;
    std::vector<Arg> args;
    const char* dumped;  // after the time stamp and the address
  };
  // The first word is the tag string, followed by one printed value per argument. Floats appear
  // with six decimals, so this compares the printed form and not the last bit.
  const Case cases[] = {
      {"int", {Arg{std::int32_t{-5}}}, "i -5"},
      {"float", {Arg{0.1f}}, "f 0.100000"},
      {"string", {Arg{"h\xc3\xa9llo"s}}, "s \"h\xc3\xa9llo\""},
      {"blob", {Arg{Blob{1, 2, 3}}}, "b [3b 0x1 0x2 0x3]"},
      {"time", {Arg{TimeTag{1, 0x80000000u}}}, "t 00000001.80000000"},
      {"long", {Arg{std::int64_t{-5000000000}}}, "h -5000000000"},
      {"double", {Arg{1.25}}, "d 1.250000"},
      {"char", {Arg{U'x'}}, "c 'x'"},
      {"midi", {Arg{MidiMessage{1, 0x90, 0x3c, 0x7f}}}, "m MIDI [0x01 0x90 0x3c 0x7f]"},
      {"flags", {Arg{true}, Arg{false}, Arg{Nil{}}, Arg{Inf{}}}, "TFNI #T #F Nil Infinitum"},
      {"mixed", {Arg{std::int32_t{1}}, Arg{"ab"s}, Arg{2.5f}}, "isf 1 \"ab\" 2.500000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(out.send(encoded(Message{"/k", c.args})).has_value());
    auto line = dump.line(std::chrono::milliseconds(2000));
    ASSERT_TRUE(line.has_value());
    // The time stamp differs on each run, so the text up to the first space is cut off and the
    // rest, address included, must match exactly.
    const auto space = line->find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(line->substr(space + 1), "/k "s + c.dumped);
  }
}

TEST(OscCodecInterop, WeDecodeWhatOscsendEncodes) {
  if (!have_tool("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  using namespace pellix::osc;
  struct Case {
    const char* name;
    // The first entry is the tag string and the others are one value each. The flags case has no
    // values, since those tags carry no data, and the midi value is four bytes in hexadecimal.
    std::vector<std::string> types_and_values;
    std::vector<Arg> args;
  };
  const Case cases[] = {
      {"int", {"i", "-7"}, {Arg{std::int32_t{-7}}}},
      {"long", {"h", "-5000000000"}, {Arg{std::int64_t{-5000000000}}}},
      {"float", {"f", "0.5"}, {Arg{0.5f}}},
      {"double", {"d", "1.25"}, {Arg{1.25}}},
      {"string", {"s", "hello"}, {Arg{"hello"s}}},
      {"char", {"c", "x"}, {Arg{U'x'}}},
      {"midi", {"m", "0190407f"}, {Arg{MidiMessage{0x01, 0x90, 0x40, 0x7f}}}},
      {"flags", {"TFNI"}, {Arg{true}, Arg{false}, Arg{Nil{}}, Arg{Inf{}}}},
      {"mixed", {"isfh", "3", "abcd", "-2.5", "9"},
       {Arg{std::int32_t{3}}, Arg{"abcd"s}, Arg{-2.5f}, Arg{std::int64_t{9}}}},
  };
  // Created before any tool runs, so the port is already open when a datagram arrives.
  pellix::test::UdpReceiver receiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/oscsend", "127.0.0.1", std::to_string(receiver.port()), "/from/tool"};
    argv.insert(argv.end(), c.types_and_values.begin(), c.types_and_values.end());
    Child send(argv);
    // Status 0 rules out a tool that could not be started, which gives 127, and one that hung,
    // which gives -1.
    EXPECT_EQ(send.wait(std::chrono::milliseconds(5000)), 0);
    // Each case takes its own datagram off the socket, so the next one does not read a leftover.
    auto datagram = receiver.receive();
    ASSERT_TRUE(datagram.has_value());
    Message decoded;
    auto kind = decode(datagram->bytes, decoded);
    ASSERT_TRUE(kind.has_value()) << kind.error();
    EXPECT_EQ(decoded, (Message{"/from/tool", c.args}));
  }
}

}  // namespace
