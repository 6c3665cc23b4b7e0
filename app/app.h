// The application object: owns the engine device and holds the state every part of the
// simulator reads and writes each frame.
#pragma once

#include "base/placement.h"
#include "base/process.h"
#include "sim/robot.h"

#include "sim/episodes.h"
#include "world/obstacles.h"
#include "world/track_elements.h"
#include <irrlicht.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

class Csettings;
class Cautopilot;
class Clidar_animator;
class Crobot_animator;
class Cfront_wheel_animator;
class Con_board_camera_animator;
class Cpicture_renderer;
struct Sview;

class Crace;
class Creplay;

/// The window over the simulation: the engine, the scene, the HUD and the keys. It owns the
/// window's robot (robot 0 of a race), which it steps as every robot is stepped.
class Capp : public irr::IEventReceiver {
public:
    /// Robot 0. Declared first so that it outlives every other member, the engine's included.
    Crobot robot;

    Capp();
    /// Closes the device and the telemetry file.
    ~Capp() override;

    /// Keys and the configured joystick; engine log lines go to standard error. Returns false
    /// for every other event so the engine's own handling sees it too.
    bool OnEvent(const irr::SEvent& event) override;

    /// Opens the window, mounts "sim.pk3", reads the settings, builds the world. False at the
    /// first failure (already reported on standard output). The null driver serves tests.
    /// The software driver (`EDT_BURNINGSVIDEO`) draws into memory without any display, for
    /// pictures and videos without a window.
    bool init(irr::video::E_DRIVER_TYPE driver_type = irr::video::EDT_OPENGL);
    /// Creates the telemetry file at `telemetry_path` (init does, unless `defer_telemetry`);
    /// false, with its console line, when it cannot.
    bool open_telemetry();
    void set_autopilot(Cautopilot* pilot);
    /// Frames until the window closes or a stop is requested.
    void run();
    /// One frame; false once the device has stopped.
    bool step_frame();
    /// The frame's commands: lap gate, joystick, autopilot on the previous readings, blend and
    /// smoothing into the robot and the front wheels. Returns the blended commands.
    Sframe_commands command_robot(irr::u32 now);
    /// Robot 0's frame without drawing (tests, benchmarks): the joystick, then the step every
    /// robot takes (`Crobot::step`: lap gate, commands, motion and sensors, telemetry line).
    Sframe_commands step_simulation(irr::u32 now);

    /// F2: robot back at the start, lap timing restarted, autopilot off.
    void reset_robot(irr::u32 now);
    /// F3 (`engage_autopilot`): the robot stops, the autopilot is engaged and told so
    /// (start = 1); F4 (`disengage_autopilot`): the robot stops, the autopilot is off.

    /// Through the arch's gate.
    void check_lap_gate(irr::u32 now);
    void read_joystick();
    void build_track();
    void build_robot();
    /// The robot to drive: `robot_path`, else the archive's description, else the design's.
    /// False (and one console line) for a description that does not parse.
    bool load_robot();
    void create_cameras();
    /// For a track of its own: the free camera looks down on the whole circuit.
    void frame_whole_track();
    void create_hud();
    void update_hud();
    /// In a race: the standings panel.
    void draw_standings();
    void draw_command_gauges(irr::f32 steering, irr::f32 throttle);
    void draw_acceleration_gauge(irr::f32 longitudinal, irr::f32 lateral);
    /// A described robot's sensors: each of one reading as the design's beams are drawn, each
    /// of many as a fan of its last readings.
    void draw_described_sensors();
    void draw_fans(const Crobot& robot);
    /// A beam of `range` mm from `node`: the triangle it meets within that range and the distance.
    void draw_lidar_view(irr::scene::ISceneNode* node, irr::s32 id_bit_mask, irr::s32 text_offset,
                         const irr::core::stringw& label, irr::f32 range = 6000);
    void draw_lidar_view(const irr::core::line3df& beam, irr::s32 id_bit_mask, irr::s32 text_offset,
                         const irr::core::stringw& label);
    /// The track's race line on the floor, where the archive has one.
    void draw_race_line();
    /// In a replay: each beam as long as the run recorded it, each scan as its fan.
    void draw_recorded_sensors();
    /// In a replay: its line (time, length, speed) and, for several robots, their standings.
    void draw_replay();

