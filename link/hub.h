// Which client drives which robot of a race: the hub's rule, apart from the sockets.
#pragma once

#include <string>
#include <vector>

/// What a client's hello asked for.
struct Srobot_request {
    bool asks = false;    ///< it named a robot...
    long long robot = -1; ///< ...this one
};

/// Robots 0 to `linked` - 1 of a race of `robots`, given to `clients` in the order they
/// connected: first each request that can be met (of two asking for the same robot, the first
/// to connect gets it), then the free robots, lowest first, to the clients that asked for none
/// or could not have theirs. Returns each client's robot; `refusals` gets, per client, why its
/// request could not be met (empty when it was, or when it asked for none).
std::vector<int> assign_robots(const std::vector<Srobot_request>& clients, int robots, int linked,
                               std::vector<std::string>& refusals);
