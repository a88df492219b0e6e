/*
 * Passes the command line to RunServer and exits with its status.
 */
#include "server/Startup.h"

int main(int argc, char** argv) {
  return korvanta::RunServer(argc, argv);
}
