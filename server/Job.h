#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/MemoryAccount.h"
#include "server/Http.h"
#include "server/Message.h"
#include "server/Pipeline.h"

namespace korvanta {

// An answer made, ready for every request that waited for it: the bytes are shared and charged once.
struct Built {
  WireAnswer wire;
  MemoryCharge charge;           // the body, until the last request that shares it has written it
  std::string_view route;        // the pattern the request matched
  std::size_t text_size = 0;     // of the body before compression: what building it cost
  bool sign_in_refused = false;  // a sign-in refused for a wrong password (a guess)
};

// An answer ready to go out, its body charged to `memory` until the last request sharing it has written it.
std::shared_ptr<const Built> Ready(Response&& response, MemoryAccount* memory);

// The job of a request that runs on a worker: decoding the body, the pipeline (which may block on the
// database) and putting the answer together. A failure here (out of memory) gives no answer.
struct Job {
  const Pipeline& pipeline;
  Request request;  // with the body's bytes as received
  HeadVerdict verdict;
  MemoryAccount* memory;  // charged with the answer

  std::shared_ptr<const Built> operator()();
};

}  // namespace korvanta
