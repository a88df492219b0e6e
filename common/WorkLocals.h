#pragma once

#include <atomic>

namespace korvanta {

class RequestScope;
class StatementGate;
class WorkWaiter;

// What the work running on a thread has installed there for the code it calls: the request it serves
// (server/RequestScope.h), the flag that calls it off when its clients left (ClientLeftSignal.h), the gate
// that its first statement closes (StatementGate.h), how it waits (WorkWaiter.h) and whether the list it
// builds is expected to be small (SmallList.h). Work that gives its thread back while it waits (work run
// on the socket thread's event loop) takes these along when it suspends and puts them back when it goes
// on, so that they are always those of the work running.
struct WorkLocals {
  const RequestScope* scope = nullptr;
  const std::atomic<bool>* client_left = nullptr;
  StatementGate* gate = nullptr;
  WorkWaiter* waiter = nullptr;
  bool small_list = false;

  // The ones of the work running on this thread.
  static WorkLocals& Here() noexcept {
    static thread_local WorkLocals here;
    return here;
  }
};

}  // namespace korvanta
