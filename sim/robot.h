// One robot: its nodes, animators, autopilot, lap timing and telemetry, and the stages of a
// frame that concern it alone. The window's robot is one (the application object is it);
// a race holds more, each stepped through the same functions.
#pragma once

#include "sim/ackermann.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"
#include "sim/robot_description.h"

#include <irrlicht.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Cautopilot;
class Clidar_animator;
class Crobot_animator;
class Cfront_wheel_animator;
class Crobot_shapes;
class Cscan_animator;
class Csensor;

/// The blended commands of one frame, before smoothing.
struct Sframe_commands {
    irr::f32 steering;
    irr::f32 throttle;
};

/// Where a robot stands at its start: position on the ground and heading about Y.
struct Srobot_start {
    irr::core::vector3df position;
    irr::f32 rotation_y = 0;
};

/// Everything of one robot that changes during a run, in plain values: pose, motion, wheels,
/// readings, noise streams, lap timing, the autopilot switch. A robot holds its own (the
/// animators and its fields are views of it; the chassis node shows the pose, for the engine's
/// queries and the picture); a copy taken between two steps and put back with
/// `Crobot::restore_state` makes the robot go on exactly as it went on from that moment.
struct Srobot_state {
    irr::core::vector3df position, rotation; ///< the chassis' pose, as its node shows it
    Smotion_state motion;
    irr::f32 wheel_steering[2] = {0, 0};
    /// Every sensor's readings in one buffer, sensor after sensor in `Crobot::sensors` order:
    /// sensor i's are `reading_at[i]` to `reading_at[i + 1]`.
    std::vector<irr::f32> readings;
    std::vector<std::size_t> reading_at;
    std::vector<Clidar_noise> noise;             ///< each sensor's stream, in `Crobot::sensors` order
    bool autopilot_enabled = false;
    irr::f32 manual_steering = 0, manual_throttle = 0;
    bool first_gate_pending = true;
    irr::u32 last_gate_time = 0, lap_count = 0;
    irr::f32 best_lap_time = 0;
    irr::core::array<irr::f32> lap_times;
    bool in_gate = false;
    /// Each camera's last picture (rgb8, rows from the top), in the description's order, and
    /// whether it was taken at the last step (an observation then carries it).
    std::vector<std::vector<irr::u8>> pictures;
    std::vector<irr::u8> picture_taken;
    irr::u32 picture_clock = 0; ///< steps measured since the start: camera c takes one when (clock - 1) % every is 0
    irr::u32 measure_clock = 0; ///< steps moved since the start: a scanner of `every` K scans when (clock - 1) % K is 0
    /// Stopped where it stood by a contact (`--contact stop`): it moves no more until a reset.
    bool stopped = false;
    /// Commands in physical units: what their conversion carries from step to step.
    Sackermann_state drive;
};

class Crobot {
public:
    Crobot();
    /// Closes the telemetry file. The nodes belong to their scene.
    virtual ~Crobot();
    Crobot(const Crobot&) = delete;
    Crobot& operator=(const Crobot&) = delete;

    static constexpr int max_parts = 5 + robot_limits::max_sensors;

    /// Chassis, wheels and sensor housings from the engine's primitives as `robot` describes
    /// them, with their animators, placed at `start`; `texture` colours every part. Sensors
    /// query through `collision`.
    void build(irr::scene::ISceneManager* smgr, irr::video::ITexture* texture,
               irr::scene::ISceneCollisionManager* collision, const Srobot_start& start,
               std::shared_ptr<const Srobot_description> robot);
    /// As above, with a description of its own.
    void build(irr::scene::ISceneManager* smgr, irr::video::ITexture* texture,
               irr::scene::ISceneCollisionManager* collision, const Srobot_start& start,
               const Srobot_description& robot = design_robot());
    /// What the robot is built from (before `build`: what it will be built from).
    const Srobot_description& description() const { return *described_; }
    const std::shared_ptr<const Srobot_description>& described() const { return described_; }
    /// The chassis' pose: into the state, and its node shows it (the parts follow at the next
    /// transformation update).
    void set_pose(const irr::core::vector3df& position, const irr::core::vector3df& rotation);
    /// Moves the robot's start to `at` and the robot there, parts included.
    void place(const Srobot_start& at);
    /// The lidars that look at walls see the robots of `shapes` too, never robot `index`;
    /// every lidar's ray query looks under `query_root` (null: the whole scene).
    void see_robots(const Crobot_shapes* shapes, int index, irr::scene::ISceneNode* query_root = nullptr);
    /// Its sensors that see walls see `own` too (null: none), obstacles of its own.
    void see_obstacles(const class Cobstacle_shapes* own);

