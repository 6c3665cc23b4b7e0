/*
 * Starts Winsock on Windows; elsewhere it only reports success.
 */
#include "app/platform.h"

#ifdef _WIN32
#include <winsock2.h>

bool start_socket_library(int& error_code)
{
    WSADATA data;
    // WSAStartup returns its error directly, not through WSAGetLastError.
    error_code = WSAStartup(MAKEWORD(2, 2), &data);
    return error_code == 0;
}
#else
bool start_socket_library(int& error_code)
{
    error_code = 0;
    return true;
}
#endif
