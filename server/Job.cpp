#include "server/Job.h"

#include <exception>
#include <utility>

namespace korvanta {

std::shared_ptr<const Built> Ready(Response&& response, MemoryAccount* memory) {
  auto built = std::make_shared<Built>();
  built->route = response.route;
  built->sign_in_refused = response.sign_in_refused;
  const std::size_t uncompressed = response.uncompressed_size;
  built->wire = ToWire(std::move(response));
  built->charge = MemoryCharge(memory, built->wire.body->size());
  built->text_size = uncompressed != 0 ? uncompressed : built->wire.body->size();
  return built;
}

std::shared_ptr<const Built> Job::operator()() {
  try {
    request.body = DecodeBody(std::move(request.body), request.Header("Content-Type"));
    return Ready(pipeline.Handle(request, std::move(verdict)), memory);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace korvanta
