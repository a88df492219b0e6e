#pragma once

#include <cstdint>
#include <optional>

#include "server/Http.h"
#include "server/Router.h"

namespace korvanta {

// The body a request with wrong or missing credentials may send before it is answered by the
// authentication stage without being read further.
inline constexpr std::uint64_t kUnauthenticatedBodyLimit = 1ull << 20;

// What the pipeline makes of a request from its head alone, before the body is read. The credentials'
// verdict and the router's match travel with the request to Pipeline::Handle, so that neither is worked
// out twice.
struct HeadVerdict {
  // Answered from the head alone: the body is never read.
  std::optional<Response> answer;
  // The most body the request may send.
  std::uint64_t body_limit = 0;
  // The authentication stage's answer (401 or 500) when the credentials do not match; nothing when they do.
  std::optional<Response> refusal;
  // The refusal is of a Basic pair the request presented (a guess at it), not of missing credentials.
  bool guessed = false;
  Router::Match match;

  // The answer to a body beyond body_limit: the credentials' refusal when they failed, else 413.
  Response TakeOverLimitAnswer();

  // True when nothing the pipeline runs for the request can wait: its credentials are refused, no handler
  // of the path takes its method, or the handler never waits.
  bool NeverWaits() const noexcept {
    return refusal.has_value() || match.outcome != Router::Match::kFound || !match.waits;
  }
};

}  // namespace korvanta
