/*
 * Gives a robot an odometry sensor that reports its true pose and motion in metres and radians,
 * with optional Gaussian noise. A robot file's line becomes a description, build_odometers makes a
 * sensor from it, and measure() then turns the robot's state into the eight readings. The field
 * names, the values and the choice of noise all follow one order and must be changed together.
 */
#include "sim/odometry.h"

#include "sim/lidar_animator.h"
#include "sim/robot.h"
#include "sim/robot_animator.h"

#include <nlohmann/json.hpp>

#include <cmath>

using namespace irr;

const char* const odometry::fields[odometry::readings] = {"x_m",            "y_m",    "yaw_rad", "vx_m_s",
                                                          "vy_m_s",         "yaw_rate_rad_s", "ax_m_s2",
                                                          "ay_m_s2"};

namespace {

// What a robot file's noise words are, in order.
const char* const noise_names[5] = {"position", "yaw", "velocity", "yaw rate", "acceleration"};
// No housing and no mount: it stands at the chassis' centre.
constexpr double odometry_reach[3] = {1, 1, 1};

void described_odometers(const Srobot_description& robot, std::vector<Sdescribed_sensor>& out)
{
    for (const Sodometry_description& d : robot.odometers)
        out.push_back({&odometry_kind, d.name, odometry::readings, 1.0});
}

void hello_odometers(const Srobot_description& robot, nlohmann::json& list)
{
    for (const Sodometry_description& d : robot.odometers) {
        nlohmann::json noise;
        const char* const keys[5] = {"position_m", "yaw_rad", "velocity_m_s", "yaw_rate_rad_s", "acceleration_m_s2"};
        // The same order as the five numbers after `noise` in the robot file, since both index
        // d.noise.
        for (int k = 0; k < 5; ++k)
            noise[keys[k]] = d.noise[k];
        list.push_back({{"name", d.name}, {"frame", "map"}, {"fields", odometry::fields}, {"noise", noise}});
    }
}

// The description joins the robot only once the whole line is read, so a refused line leaves the
// robot without an odometer. A deviation of 0 is allowed and leaves those fields exact.
bool read_odometry(Csensor_line& line, Srobot_description& robot)
{
    if (!robot.odometers.empty())
        return line.fail("a second odometry: a robot has one");
    Sodometry_description d;
    d.name = line.name();
    d.line = line.line();
    std::string word;
    while (line.next(word)) {
        if (word != "noise")
            return line.unknown(word);
        for (int k = 0; k < 5; ++k)
            if (!line.number(word, (std::string("a standard deviation of the ") + noise_names[k]).c_str(), 0, 100,
                             false, d.noise[k]))
                return false;
    }
    robot.odometers.push_back(d);
    return true;
}

void odometry_mounts(const Srobot_description& robot, std::vector<Ssensor_mount>& out)
{
    for (const Sodometry_description& d : robot.odometers)
        out.push_back({d.name, d.line, 0, 0, 0, odometry_reach});
}

void build_odometers(Crobot& r, Csensor_build& build)
{
    r.odometers.clear();
    // The index ties each description to its own readings and noise stream, so the order must
    // match described_odometers.
    for (size_t i = 0; i < r.description().odometers.size(); ++i) {
        Codometry* o = new Codometry(r.description().odometers[i], build.readings(i), build.noise(i));
        r.odometers.emplace_back(o);
        build.add_sensor(o, nullptr);
    }
}

} // namespace

const Ssensor_kind odometry_kind = {"odometry",       "odometry",      "odometry",  "odom_",          "", false,
                                    described_odometers, hello_odometers, read_odometry, odometry_mounts,
                                    build_odometers,  NEEDS_MOTION,  6};

// `readings` must have room for all eight values, as measure() writes there unchecked; `noise` may
// be null, for exact readings.
Codometry::Codometry(const Sodometry_description& d, f32* readings, Clidar_noise* noise)
    : description_(d), readings_(readings), noise_(noise)
{
}

// The result has x and y on the floor and yaw counter-clockwise, within half a turn either way. A
// rotation of 270 degrees becomes 450, then 90: the robot travels along +z, which is +y here.
void Codometry::measure(const Crobot& robot)
{
    const core::vector3df& p = robot.state.position;
    const Smotion_state& m = robot.state.motion;
    // The heading h travels along (-cos h, -sin h) in x and z: yaw is h turned half round. A
    // turn to the right (the motion's positive yaw rate) is clockwise seen from above.
    const double yaw = std::remainder(static_cast<double>(robot.state.rotation.Y) * core::DEGTORAD64 + core::PI64,
                                      2 * core::PI64);
    const double v = m.speed / 1000.0, slip = m.slip; // the velocity's angle to the right of the heading
    // Sideways is positive to the left, so slip to the right is negative: 2000 mm/s at a slip of
    // 0.1 gives vx 1.99 and vy -0.20. The yaw rate changes sign for the same reason.
    const double vx = v * std::cos(slip), vy = -v * std::sin(slip), w = -static_cast<double>(m.yaw_rate);
    // The last value is the acceleration towards the inside of the turn: 2 m/s while turning left
    // at 0.5 rad/s gives 1 m/s². It uses the exact speed and yaw rate, before noise.
    double r[odometry::readings] = {p.X / 1000.0, p.Z / 1000.0, yaw, vx, vy, w, m.acceleration / 1000.0, vx * w};
    const double* n = description_.noise;
    // With all deviations at 0 nothing is drawn and the stream stays where it was.
    if (noise_ && (n[0] > 0 || n[1] > 0 || n[2] > 0 || n[3] > 0 || n[4] > 0)) {
        // Which of the five deviations each field takes: x and y share the first, vx and vy the
        // third, ax and ay the last.
        const int which[odometry::readings] = {0, 0, 1, 2, 2, 3, 4, 4};
        double draws[odometry::readings];
        // Eight draws each time, even for fields with deviation 0, so changing one deviation
        // leaves the other fields' noise as it was while any is above 0. The deviations are in the
        // fields' units only if the stream has mean 0 and deviation 1.
        noise_->next_normals(draws, odometry::readings);
        for (int k = 0; k < odometry::readings; ++k)
            r[k] += draws[k] * n[which[k]];
        // Noise can push the yaw past half a turn: 3.13 + 0.05 = 3.18 wraps to about -3.10.
        r[2] = std::remainder(r[2], 2 * core::PI64);
    }
    for (int k = 0; k < odometry::readings; ++k)
        readings_[k] = static_cast<f32>(r[k]);
}
