// The car's own odometry: a sensor that casts no ray. It reads the robot's pose and velocities
// as the robotics middleware most such cars run gives them (REP 103): in the map frame, whose
// x is the world's x, y the world's z and z the world's up (metres), x forward and y to the
// left of the car, yaw counter-clockwise seen from above, from the map's x (radians).
#pragma once

#include "sim/robot_description.h"
#include "sim/sensor.h"

/// What it reads, in order.
namespace odometry {
constexpr int readings = 8;
extern const char* const fields[readings]; ///< "x_m", "y_m", "yaw_rad", "vx_m_s", ...
} // namespace odometry

extern const Ssensor_kind odometry_kind;

class Crobot;

class Codometry : public Csensor {
public:
    Codometry(const Sodometry_description& d, irr::f32* readings, Clidar_noise* noise);
    const Ssensor_kind& kind() const override { return odometry_kind; }
    const std::string& name() const override { return description_.name; }
    std::size_t size() const override { return odometry::readings; }
    irr::f32* readings() override { return readings_; }
    void noise_streams(std::vector<Clidar_noise*>& out) override { out.push_back(noise_); }
    void see(const Crobot_shapes*, int, irr::scene::ISceneNode*) override {}
    /// Reads `robot` as it stands now (its pose, its motion's last step), with its noise.
    void measure(const Crobot& robot);

private:
    Sodometry_description description_;
    irr::f32* readings_;
    Clidar_noise* noise_;
};
