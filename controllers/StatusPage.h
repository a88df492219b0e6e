#pragma once

#include "server/Router.h"

namespace korvanta::Controllers {

// Registers GET /v1/index, the page that says the server is up, with the date and time it answered. The
// route table starts with it.
void RegisterStatusPage(Router& router);

}  // namespace korvanta::Controllers
