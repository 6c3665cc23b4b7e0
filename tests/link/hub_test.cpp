// Which client drives which robot, apart from the sockets.
#include "link/hub.h"

#include <gtest/gtest.h>

// Requests that can be met are granted first, whatever the client's place; the others then take
// the lowest free robots in order.
TEST(Hub, RequestsFirstThenTheFreeRobotsInOrder)
{
    const Srobot_request none;
    auto asks = [](long long r) { return Srobot_request{true, r}; };
    const struct {
        std::vector<Srobot_request> clients;
        // Only robots 0 to linked - 1 are given out; the rest exist but drive themselves.
        int robots, linked;
        std::vector<int> given;
        std::vector<std::string> refusals;
    } cases[] = {
        {{none, none, none}, 3, 3, {0, 1, 2}, {"", "", ""}},
        {{asks(2), none, asks(0)}, 3, 3, {2, 1, 0}, {"", "", ""}},
        {{asks(1), asks(1)}, 2, 2, {1, 0}, {"", "robot 1 is taken by another autopilot"}},
        {{asks(5), none}, 2, 2, {0, 1}, {"there is no robot 5 (robots 0 to 1)", ""}},
        {{none, asks(-3)}, 2, 2, {0, 1}, {"", "there is no robot -3 (robots 0 to 1)"}},
        {{asks(2)}, 3, 1, {0}, {"robot 2 is driven by the built-in autopilot (linked: robots 0 to 0)"}},
    };
    // Both lists go by client. A refused client still gets a robot: of two asking for 1, the
    // second drives 0.
    for (const auto& c : cases) {
        std::vector<std::string> refusals;
        EXPECT_EQ(assign_robots(c.clients, c.robots, c.linked, refusals), c.given);
        EXPECT_EQ(refusals, c.refusals);
    }
}
