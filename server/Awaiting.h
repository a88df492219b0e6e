#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanta {

// The completion token of the socket thread's coroutines: an operation's error comes back as the first
// member of a tuple rather than as an exception, since a client that goes away is no exceptional event.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace korvanta
