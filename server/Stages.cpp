#include "server/Stages.h"

#include "server/BodyReader.h"
#include "server/Message.h"

namespace korvanta {

bool JsonBodyStage::Handle(Exchange& exchange, const Next& next) const {
  Request& request = exchange.request;
  Response& response = exchange.response;
  const bool carries_body = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (carries_body && request.Header("Content-Type").find("application/json") != std::string_view::npos) {
    // One parse serves the stage and the handler: the body is decoded in place and kept with the request.
    if (!JsonBody::Read(request, JsonBody::Reading::kInPlace).IsJson()) {
      response = PlainAnswer(400, "Invalid JSON");
      return false;
    }
  }
  const bool normal = next();
  // On the way out, always: JSON content becomes the body, written when the answer is made.
  if (response.Content()) {
    response.SendProduced(std::move(*response.Content()));
    response.SetContent(std::nullopt);
    response.content_type = "application/json; charset=UTF-8";
  }
  return normal;
}

bool AuthenticationStage::Handle(Exchange& exchange, const Next& next) const {
  if (exchange.head.refusal) {
    exchange.response = std::move(*exchange.head.refusal);
    exchange.head.refusal.reset();
    return false;
  }
  return next();
}

bool RoutingStage::Handle(Exchange& exchange, const Next&) const {
  Router::Match& match = exchange.head.match;
  Response& response = exchange.response;
  if (match.outcome == Router::Match::kNotFound) {
    response.status = 404;
    response.Send("Not Found");
    return true;
  }
  if (match.outcome == Router::Match::kMethodNotAllowed) {
    response.status = 405;
    response.Send("Method Not Allowed");
    response.headers.emplace_back("Allow", match.allow);
    return true;
  }
  Request& request = exchange.request;
  request.params = std::move(match.params);
  JsonBody::Read(request, JsonBody::Reading::kCopy);
  (*match.handler)(request, response);
  return true;
}

}  // namespace korvanta
