// A robot's sensor, whatever its kind: a name, a run of readings (mm; 0 for nothing within
// range), the noise streams behind them and the rays they measure along. The trace, the link,
// replays, saved states and the overlays loop over a robot's sensors; what differs between
// kinds in files and messages is told by the kind.
#pragma once

#include <irrlicht.h>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <vector>

class Clidar_noise;
struct Srobot_description;

/// A sensor's run of readings within its robot's one buffer of readings.
struct Sreadings {
    irr::f32* first = nullptr;
    std::size_t count = 0;
    irr::f32& operator[](std::size_t i) const { return first[i]; }
    std::size_t size() const { return count; }
    irr::f32* data() const { return first; }
    irr::f32* begin() const { return first; }
    irr::f32* end() const { return first + count; }
};

/// A sensor as a robot's description gives it, before the robot is built.
struct Sdescribed_sensor {
    const struct Ssensor_kind* kind;
    std::string name;
    std::size_t size;    ///< readings
    double noise;        ///< standard deviation of its noise, mm
    bool common = false; ///< one of the design's four beams: traces give them columns of their own
};

/// What files and messages call a kind of sensor, and how they write its readings.
struct Ssensor_kind {
    const char* word;         ///< in a robot file: "lidar"
    const char* hello_list;   ///< the link's hello lists them under this: "lidars"
    const char* group;        ///< an observation carries their readings under this: "beams"
    const char* column_prefix; ///< a trace column is prefix + name + suffix
    const char* column_suffix;
    bool single;              ///< one reading (a number), else many (an array, space-separated in a trace)
    /// Adds the sensors of this kind that `robot` describes, in its order.
    void (*described)(const Srobot_description& robot, std::vector<Sdescribed_sensor>& out);
    /// Adds each of them to the link's hello list, as an object of its mount and its figures.
    void (*hello_entries)(const Srobot_description& robot, nlohmann::json& list);
    /// Pictures, not ranges: no readings; the hello lists them only when there are some, and
    /// an observation carries them as attachments.
    bool pictures = false;
};

/// What a sensor's `sees` bits are called in the link's hello: "border", "arch", "robots".
std::vector<std::string> sees_names(unsigned sees);

/// Every kind, in the order the files and messages list them.
const std::vector<const Ssensor_kind*>& sensor_kinds();
/// Every sensor `robot` describes, kind by kind: the order of `Crobot::sensors`.
std::vector<Sdescribed_sensor> described_sensors(const Srobot_description& robot);

class Csensor {
public:
    virtual ~Csensor() = default;
    virtual const Ssensor_kind& kind() const = 0;
    virtual const std::string& name() const = 0;
    /// The readings of the last measurement, `size()` of them.
    virtual std::size_t size() const = 0;
    virtual irr::f32* readings() = 0;
    const irr::f32* readings() const { return const_cast<Csensor*>(this)->readings(); }
    /// Reading `i`'s full-range ray from the sensor's node as it stands now.
    virtual irr::core::line3df ray(std::size_t i) const = 0;
    /// Its noise streams, in the order a run seeds them.
    virtual void noise_streams(std::vector<Clidar_noise*>& out) = 0;
};
