#include "server/Systemd.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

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
  return std::chrono::microseconds(interval / 2);
}

}  // namespace korvanta
