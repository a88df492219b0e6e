/*
 * Links scopes into a stack through the pointer in WorkLocals: the constructor saves the previous
 * one in outer_ and the destructor puts it back, so scopes must end in reverse order.
 */
#include "server/RequestScope.h"

#include "common/WorkLocals.h"

namespace korvanta {

RequestScope::RequestScope(std::string_view method, std::string_view route, std::string_view client) noexcept
    : method_(method),
      route_(route),
      client_(client),
      start_(std::chrono::steady_clock::now()),
      outer_(WorkLocals::Here().scope) {
  WorkLocals::Here().scope = this;
}

RequestScope::~RequestScope() {
  WorkLocals::Here().scope = outer_;
}

const RequestScope* RequestScope::Current() noexcept {
  return WorkLocals::Here().scope;
}

}  // namespace korvanta
