#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta {

// The peers allowed to state whose connection they carry: reverse proxies and load balancers in front of
// the server. From any other peer, a PROXY header or an X-Forwarded-For header says nothing.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // `list`: addresses and networks separated by commas or spaces, as "127.0.0.1, 10.0.0.0/8, ::1".
  // Throws std::invalid_argument naming the entry that is neither.
  explicit TrustedProxies(std::string_view list);

  bool Empty() const noexcept { return v4_.empty() && v6_.empty(); }
  bool Contains(const boost::asio::ip::address& address) const;

  // The client behind `hop` (the peer, or the address its PROXY header stated): walking the
  // X-Forwarded-For values from the right, the first address not trusted, or the leftmost when all are.
  // `forwarded_for` holds the header's values in the order they came. An entry that is not an address ends
  // the walk at the hop before it (nothing beyond a malformed entry can be believed).
  boost::asio::ip::address ClientBehind(const boost::asio::ip::address& hop,
                                        const std::vector<std::string_view>& forwarded_for) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// An address as the server names it: an IPv4 address carried in IPv6 (::ffff:a.b.c.d) as IPv4.
boost::asio::ip::address Plain(const boost::asio::ip::address& address);

// Whom the rules per client address count a request for (connections still sending, requests waiting,
// places, the memory share, guesses). An IPv4 client is its address. An IPv6 client is its network: every
// IPv6 subscriber is given a whole network (a /64 at least) and may send from any address in it, so that
// counted address by address one phone would have a limit of its own for every address it cares to take.
struct ClientKey {
  boost::asio::ip::address network;  // the IPv4 address, or the first address of the IPv6 network
  int prefix = 32;                   // the leading bits of `network` that count: 32 for IPv4

  // "203.0.113.5", "2001:db8:1:2::/64"; an IPv6 key of all 128 bits is its address alone.
  std::string Name() const;

  friend bool operator==(const ClientKey&, const ClientKey&) = default;
  friend bool operator<(const ClientKey& a, const ClientKey& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.network < b.network;
  }
};

// The key of `client`: itself when it is IPv4 (or IPv4 carried in IPv6), else its network of
// `ipv6_prefix` leading bits (1 to 128; a value beyond is held to that range).
ClientKey KeyOf(const boost::asio::ip::address& client, int ipv6_prefix);

// The header HAProxy and nginx's stream module send first on a connection (the PROXY protocol, version 1
// text or version 2 binary), read from the start of what a trusted proxy sent.
struct ProxyHeader {
  enum class Outcome {
    kNone,      // the connection does not start with a PROXY header
    kNeedMore,  // it may: more bytes are needed to tell
    kBad,       // it does, malformed
    kRead,      // read: `length` bytes, and the source address when the proxy stated one
  } outcome = Outcome::kNone;
  std::size_t length = 0;
  // Empty (unspecified) for LOCAL connections and UNKNOWN families: the peer itself is the client.
  boost::asio::ip::address source;
  bool has_source = false;

  static ProxyHeader Parse(std::string_view bytes);
};

// Reads a PROXY header from a trusted proxy's connection when it starts with one (under the stream's
// deadline) and sets `stated` to the client it names, if it names one; what follows the header stays in
// `buffer` for the request's head. A malformed header is the error invalid_argument.
boost::asio::awaitable<boost::system::error_code> ReadProxyHeader(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    std::optional<boost::asio::ip::address>& stated);

}  // namespace korvanta
