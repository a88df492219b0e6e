/*
 * Turns libsystemd's C return codes into C++ results: notifications ignore theirs, the watchdog
 * query falls back to zero, and an unusable socket hand-over throws Error.
 */
#include "server/Systemd.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

#include "common/Error.h"

namespace korvanta {

void NotifyReady() noexcept {
  sd_notify(0, "READY=1");
}

void NotifyStopping() noexcept {
  sd_notify(0, "STOPPING=1");
}

void NotifyWatchdog() noexcept {
  sd_notify(0, "WATCHDOG=1");
}

std::chrono::microseconds WatchdogPeriod() noexcept {
  uint64_t interval = 0;
  if (sd_watchdog_enabled(0, &interval) <= 0) return std::chrono::microseconds(0);
  // Halving leaves room for a late ping: an interval of 30000000 gives 15 seconds.
  return std::chrono::microseconds(interval / 2);
}

std::optional<int> HandedOverListenSocket() {
  // The argument 1 unsets the variables, so a second call would return nothing; the caller must
  // keep the descriptor.
  const int count = sd_listen_fds(1);
  if (count < 0) throw Error("ESocketActivation", "the handed-over sockets cannot be read");
  if (count == 0) return std::nullopt;
  if (count > 1)
    throw Error("ESocketActivation", std::to_string(count) + " sockets were handed over; one is served");
  const int descriptor = SD_LISTEN_FDS_START;
  // Negative error results count as a mismatch too. Port 0 accepts any port, while a Unix stream
  // socket fails both family checks.
  if (sd_is_socket(descriptor, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
      (sd_is_socket_inet(descriptor, AF_INET, SOCK_STREAM, 1, 0) <= 0 &&
       sd_is_socket_inet(descriptor, AF_INET6, SOCK_STREAM, 1, 0) <= 0)) {
    throw Error("ESocketActivation", "the handed-over socket is not a listening TCP socket");
  }
  return descriptor;
}

}  // namespace korvanta
