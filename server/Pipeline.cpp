#include "server/Pipeline.h"

#include <algorithm>
#include <utility>

#include "common/ClientLeftSignal.h"
#include "common/MemoryAccount.h"
#include "server/CompressionStage.h"
#include "server/Message.h"
#include "server/Stages.h"

namespace korvanta {

namespace {

Response BodyTooLarge() {
  return PlainAnswer(413, "Request body too large");
}

}  // namespace

Response HeadVerdict::TakeOverLimitAnswer() {
  if (refusal) return std::move(*refusal);
  return BodyTooLarge();
}

Pipeline::Pipeline(const Router& router, Credentials credentials, const Observer& observer,
                   MemoryAccount* memory)
    : router_(router), credentials_(std::move(credentials)), observer_(observer) {
  auto compression = std::make_unique<CompressionStage>(memory);
  compression_ = compression.get();
  stages_.push_back(std::move(compression));
  stages_.push_back(std::make_unique<JsonBodyStage>());
  stages_.push_back(std::make_unique<AuthenticationStage>());
  stages_.push_back(std::make_unique<RoutingStage>());
}

std::string_view Pipeline::AnswerEncoding(const Request& head) const {
  return CompressionStage::AnswerEncoding(head);
}

HeadVerdict Pipeline::AtHead(const Request& head, Router::Match match, std::uint64_t declared_length,
                             std::uint64_t body_limit) const {
  HeadVerdict verdict;
  // An HTTP/1.1 request names exactly one Host; one with none or several is malformed, before anything
  // else is looked at (a proxy and the server could otherwise disagree on what was asked of whom).
  if (head.version >= 11 && head.HeaderCount("Host") != 1) {
    verdict.answer = PlainAnswer(400, "Bad Request");
    return verdict;
  }
  verdict.refusal = credentials_.Check(head);
  verdict.guessed = verdict.refusal.has_value() && Credentials::Presented(head);
  // The route is known at once, for the lines and counters that name the request by it; the request
  // reaches it only if the stages before the router pass it on.
  verdict.match = std::move(match);
  verdict.body_limit = verdict.refusal ? std::min(body_limit, kUnauthenticatedBodyLimit) : body_limit;
  if (verdict.refusal && declared_length > kUnauthenticatedBodyLimit) {
    verdict.answer = std::move(verdict.refusal);  // the body is never read
    verdict.refusal.reset();
  } else if (declared_length > body_limit) {
    verdict.answer = BodyTooLarge();
  }
  return verdict;
}

Response Pipeline::Handle(Request& request, HeadVerdict head) const {
  Response response;
  const std::string_view route = head.match.route;
  // Database operations of this request, on this thread, report under its method and route.
  const RequestScope scope(request.method, route, request.client);
  try {
    Exchange exchange{request, response, head};
    Stage::Next(stages_, 0, exchange)();
    if (response.Produced()) compression_->ProduceUncompressed(response);
  } catch (const MemoryBudgetExceeded&) {
    // Answered like a request beyond the places: the app tries again later. Counted for each request that
    // gets it (several may share one list's build).
    response = PlainAnswer(500, std::string(kTooManyConnections));
    response.memory_refused = true;
  } catch (const std::exception& error) {
    // An error that left a handler, or the production of its list (a database error halfway through);
    // a list called off because its client left is no failure of the server's.
    if (!ClientLeftSignal::Requested()) observer_.HandlerFailure(error);
    response = FailurePage(error.what(), request.path);
  } catch (...) {
    response = FailurePage("Unknown error", request.path);
  }
  // The route pattern the path matched names the request in lines and counters, whoever answered it.
  response.route = route;
  return response;
}

}  // namespace korvanta
