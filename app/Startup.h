#pragma once

#include "server/Environment.h"

namespace korvanta {

// The whole life of the server process: options, settings, routes, listening, serving until SIGTERM or
// SIGINT. Returns the exit status: 1 when start-up is abandoned, 0 after the listener has ended.
int RunServer(int argc, char** argv);

class Router;

// The route table as start-up fills it, the status page first and then the four route groups, for
// --routes and the tools that check it. `password_offset` only reaches the sign-in route.
void RegisterRoutes(Router& router, int password_offset = DeploymentSettings{}.password_offset);

}  // namespace korvanta
