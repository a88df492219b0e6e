#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>

#include "server/Admission.h"
#include "server/Listener.h"
#include "server/Observe.h"

namespace korvanta {

// One connection: its socket, what has been read of its request, its standing with the admission, and what
// its access line says, reported however the connection ends. The listener knows every connection it
// serves from the moment it is made until it ends. Socket thread only.
struct Listener::Connection {
  Connection(Listener& owner, boost::asio::ip::tcp::socket socket,
             const boost::asio::ip::tcp::endpoint& from);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A trusted proxy named a client other than itself.
  bool Stated() const { return client != peer.address(); }
  void StateClient(const boost::asio::ip::address& stated) { client = stated; }

  Listener& listener;
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  // Who it is: the peer, or the client a trusted proxy stated (once its PROXY header or head is read).
  boost::asio::ip::tcp::endpoint peer;
  boost::asio::ip::address client;
  bool trusted;  // the peer is a trusted proxy
  Admission::Entry entry;
  boost::asio::steady_timer turn;  // waits for a place or a build, until the request's deadline
  bool sign_in = false;            // a sign-in holding a token of its client's guessing limit
  std::string method;              // of the head, once read
  std::string path;
  std::string target;  // as sent: with the path, the query that picks a list
  AccessRecord record;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool large = false;  // a large body or answer passed: the memory goes back to the system soon after
  // Still sending its request, or whole and being answered.
  enum class Phase { kReading, kAnswering } phase = Phase::kReading;
  bool list = false;     // a GET list: at a stop it may be cut once the drain has passed
  bool writing = false;  // its answer is being written
  bool cut = false;      // cut by a stop
};

}  // namespace korvanta
