/*
 * Works out which client a connection speaks for when proxies stand in between. A PROXY protocol
 * header at the start of the stream may state the source address, and the X-Forwarded-For entries
 * are then followed backwards for as long as the hop reached is in the configured proxy list.
 * Addresses pass through one normal form, so an IPv4 client looks the same however it was written.
 * The result can be cut down to a network, which gives neighbouring IPv6 addresses one key.
 */
#include "server/ClientAddress.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvanta {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kV1Start = "PROXY ";
constexpr std::size_t kV1Longest = 107;  // the longest version 1 line, its CRLF included
// The length is given because the signature holds a NUL, at which a view built from the bare
// literal would end after four bytes.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2Fixed = 16;  // signature, version and command, family, length

// True when `bytes` is a beginning of `start` or starts with it.
bool MayStartWith(std::string_view bytes, std::string_view start) {
  // Comparing only the common length lets a header that has arrived in part still count: "PRO" may
  // become "PROXY ", while "PU" is ruled out at its second byte.
  const std::size_t common = std::min(bytes.size(), start.size());
  return bytes.substr(0, common) == start.substr(0, common);
}

// The address `text` writes, as written (an IPv4 address carried in IPv6 stays IPv6).
std::optional<asio::ip::address> WrittenAddress(std::string_view text) {
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

// The address in its plain form, for comparing with other addresses; ParseV1 needs WrittenAddress
// instead, since it checks the family as written.
std::optional<asio::ip::address> AddressOf(std::string_view text) {
  const std::optional<asio::ip::address> address = WrittenAddress(text);
  if (!address) return std::nullopt;
  return Plain(*address);
}

ProxyHeader Bad() {
  ProxyHeader header;
  header.outcome = ProxyHeader::Outcome::kBad;
  return header;
}

// "PROXY TCP4 203.0.113.5 192.0.2.1 41234 443\r\n", or "PROXY UNKNOWN ...\r\n".
ProxyHeader ParseV1(std::string_view bytes) {
  // The CRLF must lie within the first 107 bytes. A shorter text without one asks for more, a
  // longer one is refused, so a peer cannot make the buffer grow by never ending the line.
  const std::size_t end = bytes.substr(0, kV1Longest).find("\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= kV1Longest) return Bad();
    ProxyHeader more;
    more.outcome = ProxyHeader::Outcome::kNeedMore;
    return more;
  }
  std::vector<std::string_view> words;
  // The caller has matched the whole "PROXY " start, so `end` is at least 6 and the subtraction
  // cannot wrap.
  std::string_view rest = bytes.substr(kV1Start.size(), end - kV1Start.size());
  while (!rest.empty()) {
    // Words are split at each single space, so two spaces in a row yield an empty word, and a TCP4
    // or TCP6 line then fails the count of five below.
    const std::size_t space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  ProxyHeader header;
  header.outcome = ProxyHeader::Outcome::kRead;
  header.length = end + 2;
  if (!words.empty() && words[0] == "UNKNOWN") return header;  // the rest of the line is ignored
  if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6")) return Bad();
  // The family word names how the address is written: TCP6 may carry an IPv4 client as ::ffff:a.b.c.d
  // (a dual-stack proxy), which is made plain as version 2 makes it.
  const std::optional<asio::ip::address> source = WrittenAddress(words[1]);
  // The family is compared before Plain is applied; afterwards a mapped address on a TCP6 line
  // would look like IPv4 and be refused.
  if (!source || source->is_v4() != (words[0] == "TCP4")) return Bad();
  header.source = Plain(*source);
  header.has_source = true;
  return header;
}

// Expects `bytes` to begin with the whole signature, which Parse has checked.
ProxyHeader ParseV2(std::string_view bytes) {
  if (bytes.size() < kV2Fixed) {
    ProxyHeader more;
    more.outcome = ProxyHeader::Outcome::kNeedMore;
    return more;
  }
  // Bytes are read as unsigned, since a plain char may be negative and would spoil the shifts and
  // the length.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  if ((byte(12) >> 4) != 2) return Bad();
  const unsigned command = byte(12) & 0x0f;
  if (command > 1) return Bad();
  // The length is big-endian and counts what follows the 16 fixed bytes: 0x00 0x0C is 12, making a
  // header of 28 bytes.
  const std::size_t length = (static_cast<std::size_t>(byte(14)) << 8) | byte(15);
  if (bytes.size() < kV2Fixed + length) {
    ProxyHeader more;
    more.outcome = ProxyHeader::Outcome::kNeedMore;
    return more;
  }
  ProxyHeader header;
  header.outcome = ProxyHeader::Outcome::kRead;
  // Counts the whole stated length, so whatever follows the addresses is consumed with the header
  // and does not run into the request.
  header.length = kV2Fixed + length;
  if (command == 0) return header;  // LOCAL: the proxy's own connection (a health check)
  const unsigned family = byte(13) >> 4;
  if (family == 1) {  // IPv4: source, destination, their ports
    // Two addresses of 4 bytes and two ports of 2 make 12; for IPv6 it is 16 + 16 + 2 + 2 = 36. A
    // longer block is accepted.
    if (length < 12) return Bad();
    asio::ip::address_v4::bytes_type source{};
    std::copy_n(bytes.begin() + kV2Fixed, source.size(), source.begin());
    header.source = asio::ip::address_v4(source);
    header.has_source = true;
  } else if (family == 2) {  // IPv6
    if (length < 36) return Bad();
    asio::ip::address_v6::bytes_type source{};
    std::copy_n(bytes.begin() + kV2Fixed, source.size(), source.begin());
    header.source = Plain(asio::ip::address_v6(source));
    header.has_source = true;
  }
  // Other families (unspecified, UNIX sockets) state no address the server could use: the peer stands.
  return header;
}

}  // namespace

// A dual-stack socket reports IPv4 peers as mapped IPv6 addresses; left so, they would match no
// IPv4 network and one client could have two keys.
asio::ip::address Plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string ClientKey::Name() const {
  if (network.is_v4() || prefix >= 128) return network.to_string();
  return network.to_string() + "/" + std::to_string(prefix);
}

ClientKey KeyOf(const asio::ip::address& client, int ipv6_prefix) {
  const asio::ip::address plain = Plain(client);
  if (plain.is_v4()) return ClientKey{plain, 32};
  const int prefix = std::clamp(ipv6_prefix, 1, 128);
  asio::ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const int kept = std::clamp(prefix - static_cast<int>(at) * 8, 0, 8);  // leading bits of this byte
    // The low byte of the shifted constant is the mask. With a prefix of 60, byte 7 keeps 4 bits:
    // 0xff00 >> 4 is 0x0ff0, so the mask is 0xf0; earlier bytes get 0xff and later ones 0.
    bytes[at] = static_cast<unsigned char>(bytes[at] & (0xff00 >> kept));
  }
  // The scope of a link-local address names an interface of this host, not a part of the client.
  return ClientKey{asio::ip::address_v6(bytes), prefix};
}

