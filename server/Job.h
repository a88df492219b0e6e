#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/MemoryAccount.h"
#include "server/Http.h"
#include "server/Message.h"
#include "server/Pipeline.h"
#include "server/RefusalReason.h"
#include "server/Spool.h"

namespace korvanta {

// An answer made, ready for every request that waited for it: the bytes are shared and charged once.
struct ReadyAnswer {
  WireAnswer wire;  // the head, and the body unless it waits on disk
  // A large body waits for its readers on disk, in a file of its own, and the head is kept as text.
  std::shared_ptr<const SpooledBody> spooled;
  std::string head;
  MemoryCharge charge;           // a body in memory, until the last request that shares it has written it
  std::string_view route;        // the pattern the request matched
  std::size_t text_size = 0;     // of the body before compression: what building it cost
  bool sign_in_refused = false;  // a sign-in refused for a wrong password (a guess)
  // The 500 text of too many requests, given for want of memory or disk: counted for every request that
  // gets it.
  std::optional<RefusalReason> refused;
};

// An answer ready to go out: a body larger than `spool` takes waits on disk (no room there: the 500 text of
// too many requests instead); any other is charged to `memory` until the last request sharing it has
// written it.
std::shared_ptr<const ReadyAnswer> Ready(Response&& response, MemoryAccount* memory, Spool* spool = nullptr);

// The job of a request that runs on a worker: decoding the body, the pipeline (which may block on the
// database) and putting the answer together. A failure here (out of memory) gives no answer.
struct Job {
  const Pipeline& pipeline;
  Request request;  // with the body's bytes as received
  HeadVerdict verdict;
  MemoryAccount* memory;  // charged with the answer
  Spool* spool;           // where a large answer waits for its readers

  std::shared_ptr<const ReadyAnswer> operator()();
};

}  // namespace korvanta
