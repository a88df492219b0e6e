#include "server/Job.h"

#include <exception>
#include <utility>

namespace korvanta {

std::shared_ptr<const Built> Ready(Response&& response, MemoryAccount* memory, Spool* spool) {
  auto built = std::make_shared<Built>();
  built->route = response.route;
  built->sign_in_refused = response.sign_in_refused;
  if (response.memory_refused) built->refused = RefusalReason::kMemory;
  const std::size_t uncompressed = response.uncompressed_size;
  built->wire = ToWire(std::move(response));
  const std::size_t size = built->wire.body->size();
  built->text_size = uncompressed != 0 ? uncompressed : size;
  if (spool != nullptr && spool->Takes(size)) {
    built->spooled = spool->Store(*built->wire.body);
    if (!built->spooled) {
      // Never a truncated answer: no room on disk is a refusal, as no room in memory is.
      auto refusal = std::make_shared<Built>();
      refusal->route = built->route;
      refusal->refused = RefusalReason::kDisk;
      refusal->wire = ToWire(PlainAnswer(500, std::string(kTooManyConnections)));
      refusal->text_size = refusal->wire.body->size();
      refusal->charge = MemoryCharge(memory, refusal->text_size);
      return refusal;
    }
    built->head = HeadText(built->wire);
    built->wire.message.body() = {};
    built->wire.body = std::make_shared<const std::string>();
    return built;
  }
  built->charge = MemoryCharge(memory, size);
  return built;
}

std::shared_ptr<const Built> Job::operator()() {
  try {
    request.body = DecodeBody(std::move(request.body), request.Header("Content-Type"));
    return Ready(pipeline.Handle(request, std::move(verdict)), memory, spool);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace korvanta
