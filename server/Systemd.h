#pragma once

#include <chrono>

namespace korvanta {

// Notifications to the service manager (systemd's sd_notify), sent only when it asked for them by
// NOTIFY_SOCKET; without it they do nothing.
void NotifyReady() noexcept;     // the listener accepts
void NotifyStopping() noexcept;  // SIGTERM or SIGINT: no new connections, the requests in progress finish
void NotifyWatchdog() noexcept;  // the event loop is alive

// How often to send NotifyWatchdog: half the watchdog interval the manager set for this process
// (WATCHDOG_USEC), or zero when it set none.
std::chrono::microseconds WatchdogPeriod() noexcept;

}  // namespace korvanta
