/*
 * Sends each wait to the waiter installed on the calling thread, or blocks that thread in the
 * system when there is none.
 */
#include "common/WorkWaiter.h"

#include <poll.h>

#include <thread>

namespace korvanta {

int WorkWaiter::Socket(int fd, bool writing, int timeout_ms) {
  if (WorkWaiter* waiter = WorkLocals::Here().waiter) return waiter->WaitSocket(fd, writing, timeout_ms);
  // POLLIN stays set when writing, so incoming data ends that wait too.
  pollfd socket{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
  return ::poll(&socket, 1, timeout_ms);
}

void WorkWaiter::Pause(std::chrono::milliseconds duration) {
  if (WorkWaiter* waiter = WorkLocals::Here().waiter) return waiter->WaitFor(duration);
  std::this_thread::sleep_for(duration);
}

}  // namespace korvanta
