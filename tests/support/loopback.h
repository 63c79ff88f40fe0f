// Connected TCP socket pairs on 127.0.0.1 for tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <utility>

namespace testsupport {

// Two connected sockets on |io|: {the accepted side, the connecting side}. Aborts the test
// process on failure (a fixture, not code under test).
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> ConnectedPair(
    boost::asio::io_context& io);

// Closes |s| so that the peer sees a reset (SO_LINGER with a zero timeout).
void ResetClose(boost::asio::ip::tcp::socket& s);

// Reads from |s| until end of stream, an error or |timeout|, running |io| meanwhile.
// Returns what was read; |err| (optional) gets the error that ended the read (eof included).
std::string ReadAll(boost::asio::io_context& io, boost::asio::ip::tcp::socket& s,
                    std::chrono::milliseconds timeout, boost::system::error_code* err = nullptr);

// Reads exactly |n| bytes from |s| (fewer on error, end of stream or |timeout|).
std::string ReadN(boost::asio::io_context& io, boost::asio::ip::tcp::socket& s, size_t n,
                  std::chrono::milliseconds timeout);

}  // namespace testsupport
