// What a trusted proxy sends before a request (a PROXY header, version 1 or 2) and the X-Forwarded-For it
// adds, on any bytes: the header's length never passes what was read, and walking the forwarded addresses
// (one header a line) ends on an address.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "server/ClientAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const korvanta::ProxyHeader header = korvanta::ProxyHeader::Parse(bytes);
  if (header.outcome == korvanta::ProxyHeader::Outcome::kRead && (header.length == 0 || header.length > size))
    __builtin_trap();

  static const korvanta::TrustedProxies trusted("127.0.0.1, 10.0.0.0/8, 2001:db8::/32");
  std::vector<std::string_view> forwarded_for;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t line_end = rest.find('\n');
    forwarded_for.push_back(rest.substr(0, line_end));
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
  }
  const boost::asio::ip::address hop = boost::asio::ip::make_address("127.0.0.1");
  const boost::asio::ip::address client = trusted.ClientBehind(hop, forwarded_for);
  if (client.is_unspecified() && bytes.find("0") == std::string_view::npos &&
      bytes.find("::") == std::string_view::npos)
    __builtin_trap();  // an unspecified address can only come from the text
  return 0;
}
