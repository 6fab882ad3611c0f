/*
 * Builds one set of SIGINT and SIGTERM, adds it to the calling thread's blocked mask, and takes a
 * pending one synchronously with sigwait.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

namespace platform {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  const sigset_t set = stopSignals();
  int sig = 0;
  sigwait(&set, &sig);  // fails only for an invalid set
  return sig;
}

}  // namespace platform
