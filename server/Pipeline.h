#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/MemoryAccount.h"
#include "server/Authentication.h"
#include "server/Http.h"
#include "server/Observe.h"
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

// One request and its answer as they pass the stages.
struct Exchange {
  Request& request;
  Response& response;
  HeadVerdict& head;
};

// A stage of the pipeline: its work on the way in, then next() to pass the request on, then its work on
// the way out. Returns true when it returned normally: neither it nor a stage after it refused the request.
class Stage {
 public:
  class Next;
  virtual ~Stage() = default;
  virtual bool Handle(Exchange& exchange, const Next& next) const = 0;
};

class Stage::Next {
 public:
  Next(const std::vector<std::unique_ptr<Stage>>& stages, std::size_t index, Exchange& exchange)
      : stages_(stages), index_(index), exchange_(exchange) {}
  // Runs the stages after this one; true when they all returned normally.
  bool operator()() const {
    if (index_ >= stages_.size()) return true;
    return stages_[index_]->Handle(exchange_, Next(stages_, index_ + 1, exchange_));
  }

 private:
  const std::vector<std::unique_ptr<Stage>>& stages_;
  std::size_t index_;
  Exchange& exchange_;
};

// The stages every request passes through, in order:
//   in:  compression (nothing to do) -> JSON body -> Basic authentication -> router -> handler
//   out: handler -> JSON body (always) -> compression (only when everything after it returned normally)
// The listener asks it twice per request: at the head, and with the whole request.
class Pipeline {
 public:
  // `memory` counts what lists hold while they are built (none: uncounted).
  Pipeline(const Router& router, Credentials credentials, const Observer& observer = Observer::Quiet(),
           MemoryAccount* memory = nullptr);

  // The verdict on a request's head: `declared_length` is the body length its head declares (0 when it
  // declares none), `body_limit` the most body the listener takes from anyone.
  HeadVerdict AtHead(const Request& head, std::uint64_t declared_length, std::uint64_t body_limit) const;

  // The route pattern `head`'s path matches, empty for none.
  std::string_view RouteOf(const Request& head) const { return router_.Find(head.method, head.path).route; }

  // Runs the whole request through the stages and makes its answer, the body produced (and compressed)
  // to its last byte. Never throws but for want of memory: every failure becomes an answer.
  Response Handle(Request& request, HeadVerdict head) const;
  // Both questions at once, for a request that is already whole (tests and fuzz targets): the head's answer
  // when it has one, else the stages'.
  Response Handle(Request& request) const {
    HeadVerdict verdict = AtHead(request, request.body.size(), UINT64_MAX);
    if (verdict.answer) return std::move(*verdict.answer);
    return Handle(request, std::move(verdict));
  }

 private:
  const Router& router_;
  Credentials credentials_;
  const Observer& observer_;
  MemoryAccount* memory_;
  std::vector<std::unique_ptr<Stage>> stages_;
};

}  // namespace korvanta
