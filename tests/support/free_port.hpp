#pragma once
// A TCP port that was free on loopback a moment ago, for endpoints that bind 0.0.0.0 as the
// program does; tests then talk to them on 127.0.0.1 only.
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pellix::testing {

inline std::uint16_t free_tcp_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

}  // namespace pellix::testing
