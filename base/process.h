// The process as a whole: its version, and stop requests (SIGINT, SIGTERM) that every wait
// must see at once.
#pragma once

/// The program version.
const char* zurido_version();

/// Asks a running `Capp::run` to finish after the current frame (safe from a signal handler).
void request_stop();
/// True once `request_stop` was called.
bool stop_requested();
/// A descriptor that becomes readable, and stays so, once a stop is requested: a wait on a
/// socket polls it too, so a signal that lands just before the wait still ends it at once.
int stop_wake_fd();

/// The cores this process may run on (its CPU affinity, as `taskset` or a container's cpuset
/// leaves it; at least 1): more threads than that only wait for each other.
unsigned usable_cores();
