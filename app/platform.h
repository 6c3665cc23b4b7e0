// The socket-library start of platforms that need one. POSIX sockets need none.
#pragma once

/// Starts the socket library (version 2.2 where that exists). On failure returns false and
/// sets `error_code`.
bool start_socket_library(int& error_code);