    /// The lap gate through `arch`'s bounding box; a completed lap prints its line, after
    /// `lap_prefix`.
    void check_lap_gate(irr::u32 now, const irr::scene::ISceneNode* arch);
    void reset_laps(irr::u32 now);
    /// Autopilot on the previous readings, blended with the manual commands, smoothed into
    /// the robot and the front wheels. Returns the blended commands.
    Sframe_commands command(irr::u32 now);
    /// The telemetry line of this frame, when a file is open.
    void write_telemetry(irr::u32 now, irr::f32 steering_command, irr::f32 throttle_command);
    /// The robot's part of the engine's animation pass, in its stages: the motion model moves
    /// the chassis, then the wheels turn and the sensors measure from where the robot stood
    /// before the move.
    void move_and_measure(irr::u32 now);
    /// The sensors' work on the walls for the next `move_and_measure`, done now, from where the
    /// robot stands (see `Csensor::look_ahead`): the same readings, sooner.
    void look_ahead();
    /// Lap gate (at `world`'s arch), commands, the animation pass and telemetry: one step,
    /// the window's and the runner's.
    Sframe_commands step(irr::u32 now, const struct Sworld& world);
    /// The same with the lap gate at `arch` (null: none).
    Sframe_commands step(irr::u32 now, const irr::scene::ISceneNode* arch);

    /// Back at the start, lap timing restarted, autopilot off (the reset key: the smoothed
    /// commands and the wheels stay as they were).
    void reset_to_start(irr::u32 now);
    /// As `reset_to_start`, and every other value of the robot's state back to its value at
    /// the start, `now` taking the start's time: the smoothed commands, the yaw rate, the front
    /// wheels, the readings (nothing measured yet). Only the noise streams go on. The same
    /// commands then drive the same motion as from the start (the link's and a batch's resets).
    void reset_to_rest(irr::u32 now);
    /// Every noise stream as a run alone with `seed` starts it.
    void seed_noise(std::uint64_t seed);
    /// What it can be asked in physical units (`ackermann_limits` of what it was built from).
    const Sackermann_limits& drive_limits() const
    {
        if (!drive_limits_known_)
            drive_limits_ = ackermann_limits(*described_), drive_limits_known_ = true;
        return drive_limits_;
    }
    /// The motion's and the contact's constants of `robot` from now on (a randomised episode's):
    /// the same parts and sensors, differently tuned.
    void take_constants(std::shared_ptr<const Srobot_description> robot);
    /// The chassis (and its parts) at `position`, turned as it is: a contact's push.
    void move_to(const irr::core::vector3df& position);
    /// The robot stops where it stands and moves no more until a reset; its sensors go on.
    void stop_moving();
    bool stopped() const { return state.stopped; }
    /// The robot's state between two steps, and back to it.
    Srobot_state save_state() const;
    void restore_state(const Srobot_state& state);

    /// The robot stops, the autopilot is engaged and told so (start = 1).
    void engage_autopilot(irr::u32 now);
    /// The robot stops, the autopilot is off.
    void disengage_autopilot();

    /// Chassis first, then the wheels and the sensor housings: the parts that can touch.
    int parts(const irr::scene::ISceneNode* out[max_parts]) const;
    /// Every single beam's and scanner's noise, in the order runs seed them: left, right,
    /// front, top, then the others as described.
    std::vector<class Clidar_noise*> noise_streams() const;
    /// The left and right readings the built-in autopilot takes: the beams of those names, or
    /// the first scanner's beams in their directions.
    irr::f32 left_reading() const;
    irr::f32 right_reading() const;

