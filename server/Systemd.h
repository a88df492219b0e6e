#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace korvanta {

// Notifications to the service manager (systemd's sd_notify), sent only when it asked for them by
// NOTIFY_SOCKET; without it they do nothing.
void NotifyReady() noexcept;     // the listener accepts
void NotifyStopping() noexcept;  // SIGTERM or SIGINT: no new connections, the requests in progress finish
void NotifyWatchdog() noexcept;  // the event loop is alive

// How often to send NotifyWatchdog: half the watchdog interval the manager set for this process
// (WATCHDOG_USEC), or zero when it set none.
std::chrono::microseconds WatchdogPeriod() noexcept;

// The listening socket the service manager handed over (socket activation: LISTEN_FDS and LISTEN_PID, as
// sd_listen_fds reads them; the variables are then removed from the environment): its descriptor, or
// nothing when none was handed over. Throws Error when what was handed over is not one listening TCP
// socket.
std::optional<int> HandedOverListenSocket();

}  // namespace korvanta
