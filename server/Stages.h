#pragma once

#include "server/Stage.h"

namespace korvanta {

// The stages of the pipeline after the compression stage (server/CompressionStage.h), in the order a
// request passes them on its way in.

// In: parses a JSON body (POST, PUT, PATCH with application/json); broken JSON gets 400 "Invalid JSON".
// Out, always: a handler's JSON content becomes the body, with the JSON content type.
class JsonBodyStage final : public Stage {
 public:
  bool Handle(Exchange& exchange, const Next& next) const override;
};

// In: the credentials' verdict made at the head: a refusal ends the request.
class AuthenticationStage final : public Stage {
 public:
  bool Handle(Exchange& exchange, const Next& next) const override;
};

// The router's match: 404, 405 with Allow, or the handler, given the path parameters and its body reader.
// Errors leaving the handler go on to the pipeline, which answers them with the failure page.
class RoutingStage final : public Stage {
 public:
  bool Handle(Exchange& exchange, const Next& next) const override;
};

}  // namespace korvanta
