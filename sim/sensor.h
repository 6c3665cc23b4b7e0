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
class Crobot;
class Cobstacle_shapes;
class Crobot_shapes;
class Csensor;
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

/// Where a described sensor stands, for the checks every kind shares: names stand once, a
/// sensor stands out of the robot by at most its `reach` (a box's sides, mm).
struct Ssensor_mount {
    std::string name;
    int line;
    double forward, right, up;
    const double* reach;
};

/// A robot file's sensor line as its kind reads it, after the kind's word and the sensor's
/// name (which every kind reads alike). Errors name the file and line; after one, every call
/// returns false.
class Csensor_line {
public:
    virtual ~Csensor_line() = default;
    /// The sensor's name and its line in the file.
    virtual const std::string& name() const = 0;
    virtual int line() const = 0;
    /// The next option word; false at the end of the line or after a problem. Each option
    /// stands once; `at FORWARD RIGHT UP`, which every kind takes, is read here.
    virtual bool next(std::string& word) = 0;
    /// The next word as a number of `option` within [min, max] (above min when `open`).
    virtual bool number(const std::string& option, const char* what, double min, double max, bool open,
                        double& value) = 0;
    /// As `number`, a whole one ("a count of beams is a whole number, not '2.5'").
    virtual bool whole(const std::string& option, const char* what, double min, double max, int& value) = 0;
    /// `sees` and its words (walls, arch, robots).
    virtual bool sees(unsigned& value) = 0;
    /// The i-th word before the next one (1: the last read).
    virtual const std::string& back(int i) const = 0;
    /// The mount `at` gave; a problem without one.
    virtual bool mount(double& forward, double& right, double& up) = 0;
    virtual bool fail(const std::string& why) = 0;
    /// "unknown word 'W' in 'KIND'"
    virtual bool unknown(const std::string& word) = 0;
};

/// What a kind's `build` makes its sensors with: parts of the robot's look, and each
/// sensor's readings and noise stream in the robot's state.
class Csensor_build {
public:
    virtual ~Csensor_build() = default;
    virtual irr::scene::ISceneManager* scene() const = 0;
    virtual irr::scene::ISceneCollisionManager* collision() const = 0;
    /// A part of the robot with its look (a housing), in the robot's frame.
    virtual irr::scene::IMeshSceneNode* add_part(irr::scene::IMesh* mesh, const irr::core::vector3df& rotation,
                                                 const irr::core::vector3df& position) = 0;
    /// The readings and noise stream of this kind's `i`-th sensor.
    virtual irr::f32* readings(std::size_t i) = 0;
    virtual Clidar_noise* noise(std::size_t i) = 0;
    /// Adds a built sensor (owned by its node's animators) after the robot's others, and the
    /// part it stands on, if any, among the parts that touch.
    virtual void add_sensor(Csensor* sensor, irr::scene::IMeshSceneNode* part) = 0;
};

/// What a kind's sensors need to measure, and so what the overlays, the link and the runner
/// do with them: rays (the overlays draw them), the robot's motion (its state, no ray), pictures
/// (no readings: the renderer draws them, the link sends them as attachments).
enum Esensor_needs : unsigned { NEEDS_RAYS = 1, NEEDS_MOTION = 2, NEEDS_PICTURES = 4 };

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
    /// Reads one of its robot file lines into `robot`.
    bool (*read)(Csensor_line& line, Srobot_description& robot);
    /// Its sensors' names and mounts, in `robot`'s order.
    void (*mounts)(const Srobot_description& robot, std::vector<Ssensor_mount>& out);
    /// Makes `robot`'s sensors of this kind on its chassis, in the description's order.
    void (*build)(Crobot& robot, Csensor_build& build);
    /// What its sensors need (`Esensor_needs`). A kind of pictures has no readings; the hello
    /// lists them only when there are some, and an observation carries them as attachments.
    unsigned needs = NEEDS_RAYS;
    /// The decimals of a reading in a trace: a tenth of a millimetre, or what the kind's units need.
    int decimals = 1;
    bool casts_rays() const { return (needs & NEEDS_RAYS) != 0; }
    bool takes_pictures() const { return (needs & NEEDS_PICTURES) != 0; }
};

/// The further columns of a trace, kind by kind (a kind of pictures has none).
std::vector<struct Strace_column_form> trace_column_forms();
/// The kind whose robot file word is `word`, or null.
const Ssensor_kind* sensor_kind(const std::string& word);
/// Every sensor `robot` describes with its mount, kind by kind.
std::vector<Ssensor_mount> sensor_mounts(const Srobot_description& robot);

/// What a sensor's `sees` bits are called in the link's hello: "border", "arch", "robots".
std::vector<std::string> sees_names(unsigned sees);
/// The ray mask of a sensor that sees `sees` (`Esees`): the scene IDs of the track's categories
/// it sees, by their rules (world/track_elements.h).
irr::s32 ray_mask(unsigned sees);
/// Whether rays of `mask` see the obstacles.
bool sees_obstacles(irr::s32 mask);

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
    /// Reading `i`'s full-range ray from the sensor's node as it stands now (a kind that casts
    /// none: no line).
    virtual irr::core::line3df ray(std::size_t) const { return {}; }
    /// Its noise streams, in the order a run seeds them.
    virtual void noise_streams(std::vector<Clidar_noise*>& out) = 0;
    /// The engine's node id bits its rays hit (for the overlay's query; none without rays).
    virtual irr::s32 hits() const { return 0; }
    /// Besides those, the robots of `shapes` it is to see (never robot `index`, its own), and
    /// where its ray queries start (null: the whole scene).
    virtual void see(const Crobot_shapes* shapes, int index, irr::scene::ISceneNode* query_root) = 0;
    /// Obstacles of the robot's own, seen as the track's are (null: none).
    virtual void see_obstacles(const Cobstacle_shapes*) {}
    /// Does the next measurement's work on the walls ahead of it, from its node as it stands
    /// now, while the robot waits for its commands (a batch's client): the world never moves,
    /// so what a ray meets of it follows from the ray alone. The next measurement uses that
    /// work for the very same rays and measures anew otherwise; noise and robots are its own.
    virtual void look_ahead() {}
    /// The next measurement is the robot's at its start (a run's first, or after a reset):
    /// kept, and the same rays answer from it whenever the robot is back there.
    virtual void at_start() {}
};