    irr::scene::IMeshSceneNode* robot_node;
    irr::scene::IMeshSceneNode* rear_wheel_node_1;
    irr::scene::IMeshSceneNode* rear_wheel_node_2;
    irr::scene::IMeshSceneNode* front_wheel_node_1;
    irr::scene::IMeshSceneNode* front_wheel_node_2;
    irr::scene::IMeshSceneNode* lidar_left_node;
    irr::scene::IMeshSceneNode* lidar_right_node;
    irr::scene::IMeshSceneNode* lidar_top_node;
    irr::scene::IMeshSceneNode* lidar_front_node;
    Clidar_animator* lidar_left;
    Clidar_animator* lidar_right;
    Clidar_animator* lidar_top;
    Clidar_animator* lidar_front;
    Crobot_animator* robot_animator;
    Cfront_wheel_animator* front_wheel_animator_1;
    Cfront_wheel_animator* front_wheel_animator_2;
    /// Its sensors in the description's order (the four above among the beams).
    std::vector<irr::scene::IMeshSceneNode*> beam_nodes;
    std::vector<Clidar_animator*> beams;
    std::vector<irr::scene::IMeshSceneNode*> scanner_nodes;
    std::vector<Cscan_animator*> scanners;
    /// Its odometry, which no node holds: measured as the step begins, from the pose and the
    /// motion where the other sensors measure from.
    std::vector<std::unique_ptr<class Codometry>> odometers;
    /// Every sensor kind by kind (`sensor_kinds`), each kind's in the description's order:
    /// what the trace, the link, replays and overlays loop over.
    std::vector<Csensor*> sensors;
    /// The parts its sensors stand on (housings), in the order they were built.
    std::vector<irr::scene::IMeshSceneNode*> sensor_nodes;
    int scan_left = -1, scan_right = -1; ///< the first scanner's beams toward 45 degrees left and right
    /// What changes during a run lives here and nowhere else; the fields below name parts of it.
    Srobot_state state;
    bool& autopilot_enabled = state.autopilot_enabled;
    irr::f32& manual_steering = state.manual_steering;
    irr::f32& manual_throttle = state.manual_throttle;
    bool& first_gate_pending = state.first_gate_pending;
    irr::u32& last_gate_time = state.last_gate_time;
    irr::u32& lap_count = state.lap_count;
    irr::f32& best_lap_time = state.best_lap_time;
    irr::core::array<irr::f32>& lap_times = state.lap_times;
    bool& in_gate = state.in_gate;
    Cautopilot* autopilot;
    /// What an autopilot in another process asked from inside `control`, besides its command:
    /// the step applies it between its stages, so that nothing leaves a step half done. A
    /// reset puts the robot back at rest before it moves, as the reset key does; a hold stops
    /// the step there, nothing moved, for the runner to go back to a saved state.
    enum Epilot_request { PILOT_NONE, PILOT_RESET, PILOT_HOLD } pilot_request = PILOT_NONE;
    /// This step was held before anything moved (see `pilot_request`).
    bool step_held() const { return step_held_; }
    irr::io::IWriteFile* telemetry_file;

    Srobot_start start;
    /// Printed before each lap line: empty for the window's robot, "Robot 2: " for others.
    std::string lap_prefix;
    /// Where lap lines go instead of standard output when set (robots stepped on threads
    /// print theirs afterwards, in order).
    std::string* lap_output = nullptr;

    /// What `build` will build (the application's robot, read from its file first).
    void describe(std::shared_ptr<const Srobot_description> robot) { described_ = std::move(robot); }

private:
    /// The autopilot's request after its `control`: true when the step goes on.
    bool take_pilot_request(irr::u32 now, irr::f32 command[2]);
    std::shared_ptr<const Srobot_description> described_; ///< shared by a race's robots, never changed
    /// What it can be asked in physical units, worked out the first time it is asked (a
    /// search: not at every reset of a randomised robot, nor at every step).
    mutable Sackermann_limits drive_limits_;
    mutable bool drive_limits_known_ = false;
    bool step_held_ = false;
};

/// The lap gate's test: `p` within the arch's box (a coordinate that is not a number is outside).
bool inside_lap_gate(const irr::core::aabbox3df& box, const irr::core::vector3df& p);
/// Whether `p` stands in the lap gate `gate`: an arch, or a lap line's box.
bool inside_lap_gate(const irr::scene::ISceneNode& gate, const irr::core::vector3df& p);

/// The console line of a completed lap: "#3 12.5 (11.5)" and a newline.
std::string lap_line(irr::u32 lap_count, irr::f32 lap, irr::f32 best);

/// Writes `value` exactly as printf's "%0.6f" does (no terminating zero) and returns the
/// length; `out` has room for 64 characters. Many times faster than printf.
int format_fixed6(char* out, irr::f32 value);
