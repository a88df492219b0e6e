// Slow and idle clients through the real binary: 32 connections that trickle their request a byte at a time
// (half of them the head, half the body) wait outside the places of whole requests (the metrics show none in
// progress), so a further request is served meanwhile; the server closes all 32 at its read deadline although
// bytes keep coming. The deadlines are set to a few seconds to keep the test short.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/Credentials.h"
#include "support/HttpClient.h"
#include "support/Process.h"
#include "support/ProcessStats.h"
#include "support/RawConnection.h"
#include "support/ServerProcess.h"
#include "support/UploadLoad.h"

namespace korvanta::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTooMany =
    "Maximum number of concurrent connections exceeded.  Please try again later";

// A client that sends `head` and then one byte every 200 ms until the server closes the connection, or
// until `give_up` passes.
class Trickler {
 public:
  Trickler(int port, std::string head) : connection_(port) {
    connection_.Send(head);
    thread_ = std::thread([this] { Run(); });
  }
  ~Trickler() {
    give_up_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void Join() { thread_.join(); }
  bool Closed() const { return closed_; }
  const std::string& Received() const { return received_; }
  long BytesTrickled() const { return trickled_; }

 private:
  void Run() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!give_up_ && std::chrono::steady_clock::now() < give_up) {
      pollfd poll_fd{connection_.Fd(), POLLIN, 0};
      if (::poll(&poll_fd, 1, 200) > 0) {
        char buffer[4096];
        const ssize_t read = ::recv(connection_.Fd(), buffer, sizeof buffer, 0);
        if (read <= 0) {
          closed_ = true;
          return;
        }
        received_.append(buffer, static_cast<size_t>(read));
        continue;
      }
      connection_.Send("a");
      ++trickled_;
    }
  }

  RawConnection connection_;
  std::thread thread_;
  std::atomic<bool> give_up_{false};
  std::atomic<bool> closed_{false};
  std::string received_;
  std::atomic<long> trickled_{0};
};

// The korvanta_requests_in_progress gauge of the metrics listener on `metrics_port`.
std::string RequestsInProgress(int metrics_port) {
  const HttpResponse metrics = Get(metrics_port, "/metrics", {}, Auth::kNone);
  std::smatch value;
  if (!std::regex_search(metrics.body, value, std::regex("\nkorvanta_requests_in_progress ([^\n]*)\n")))
    return "absent:\n" + metrics.body;
  return value[1];
}

TEST(SlowClientsTest, TricklingConnectionsHoldNoPlaceAndAreClosedAtTheirDeadline) {
  const int metrics_port = FreePort();
  ServerProcess server({.env = {{"KORVANTA_HEAD_TIMEOUT", "5"},
                                {"KORVANTA_BODY_TIMEOUT", "5"},
                                {"KORVANTA_METRICS_PORT", std::to_string(metrics_port)}}});
  server.Start();
  const std::string authorization = "Authorization: " + BasicAuth(kAuthUser, kAuthPassword) + "\r\n";
  const long descriptors_before = ProcessStats::Of(server.Pid()).descriptors;

  std::vector<std::unique_ptr<Trickler>> tricklers;
  for (int i = 0; i < 16; ++i) {
    // The head never ends: a header value that keeps growing.
    tricklers.push_back(
        std::make_unique<Trickler>(server.Port(), "GET /v1/index HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    // A whole head announcing a body that comes a byte at a time.
    tricklers.push_back(std::make_unique<Trickler>(
        server.Port(), "POST /v1/index HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" + authorization +
                           "Content-Length: 1000000\r\n\r\n"));
  }
  // The server must hold all 32 (a socket each) before anything is asked of it: a connection still waiting
  // to be accepted would hold no place whatever the rules.
  for (int wait = 0; ProcessStats::Of(server.Pid()).descriptors < descriptors_before + 32; ++wait) {
    ASSERT_LT(wait, 3000) << "the server did not take the 32 connections; it holds:\n"
                          << ProcessStats::Descriptors(server.Pid());
    std::this_thread::sleep_for(10ms);
  }
  // They are still sending their requests, so they hold none of the 32 places: no request is in progress,
  // and a 33rd is served while they go on.
  EXPECT_EQ(RequestsInProgress(metrics_port), "0");
  const HttpResponse served = Get(server.Port(), "/v1/index");
  EXPECT_EQ(served.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(served.body, kTooMany);
  for (size_t i = 0; i < tricklers.size(); ++i) {
    EXPECT_FALSE(tricklers[i]->Closed()) << "connection " << i << " was closed before the 33rd was served";
  }

  for (auto& trickler : tricklers)
    trickler->Join();
  for (size_t i = 0; i < tricklers.size(); ++i) {
    SCOPED_TRACE(i % 2 == 0 ? "trickled head" : "trickled body");
    EXPECT_TRUE(tricklers[i]->Closed())
        << "still open after trickling " << tricklers[i]->BytesTrickled() << " bytes for 60 s";
    EXPECT_EQ(tricklers[i]->Received(), "");
  }
  EXPECT_EQ(Get(server.Port(), "/v1/index").status, 200) << server.Stdout() << server.Stderr();
  long trickled = 0;
  for (const auto& trickler : tricklers)
    trickled += trickler->BytesTrickled();
  ReportResult("slow clients", "32 connections trickling a byte every 200 ms (16 heads, 16 bodies; " +
                                   std::to_string(trickled) +
                                   " bytes in all) closed at the 5 s deadline; a 33rd request was served "
                                   "meanwhile and afterwards");
}

}  // namespace
}  // namespace korvanta::test
