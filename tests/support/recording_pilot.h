// An autopilot that records what it is asked and answers a fixed command.
#pragma once

#include "sim/autopilot.h"

#include <vector>

namespace test_support {

class Recording_pilot : public Cautopilot {
public:
    void control(const Sautopilot_input& in, irr::f32 command[2]) override
    {
        calls.push_back(in);
        command[0] = steering;
        command[1] = throttle;
    }
    std::vector<Sautopilot_input> calls;
    irr::f32 steering = 0, throttle = 0;
};

} // namespace test_support
