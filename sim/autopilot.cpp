/*
 * Turns the lidar's side distances and the speed into steering and throttle by proportional rules,
 * keeping nothing between calls. The side error sets the steering, the steering sets a target
 * speed, and the gap to that speed sets the throttle.
 */
#include "sim/autopilot.h"

using namespace irr;

void Cbasic_autopilot::control(const Sautopilot_input& input, f32 command[2])
{
    const f32 l = input.left, r = input.right, v = input.speed;
    f32 steering, target;
    bool centring = true;
    f32 e = 0;
    if (l == 0)
        e = r - 6000.0f;
    else if (r == 0)
        e = 6000.0f - l;
    else if (l > 0 && r > 0)
        e = r - l;
    else
        centring = false;

    if (!centring) {
        steering = -0.0f;
        target = 6500.0f;
    } else {
        // Left 3000 and right 3200 give e 200, s 0.4 and a target of 5450.
        const f32 s = (0.0f - e) * -0.002f;
        if (s > 1) {
            steering = 1;
            target = static_cast<f32>(6500.0 - 0.95 * 3000.0);
        } else if (s < -1) {
            steering = -1;
            target = static_cast<f32>(6500.0 - 0.95 * 3000.0);
        } else {
            steering = s;
            const double x = static_cast<double>(s < 0 ? -s : s) - 0.05;
            target = x > 0 ? static_cast<f32>(6500.0 - x * 3000.0) : 6500.0f;
        }
    }
    const f32 t = (target - v) * 0.005f;
    command[0] = steering;
    command[1] = t > 1 ? 1.0f : (t > -1.0f ? t : -1.0f);
}