TrustedProxies::TrustedProxies(std::string_view list) {
  std::string entry;
  const auto add = [&] {
    // Separators in a row, as in ", ", give empty entries, which are passed over.
    if (entry.empty()) return;
    boost::system::error_code error;
    const std::size_t slash = entry.find('/');
    // The part before the slash only picks the family. A mapped IPv6 network therefore lands in
    // the IPv4 branch, where its text is refused; it has to be written as IPv4.
    const std::optional<asio::ip::address> address = AddressOf(entry.substr(0, slash));
    if (!address) throw std::invalid_argument("\"" + entry + "\" is neither an address nor a network");
    if (address->is_v4()) {
      const asio::ip::network_v4 network = slash == std::string::npos
                                               ? asio::ip::network_v4(address->to_v4(), 32)
                                               : asio::ip::make_network_v4(entry, error);
      if (error) throw std::invalid_argument("\"" + entry + "\" is not a network");
      // Canonical form clears the host bits, which Contains relies on when it compares a masked
      // address with the network's own.
      v4_.push_back(network.canonical());
    } else {
      const asio::ip::network_v6 network = slash == std::string::npos
                                               ? asio::ip::network_v6(address->to_v6(), 128)
                                               : asio::ip::make_network_v6(entry, error);
      if (error) throw std::invalid_argument("\"" + entry + "\" is not a network");
      v6_.push_back(network.canonical());
    }
    entry.clear();
  };
  for (const char c : list) {
    if (c == ',' || c == ' ' || c == '\t') {
      add();
    } else {
      entry += c;
    }
  }
  // The last entry has no separator after it to trigger the call in the loop.
  add();
}

