#include "server/AcceptOwned.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <cerrno>

// The socket's state flags below are Asio's own, as Boost 1.81 has them; with another Boost, read them
// again before changing this check.
static_assert(BOOST_VERSION / 100 == 1081, "check the socket state flags against this Boost's Asio");

namespace korvanta {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The state flags of a socket's implementation, reached as a class derived from the socket may reach them.
class SocketState : public tcp::socket {
 public:
  static auto& Of(tcp::socket& socket) { return (socket.*&SocketState::impl_).get_implementation().state_; }
};

}  // namespace

tcp::socket AcceptOwned(tcp::acceptor& acceptor, tcp::endpoint& peer, boost::system::error_code& error) {
  tcp::socket socket(acceptor.get_executor());
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  int descriptor = -1;
  do {
    descriptor = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    error = errno == EAGAIN ? asio::error::would_block
                            : boost::system::error_code(errno, asio::error::get_system_category());
    return socket;
  }
  peer.resize(length);
  socket.assign(peer.protocol(), descriptor, error);
  if (error) {
    ::close(descriptor);
    return socket;
  }
  // Asio takes an adopted descriptor for one that may be shared (duplicated), so it would take it out of
  // its epoll set before closing it; this one is the socket's alone, and closing it does that.
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketState::Of(socket);
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::user_set_non_blocking |
                                       ops::internal_non_blocking);
  return socket;
}

}  // namespace korvanta
