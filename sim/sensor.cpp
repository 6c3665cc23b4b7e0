#include "sim/sensor.h"

#include "sim/lidar_animator.h"
#include "sim/scan_animator.h"

// Each kind registers here, once: files and messages list sensors kind by kind in this order.
const std::vector<const Ssensor_kind*>& sensor_kinds()
{
    static const std::vector<const Ssensor_kind*> kinds{&lidar_kind, &scanner_kind};
    return kinds;
}

std::vector<Sdescribed_sensor> described_sensors(const Srobot_description& robot)
{
    std::vector<Sdescribed_sensor> out;
    for (const Ssensor_kind* kind : sensor_kinds())
        kind->described(robot, out);
    return out;
}
