#pragma once

namespace korvanta {

// The whole life of the server process: options, settings, routes, listening, serving until SIGTERM or
// SIGINT. Returns the exit status: 1 when start-up is abandoned, 0 after the listener has ended.
int RunServer(int argc, char** argv);

}  // namespace korvanta