bool TrustedProxies::Contains(const asio::ip::address& address) const {
  const asio::ip::address plain = Plain(address);
  if (plain.is_v4()) {
    const asio::ip::address_v4 v4 = plain.to_v4();
    return std::any_of(v4_.begin(), v4_.end(), [&](const asio::ip::network_v4& network) {
      return (v4.to_uint() & network.netmask().to_uint()) == network.address().to_uint();
    });
  }
  const asio::ip::network_v6 host(plain.to_v6(), 128);
  return std::any_of(v6_.begin(), v6_.end(), [&](const asio::ip::network_v6& network) {
    // A network is not a subnet of itself, so an entry for a single host (/128) is matched by the
    // equality.
    return host == network || host.is_subnet_of(network);
  });
}

asio::ip::address TrustedProxies::ClientBehind(const asio::ip::address& hop,
                                               const std::vector<std::string_view>& forwarded_for) const {
  // The values of all X-Forwarded-For headers, in order, form one list; each proxy appends the peer it saw.
  std::vector<std::string_view> entries;
  for (std::string_view value : forwarded_for) {
    while (true) {
      const std::size_t comma = value.find(',');
      std::string_view entry = value.substr(0, comma);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
        entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
        entry.remove_suffix(1);
      if (!entry.empty()) entries.push_back(entry);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  asio::ip::address client = Plain(hop);
  // Walks from the nearest proxy outwards, believing an entry only if the hop that reported it is
  // listed. With A and B listed, hop A and the list "X, C, B" lead to B, then C, and stop there: X
  // is only what C claimed. With no entries, or an unlisted hop, the hop itself is the client.
  for (auto entry = entries.rbegin(); entry != entries.rend() && Contains(client); ++entry) {
    const std::optional<asio::ip::address> stated = AddressOf(*entry);
    // An entry that is no bare address, such as "unknown" or one with a port, ends the walk at the
    // last hop known.
    if (!stated) break;
    client = *stated;
  }
  return client;
}

ProxyHeader ProxyHeader::Parse(std::string_view bytes) {
  if (bytes.empty()) {
    ProxyHeader more;
    more.outcome = Outcome::kNeedMore;
    return more;
  }
  // The two starts differ in their first byte, so at most one can match here; a match shorter than
  // the full start waits for more bytes.
  const bool v1 = MayStartWith(bytes, kV1Start), v2 = MayStartWith(bytes, kV2Signature);
  if (v1 && bytes.size() >= kV1Start.size()) return ParseV1(bytes);
  if (v2 && bytes.size() >= kV2Signature.size()) return ParseV2(bytes);
  ProxyHeader header;
  header.outcome = v1 || v2 ? Outcome::kNeedMore : Outcome::kNone;
  return header;
}

// Takes bytes already in `buffer` into account before reading, and leaves those after the header
// there for the request. `stated` is set only when a header names a source. No deadline is set
// here; one already set on the stream covers the reads.
boost::asio::awaitable<boost::system::error_code> ReadProxyHeader(
    boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    std::optional<boost::asio::ip::address>& stated) {
  namespace asio = boost::asio;
  while (true) {
    const auto bytes = buffer.cdata();
    const ProxyHeader header =
        ProxyHeader::Parse(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    switch (header.outcome) {
      case ProxyHeader::Outcome::kNone:
        co_return boost::system::error_code();  // a plain request: the peer, or its X-Forwarded-For
      case ProxyHeader::Outcome::kBad:
        co_return make_error_code(asio::error::invalid_argument);
      case ProxyHeader::Outcome::kRead:
        buffer.consume(header.length);
        if (header.has_source) stated = header.source;
        co_return boost::system::error_code();
      case ProxyHeader::Outcome::kNeedMore:
        break;
    }
    // Preparing space may move the buffer's storage, so the view of its bytes is taken anew on
    // each pass. A connection closed in mid-header comes back as the read's error.
    auto [error, read] =
        co_await stream.async_read_some(buffer.prepare(512), asio::as_tuple(asio::use_awaitable));
    if (error) co_return error;
    buffer.commit(read);
  }
}

}  // namespace korvanta
