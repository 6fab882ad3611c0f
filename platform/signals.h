// The process-wide stop signals, SIGINT and SIGTERM, taken on one chosen task.
//
// A signal goes to any thread that does not block it. So main blocks both before it starts any
// thread (threads inherit the mask), and one task waits for them with WaitForStopSignal; no
// handler runs asynchronously anywhere.
#pragma once

namespace platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards.
// Call first thing in main. Repeating it is harmless.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM is pending for the process and takes it; returns its number.
// Only meaningful after BlockStopSignals in every thread (else the signal's default action,
// ending the process, may win). Any number of calls, one after another.
int WaitForStopSignal();

}  // namespace platform
