#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace korvanta {

// Takes the next connection waiting on `acceptor` (which must be non-blocking) as a socket that is already
// non-blocking and is known to be this process's alone: Asio then makes no system call to set the mode on
// its first operation, and none to take it out of its epoll set when it closes (closing does that). An
// error `would_block` when no connection is waiting.
boost::asio::ip::tcp::socket AcceptOwned(boost::asio::ip::tcp::acceptor& acceptor,
                                         boost::asio::ip::tcp::endpoint& peer,
                                         boost::system::error_code& error);

}  // namespace korvanta
