#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/MemoryAccount.h"
#include "server/Authentication.h"
#include "server/HeadVerdict.h"
#include "server/Http.h"
#include "server/Observe.h"
#include "server/Router.h"
#include "server/Stage.h"

namespace korvanta {

class CompressionStage;

// The stages every request passes through, in order:
//   in:  compression (nothing to do) -> JSON body -> Basic authentication -> router -> handler
//   out: handler -> JSON body (always) -> compression (only when everything after it returned normally)
// The listener asks it, for each request, the route a head names, the verdict on a head and the answer to
// the whole request; and, for a list, the encoding its answer gets.
class Pipeline {
 public:
  // `memory` counts what lists hold while they are built (none: uncounted).
  Pipeline(const Router& router, Credentials credentials, const Observer& observer = Observer::Quiet(),
           MemoryAccount* memory = nullptr);

  // The verdict on a request's head, whose path and method `match` names (Route): `declared_length` is the
  // body length its head declares (0 when it declares none), `body_limit` the most body the listener takes
  // from anyone.
  HeadVerdict AtHead(const Request& head, Router::Match match, std::uint64_t declared_length,
                     std::uint64_t body_limit) const;
  HeadVerdict AtHead(const Request& head, std::uint64_t declared_length, std::uint64_t body_limit) const {
    return AtHead(head, Route(head), declared_length, body_limit);
  }

  // The Content-Encoding a long answer to `head` gets ("deflate", "gzip" or empty): with its target, what
  // makes two requests for a list the same.
  std::string_view AnswerEncoding(const Request& head) const;

  // What the router makes of `head`'s method and path: the route pattern it matches (empty for none), and
  // its handler.
  Router::Match Route(const Request& head) const { return router_.Find(head.method, head.path); }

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
  std::vector<std::unique_ptr<Stage>> stages_;
  const CompressionStage* compression_ = nullptr;  // the first of the stages
};

}  // namespace korvanta
