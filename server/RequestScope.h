#pragma once

#include <chrono>
#include <string_view>

namespace korvanta {

// The request a worker thread is running: its method, its route and when it began, for the failure line
// of an error that an operation's guard turns into its failure text further down. The database layer's
// reporter learns them from the thread it is called on, so whatever runs a request's database work on a
// thread sets the scope there again, from the request itself (the pipeline does, on its worker).
class RequestScope {
 public:
  // `client`: the client a trusted proxy stated ("203.0.113.5"), empty when the peer is the client.
  RequestScope(std::string_view method, std::string_view route, std::string_view client = {}) noexcept;
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The scope of the request running on this thread, if any.
  static const RequestScope* Current() noexcept;
  std::string_view Method() const noexcept { return method_; }
  std::string_view Route() const noexcept { return route_; }
  std::string_view Client() const noexcept { return client_; }
  std::chrono::steady_clock::time_point Start() const noexcept { return start_; }

 private:
  std::string_view method_;
  std::string_view route_;
  std::string_view client_;
  std::chrono::steady_clock::time_point start_;
  const RequestScope* outer_;
};

}  // namespace korvanta