    irr::IrrlichtDevice* device;
    irr::video::IVideoDriver* driver;
    irr::scene::ISceneManager* smgr;
    irr::io::IFileSystem* filesystem;
    irr::gui::IGUIEnvironment* guienv;
    irr::scene::ISceneCollisionManager* collision_manager;
    Csettings* settings;
    irr::gui::IGUIFont* font_small;
    irr::gui::IGUIFont* font_large;
    bool running;
    bool lidar_overlay_visible;
    /// F6: the camera whose picture shows in the bottom right corner (of the robot the on-board
    /// camera rides on); -1: none.
    int corner_camera = -1;
    irr::video::SMaterial ground_material;
    /// The track's elements as `build_track` made them from the archive's entries, in their
    /// order, the floor last; the named nodes below are views of them in the design's roles.
    struct Strack_element {
        const Strack_entry* entry; ///< null: the floor, or an obstacle
        Ecategory category;
        irr::scene::IMeshSceneNode* node;
    };
    std::vector<Strack_element> track_elements;
    /// Obstacles for this run besides the archive's own (`--obstacles`); set before `init`.
    std::vector<Sobstacle> obstacles;
    /// Every obstacle on the track: the archive's, then this run's; together one element after
    /// the archive's entries.
    std::vector<Sobstacle> placed_obstacles;
    /// Whether every obstacle of this run stands within the circuit's walls and off robot 0's
    /// start; false with the first one's line said (`program: FILE, line N: reason`).
    bool obstacles_placed(const std::string& file, const char* program) const;
    /// An opponent's body: a box of its size and colour on the floor, drawn; the race moves it.
    irr::scene::IMeshSceneNode* add_opponent_node(const Sopponent& opponent);
    /// The archive's race line as the overlay draws it (none: the archive has none).
    std::vector<irr::core::vector3df> race_line_points;
    /// The nodes of the elements robots touch, in the track's order (the wall contact's).
    std::vector<const irr::scene::IMeshSceneNode*> touched_elements() const;
    irr::scene::IMeshSceneNode* border_node;
    irr::scene::IMeshSceneNode* arch_node;
    /// What the lap timer asks: a lap line's box (a real circuit's, under an arch or not), else
    /// the arch; null: no lap is timed.
    irr::scene::IMeshSceneNode* lap_gate_node = nullptr;
    irr::scene::IMeshSceneNode* black_line_node;
    irr::scene::IMeshSceneNode* white_line_node;
    irr::scene::IMeshSceneNode* green_line_node;
    irr::scene::IMeshSceneNode* red_line_node;
    irr::scene::IMeshSceneNode* ground_node;
    irr::scene::ICameraSceneNode* maya_camera;
    irr::scene::ICameraSceneNode* onboard_camera;
    Con_board_camera_animator* onboard_camera_animator;
    irr::core::array<irr::SJoystickInfo> joystick_infos;
    irr::SEvent::SJoystickEvent joystick_state;
    irr::gui::IGUIStaticText* hud_speed_unit;
    irr::gui::IGUIStaticText* hud_speed;
    irr::gui::IGUIStaticText* hud_lap1_label;
    irr::gui::IGUIStaticText* hud_lap1_time;
    irr::gui::IGUIStaticText* hud_lap2_label;
    irr::gui::IGUIStaticText* hud_lap2_time;
    irr::gui::IGUIStaticText* hud_lap3_label;
    irr::gui::IGUIStaticText* hud_lap3_time;
    irr::gui::IGUIStaticText* hud_best_label;
    irr::gui::IGUIStaticText* hud_best_time;

    /// Called at the end of every frame of `step_frame`, after its telemetry line; none by default.
    std::function<void(irr::u32 now, const Sframe_commands& commands)> frame_observer;

    /// The lidar overlay's text line, kept so that its storage serves every frame.
    irr::core::stringw lidar_text;

    /// What the HUD texts show now, so a frame sets only the texts that change.
    struct Shud_shown {
        bool valid = false;
        irr::s32 kmh = 0;
        irr::u32 laps = 0;
        irr::f32 last_lap = 0, best_lap = 0;
        int robot = 0; ///< whose laps (in a race, the robot ridden on)
    } hud_shown;

