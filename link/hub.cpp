/*
 * Hands out robots in two passes over the clients, so that filling free places cannot take a robot
 * a later client asked for. owner maps robot to client and robot_of the reverse; both are set
 * together, with -1 for none.
 */
#include "link/hub.h"

std::vector<int> assign_robots(const std::vector<Srobot_request>& clients, int robots, int linked,
                               std::vector<std::string>& refusals)
{
    std::vector<int> robot_of(clients.size(), -1);
    refusals.assign(clients.size(), std::string());
    std::vector<int> owner(static_cast<size_t>(linked > 0 ? linked : 0), -1);
    for (size_t k = 0; k < clients.size(); ++k) {
        if (!clients[k].asks)
            continue;
        const long long want = clients[k].robot;
        std::string& refusal = refusals[k];
        // The range tests come first because owner has entries only for robots below linked.
        if (want < 0 || want >= robots)
            refusal = "there is no robot " + std::to_string(want) + " (robots 0 to " + std::to_string(robots - 1) + ")";
        else if (want >= linked)
            refusal = "robot " + std::to_string(want) + " is driven by the built-in autopilot (linked: robots 0 to " +
                      std::to_string(linked - 1) + ")";
        else if (owner[static_cast<size_t>(want)] >= 0)
            refusal = "robot " + std::to_string(want) + " is taken by another autopilot";
        if (refusal.empty()) {
            owner[static_cast<size_t>(want)] = static_cast<int>(k);
            robot_of[k] = static_cast<int>(want);
        }
    }
    // With two linked robots and requests none, 0, 0, client 1 already has robot 0; client 0 now
    // gets 1 and client 2 stays at -1.
    for (size_t k = 0; k < clients.size(); ++k)
        if (robot_of[k] < 0)
            for (size_t r = 0; r < owner.size(); ++r)
                if (owner[r] < 0) {
                    owner[r] = static_cast<int>(k);
                    robot_of[k] = static_cast<int>(r);
                    break;
                }
    return robot_of;
}
