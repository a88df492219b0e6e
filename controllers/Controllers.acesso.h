#pragma once

#include "server/Router.h"

namespace korvanta::Controllers::acesso {

// Registers the controller's routes, in order, with the router. Called once at start-up. Sign-in encodes
// passwords with `password_offset`, the offset the office system stores them with.
void Registry(Router& router, int password_offset);

}  // namespace korvanta::Controllers::acesso