    /// Where the archive's track puts the robot's start, the arch and the lines (the design's
    /// places unless the archive says otherwise).
    Cplacement placement;

    /// Linear fog, mm from the eye: the design's hall; a track of its own moves it beyond its walls.
    irr::f32 fog_start = 8000, fog_end = 16000;

    /// 0: frames run on the engine's clock (real time). Otherwise each frame of `run` moves the
    /// clock on by exactly this many milliseconds, so a slow machine drives the same run, slower.
    irr::u32 frame_step_ms = 0;

    /// The race `robot` is robot 0 of; none (the design's single robot) by default.
    Crace* race = nullptr;
    /// The robot the on-board camera rides on (F11 again moves it on, in a race).
    int onboard_robot = 0;
    /// Recorded runs played instead of a live session; none by default.
    Creplay* replay = nullptr;

    /// Where `init` finds the archive and writes the telemetry; set before `init`.
    std::string archive_path = "sim.pk3";
    std::string telemetry_path = "telemetry_file.csv"; ///< empty: none (a replay)
    /// The runner creates the telemetry file itself, once it knows the run will start, so that
    /// a refused start leaves an existing file as it was.
    bool defer_telemetry = false;
    /// A robot description to drive; empty: the archive's "robot.robot", else the design's robot.
    std::string robot_path;
    /// An autopilot in another process may drive (F3 then needs nothing of the robot).
    bool autopilot_linked = false;
    /// `init` with the software driver opens no window: the screen is this size, in memory
    /// (the largest picture it can take).
    irr::core::dimension2du offscreen_size{16, 16};
    /// What a video shows of `robot`: "onboard" (the window's on-board view), "follow" (from
    /// behind it) or "above" (the whole circuit), for a picture of `width` × `height`.
    Sview video_view(const Crobot& robot, const std::string& kind, int width, int height) const;
    /// F6: the next camera of the ridden robot in the corner, after the last none again.
    void next_corner_camera();
    /// The corner camera's picture, drawn before the scene; null when none shows.
    irr::video::ITexture* draw_corner_picture();
    /// Puts it in the bottom right corner, with the camera's name under it.
    void show_corner_picture(irr::video::ITexture* picture);
    /// Where the engine's log lines go instead of standard error, when set.
    std::function<void(const std::string&)> engine_log;
    /// Draws the robots' camera pictures and videos; made by `init`.
    std::unique_ptr<Cpicture_renderer> pictures;
    /// Drawn in memory by the software driver, without a window.
    bool offscreen() const { return offscreen_; }
    /// Another software device of `size`, for pictures drawn on another thread (null in a
    /// window). The caller drops it, before this application ends.
    irr::IrrlichtDevice* twin_device(irr::core::dimension2du size);
    /// The sky's colour, as every view clears to it.
    static const irr::video::SColor sky;

private:
    std::FILE* console_device_output = nullptr; ///< where the console device writes: nowhere
    std::vector<std::FILE*> twin_outputs_;       ///< and the twin devices'
    bool offscreen_ = false;
};

/// The whole of the archive's entry `name`, at most 16 MB; false when it is absent, larger or
/// cannot be read.
bool read_archive_entry(irr::io::IFileSystem* files, const char* name, std::string& text);
/// A file of obstacles for one run (`--obstacles`), read whole; false with its one line on
/// standard error (`program: FILE, line N: reason`).
bool read_obstacles_file(const std::string& path, const char* program, std::vector<Sobstacle>& out,
                         std::vector<Sopponent>* opponents = nullptr);

/// A file of what varies from episode to episode (`--randomise`), read whole; false with its
/// one line on standard error.
bool read_randomisation_file(const std::string& path, const char* program, Srandomisation& out);

/// Every obstacle in one node of the obstacle category: each a box or an upright cylinder in its
/// colour standing on the floor, with one triangle selector for them all.
irr::scene::IMeshSceneNode* add_obstacles(irr::scene::ISceneManager* smgr, const std::vector<Sobstacle>& obstacles);

/// Frames since the last caption refresh.
extern int fps_frame_counter;
