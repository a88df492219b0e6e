#pragma once

#include "server/Router.h"

namespace korvanta::Controllers::geral {

// Registers the controller's routes, in order, with the router. Called once at start-up.
void Registry(Router& router);

}  // namespace korvanta::Controllers::geral
