#include "server/RequestScope.h"

namespace korvanta {

namespace {

thread_local const RequestScope* current_scope = nullptr;

}  // namespace

RequestScope::RequestScope(std::string_view method, std::string_view route, std::string_view client) noexcept
    : method_(method),
      route_(route),
      client_(client),
      start_(std::chrono::steady_clock::now()),
      outer_(current_scope) {
  current_scope = this;
}

RequestScope::~RequestScope() {
  current_scope = outer_;
}

const RequestScope* RequestScope::Current() noexcept {
  return current_scope;
}

}  // namespace korvanta
