#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#ifndef ZURIDO_VERSION
#define ZURIDO_VERSION "0"
#endif

const char* zurido_version() { return ZURIDO_VERSION; }

namespace {

volatile std::sig_atomic_t stop_flag = 0;
// The self-pipe behind stop_wake_fd; its write end is used from the signal handler.
volatile std::sig_atomic_t stop_pipe_write = -1;
int stop_pipe_read = -1;

} // namespace

void request_stop()
{
    stop_flag = 1;
    const int fd = stop_pipe_write;
    if (fd >= 0) {
        const int saved = errno; // a signal handler leaves errno as it found it
        const char byte = 1;
        (void)!write(fd, &byte, 1); // never drained: the pipe stays readable
        errno = saved;
    }
}
bool stop_requested() { return stop_flag != 0; }

int stop_wake_fd()
{
    if (stop_pipe_read < 0) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return -1;
        stop_pipe_read = ends[0];
        stop_pipe_write = ends[1];
        if (stop_flag)
            request_stop(); // asked before the pipe existed
    }
    return stop_pipe_read;
}

unsigned usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}
