/*
 * Turns one request into one shareable answer: the job decodes the body, runs the pipeline and
 * hands the response to Ready, which puts the bytes on disk or charges them to memory. The job
 * moves its body and verdict away, so it can run only once.
 */
#include "server/Job.h"

#include <exception>
#include <utility>

namespace korvanta {

std::shared_ptr<const ReadyAnswer> Ready(Response&& response, MemoryAccount* memory, Spool* spool) {
  auto answer = std::make_shared<ReadyAnswer>();
  answer->route = response.route;
  answer->sign_in_refused = response.sign_in_refused;
  if (response.memory_refused) answer->refused = RefusalReason::kMemory;
  // Read before the response is moved from; 0 means not compressed, so 300000 bytes sent as 40000
  // count as 300000, while a plain 40000 counts as 40000.
  const std::size_t uncompressed = response.uncompressed_size;
  answer->wire = ToWire(std::move(response));
  const std::size_t size = answer->wire.body->size();
  answer->text_size = uncompressed != 0 ? uncompressed : size;
  if (spool != nullptr && spool->Takes(size)) {
    answer->spooled = spool->Store(*answer->wire.body);
    if (!answer->spooled) {
      // Never a truncated answer: no room on disk is a refusal, as no room in memory is.
      auto refusal = std::make_shared<ReadyAnswer>();
      refusal->route = answer->route;
      refusal->refused = RefusalReason::kDisk;
      refusal->wire = ToWire(PlainAnswer(500, std::string(kTooManyConnections)));
      refusal->text_size = refusal->wire.body->size();
      refusal->charge = MemoryCharge(memory, refusal->text_size);
      return refusal;
    }
    answer->head = HeadText(answer->wire);
    answer->wire.message.body() = {};
    // Empty rather than null, because the listener still asks a spooled answer for its body's
    // size.
    answer->wire.body = std::make_shared<const std::string>();
    return answer;
  }
  answer->charge = MemoryCharge(memory, size);
  return answer;
}

std::shared_ptr<const ReadyAnswer> Job::operator()() {
  try {
    request.body = DecodeBody(std::move(request.body), request.Header("Content-Type"));
    return Ready(pipeline.Handle(request, std::move(verdict)), memory, spool);
  } catch (const std::exception&) {
    // Null tells the caller that there is nothing to write; the exception must not leave the
    // worker's task.
    return nullptr;
  }
}

}  // namespace korvanta
