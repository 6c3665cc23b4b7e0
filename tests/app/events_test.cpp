// Function keys and the joystick, delivered through the engine's own event posting.
#include "app/race.h"
#include "sim/autopilot.h"
#include "sim/on_board_camera_animator.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"
#include "support/console_capture.h"
#include "support/archive.h"
#include "support/null_app.h"
#include "support/recording_pilot.h"

#include <gtest/gtest.h>

using namespace irr;
using test_support::Null_app;

namespace {

using test_support::Recording_pilot;

// Builds the event alone; a test chooses whether to post it or to hand it to OnEvent itself. With
// down false it is the release of the key.
SEvent key_event(EKEY_CODE key, bool down)
{
    SEvent e = {};
    e.EventType = EET_KEY_INPUT_EVENT;
    e.KeyInput.Key = key;
    e.KeyInput.PressedDown = down;
    return e;
}

// Sets just the first two axes. A test that needs the others moved fills them in itself, as
// ConfiguredAxesOutsideTheSixReadCentred does.
SEvent joystick_event(u8 joystick, s16 axis0, s16 axis1)
{
    SEvent e = {};
    e.EventType = EET_JOYSTICK_INPUT_EVENT;
    e.JoystickEvent.Joystick = joystick;
    e.JoystickEvent.Axis[0] = axis0;
    e.JoystickEvent.Axis[1] = axis1;
    return e;
}

// Two presses of F3 give the recorder calls 0 and 1, both made by the key; the frame then makes
// call 2. The indices below rest on that order.
TEST(Keys, F3EngagesTheAutopilotWithAStartCall)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    Recording_pilot pilot;
    app.set_autopilot(&pilot);
    // Speed and acceleration start away from zero so that the key's clearing of them shows.
    app.robot.robot_animator->speed = 3000;
    app.robot.robot_animator->acceleration = 100;
    // The clock is set before the press because F3 takes its time from it: 4321 must come back
    // both as the animator's last_time and as the time of the start call.
    sim.set_time(4321);
    sim.press(KEY_F3);
    EXPECT_TRUE(app.robot.autopilot_enabled);
    EXPECT_EQ(app.robot.robot_animator->speed, 0);
    EXPECT_EQ(app.robot.robot_animator->acceleration, 0);
    EXPECT_EQ(app.robot.robot_animator->last_time, 4321u);
    // An assertion, not an expectation: the lines below index calls[0], which must exist.
    ASSERT_EQ(pilot.calls.size(), 1u);
    EXPECT_EQ(pilot.calls[0].start, 1u);
    EXPECT_EQ(pilot.calls[0].time, 4321u);
    EXPECT_EQ(pilot.calls[0].left, 0);
    EXPECT_EQ(pilot.calls[0].speed, 0);
    // Each press calls the start again.
    sim.press(KEY_F3);
    EXPECT_EQ(pilot.calls.size(), 2u);
    // The frame asks the autopilot with the previous frame's readings, each in its own field:
    // values no sensor gives, all different, so a swap or a fresh reading shows.
    app.robot.lidar_left->distance = 1111.5f;
    app.robot.lidar_right->distance = 2222.5f;
    app.robot.lidar_front->distance = 3333.5f;
    app.robot.lidar_top->distance = 4444.5f;
    app.robot.robot_animator->speed = 555.5f;
    app.robot.manual_steering = 0.25f;
    app.robot.manual_throttle = -0.75f;
    // The frame moves the clock from 4321 to 4331, the time the autopilot must be given, and start
    // is 0 because this is a driving call.
    sim.frame(10);
    ASSERT_EQ(pilot.calls.size(), 3u);
    const Sautopilot_input& in = pilot.calls[2];
    EXPECT_EQ(in.start, 0u);
    EXPECT_EQ(in.time, 4331u);
    EXPECT_EQ(in.left, 1111.5f);
    EXPECT_EQ(in.right, 2222.5f);
    EXPECT_EQ(in.front, 3333.5f);
    EXPECT_EQ(in.top, 4444.5f);
    EXPECT_EQ(in.speed, 555.5f);
    EXPECT_EQ(in.manual_steering, 0.25f);
    EXPECT_EQ(in.manual_throttle, -0.75f);
    // The same frame then took new readings and moved the robot on.
    EXPECT_NE(app.robot.lidar_left->distance, 1111.5f);
    EXPECT_NE(app.robot.lidar_top->distance, 4444.5f);
    EXPECT_NE(app.robot.robot_animator->speed, 555.5f);
}

TEST(Keys, F4StopsAndDisengagesWhereTheRobotStands)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    sim.press(KEY_F3);
    // A place away from the start, so that F4 putting the robot back, as F2 does, would show in
    // the position below.
    app.robot.set_pose(core::vector3df(5000, 25, -5000), app.robot.state.rotation);
    app.robot.robot_animator->speed = 5000;
    // F3 sets last_time to the clock. F4 must leave it alone, and 77 is a value the clock would
    // not give here.
    app.robot.robot_animator->last_time = 77;
    sim.press(KEY_F4);
    EXPECT_FALSE(app.robot.autopilot_enabled);
    EXPECT_EQ(app.robot.robot_animator->speed, 0);
    EXPECT_EQ(app.robot.robot_animator->last_time, 77u);
    EXPECT_EQ(app.robot.robot_node->getPosition(), core::vector3df(5000, 25, -5000));
}

// F2 undoes what F3 and driving did to the pose, speed and laps, but keeps the smoothed throttle
// and last_time. Each value is first set to something the reset would not produce.
TEST(Keys, F2PutsTheRobotBackAndRestartsLaps)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    sim.press(KEY_F3);
    app.robot.set_pose(core::vector3df(3000, 25, -4000), core::vector3df(0, 33, 180));
    app.robot.robot_animator->speed = 6000;
    app.robot.robot_animator->throttle = 0.7f;
    app.robot.robot_animator->last_time = 55;
    // The lap state as it stands after one finished lap: one time in the list, a count of 1 and
    // the first gate pass already made.
    app.robot.lap_times.push_back(5.5f);
    app.robot.lap_count = 1;
    app.robot.best_lap_time = 5.5f;
    app.robot.first_gate_pending = false;
    sim.set_time(9000);
    sim.press(KEY_F2);
    EXPECT_FALSE(app.robot.autopilot_enabled);
    EXPECT_EQ(app.robot.robot_node->getPosition(), core::vector3df(8600, 25, -5000));
    EXPECT_EQ(app.robot.robot_node->getRotation(), core::vector3df(0, 0, 180));
    EXPECT_EQ(app.robot.robot_animator->speed, 0);
    EXPECT_EQ(app.robot.robot_animator->throttle, 0.7f); // left as it was
    EXPECT_EQ(app.robot.robot_animator->last_time, 55u);
    EXPECT_TRUE(app.robot.first_gate_pending);
    // The gate time becomes the moment of the reset, so the one-second guard on the gate counts
    // from 9000.
    EXPECT_EQ(app.robot.last_gate_time, 9000u);
    EXPECT_EQ(app.robot.lap_count, 0u);
    EXPECT_EQ(app.robot.lap_times.size(), 0u);
}

TEST(Keys, F5TogglesOnPressesOnlyAndRepeatsAct)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    EXPECT_FALSE(app.lidar_overlay_visible);
    // The overlay starts hidden and the release comes first, so a toggle on release would show at
    // once.
    sim.post(key_event(KEY_F5, false));
    EXPECT_FALSE(app.lidar_overlay_visible);
    sim.press(KEY_F5);
    EXPECT_TRUE(app.lidar_overlay_visible);
    sim.press(KEY_F5);
    EXPECT_FALSE(app.lidar_overlay_visible);
    // A held key repeats its press events; each acts.
    sim.post(key_event(KEY_F5, true));
    sim.post(key_event(KEY_F5, true));
    sim.post(key_event(KEY_F5, true));
    EXPECT_TRUE(app.lidar_overlay_visible);
}

TEST(Keys, F10AndF11ChooseTheCamera)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // Each pair is a key and the camera that must be active after it. The doubled presses show
    // that a key selects its camera and does not switch between the two.
    const std::pair<EKEY_CODE, scene::ICameraSceneNode*> presses[] = {
        {KEY_F11, app.onboard_camera}, {KEY_F11, app.onboard_camera}, {KEY_F10, app.maya_camera},
        {KEY_F10, app.maya_camera},    {KEY_F11, app.onboard_camera}, {KEY_F10, app.maya_camera}};
    for (const auto& p : presses) {
        sim.press(p.first);
        EXPECT_EQ(app.smgr->getActiveCamera(), p.second);
    }
}

// The on-board camera rides where the README says: the design's 100 mm ahead and above the
// robot's centre, a robot of its own near its front and just above its top, looking 1 m ahead
// at the centre's height with the engine's 72 degrees from top to bottom.
TEST(Keys, F11RidesWhereTheDocumentSays)
{
    // The empty name stands for the design's robot, which is loaded without a robot file; "small"
    // is read from the source tree's robots directory.
    for (const char* robot : {"", "small"}) {
        SCOPED_TRACE(*robot ? robot : "design");
        const std::string file = *robot ? std::string(ZURIDO_SOURCE_DIR "/robots/") + robot + ".robot" : "";
        Null_app sim(test_support::built_archive(), nullptr, file);
        ASSERT_TRUE(sim.started());
        Capp& app = sim.app();
        sim.press(KEY_F11);
        test_support::Console_capture console;
        // The camera is compared after a frame, once its animator has had a chance to place it for
        // the robot's present pose.
        sim.frame(10);
        console.take();
        const Srobot_description& d = app.robot.description();
        const f32 ahead = *robot ? static_cast<f32>(d.length / 2 - 15) : 100.0f;
        const f32 above = *robot ? static_cast<f32>(d.height / 2 + 82) : 100.0f;
        // The robot stands rolled by 180 degrees about z, so its own -y points up in the world.
        // The eye's height is therefore negated, while the target stays at the centre's height.
        core::vector3df eye(ahead, -above, 0), target(1000, 0, 0); // the robot's frame: -y is up
        // transformVect changes the vector in place: from here on eye and target are world
        // positions, comparable with the camera's.
        app.robot.robot_node->getAbsoluteTransformation().transformVect(eye);
        app.robot.robot_node->getAbsoluteTransformation().transformVect(target);
        EXPECT_LT(app.onboard_camera->getPosition().getDistanceFrom(eye), 0.01f);
        EXPECT_LT(app.onboard_camera->getTarget().getDistanceFrom(target), 0.01f);
        // Measured in world coordinates, without the robot's transformation, so a wrong sign for
        // up cannot cancel out on both sides.
        EXPECT_NEAR(app.onboard_camera->getPosition().Y - app.robot.robot_node->getAbsolutePosition().Y, above, 0.01f);
        EXPECT_FLOAT_EQ(app.onboard_camera->getFOV() * core::RADTODEG, 72.0f);
    }
}

// In a race F11 pressed again rides on the next robot, round to robot 0; F3 starts every
// autopilot, F4 stops only robot 0's. Without a race F11 always rides on robot 0.
TEST(Keys, InARaceF11MovesOnAndF3StartsEveryAutopilot)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    sim.press(KEY_F11);
    sim.press(KEY_F11);
    EXPECT_EQ(app.onboard_camera_animator->followed_node, app.robot.robot_node);
    // Declared after sim, so the race is destroyed before the engine that its robots' nodes belong
    // to.
    Crace race;
    std::string error;
    test_support::Console_capture console;
    ASSERT_TRUE(build_race(race, app, 3, error)) << error;
    console.take();
    app.race = &race;
    // The camera already rides on robot 0, so the first press goes to robot 1; after robot 2, the
    // last of three, it comes round to 0.
    const int rides[] = {1, 2, 0, 1};
    for (int r : rides) {
        sim.press(KEY_F11);
        EXPECT_EQ(app.onboard_camera_animator->followed_node, race.robot(r).robot_node) << r;
    }
    sim.press(KEY_F10);
    sim.press(KEY_F11); // from the free camera: back on board, on the same robot
    EXPECT_EQ(app.onboard_camera_animator->followed_node, race.robot(1).robot_node);

    sim.press(KEY_F3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(race.robot(i).autopilot_enabled) << i;
    sim.press(KEY_F4);
    EXPECT_FALSE(race.robot(0).autopilot_enabled);
    EXPECT_TRUE(race.robot(1).autopilot_enabled);
    // The app holds a plain pointer to a local race, which must be cleared before the race goes
    // out of scope while the app lives on.
    app.race = nullptr;
}

TEST(Keys, OtherKeysDoNothingAndEveryEventIsPassedOn)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // OnEvent is called directly so that its result can be seen. In Irrlicht false means the event
    // was not absorbed and goes on to other receivers.
    for (EKEY_CODE k : {KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F1, KEY_F12, KEY_KEY_A, KEY_SPACE}) {
        EXPECT_FALSE(app.OnEvent(key_event(k, true)));
    }
    EXPECT_FALSE(app.robot.autopilot_enabled);
    EXPECT_FALSE(app.lidar_overlay_visible);
    EXPECT_EQ(app.smgr->getActiveCamera(), app.maya_camera);
    // The keys that do act must return false as well.
    for (EKEY_CODE k : {KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F10, KEY_F11})
        EXPECT_FALSE(app.OnEvent(key_event(k, true)));
    EXPECT_FALSE(app.OnEvent(joystick_event(0, 0, 0)));
    SEvent mouse = {};
    mouse.EventType = EET_MOUSE_INPUT_EVENT;
    EXPECT_FALSE(app.OnEvent(mouse));
}

// One position is posted on both axes at once; steering keeps its sign and throttle has it
// reversed.
struct Axis_case {
    s16 position;
    f32 steering, throttle;
};

TEST(Joystick, AxesBecomeCommands)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    app.joystick_infos.push_back(SJoystickInfo()); // as if one were plugged in
    // The value is the position divided by 32767, with a dead zone of 0.05. 1638 gives 0.04999 and
    // reads as 0; 1639 gives 0.0500198 and passes unscaled, so the command jumps at the edge.
    // -32768 gives slightly more than 1 in size and is not clamped.
    const Axis_case cases[] = {
        {0, 0, 0},
        {1638, 0, 0},
        {-1638, 0, 0},
        {1639, 0.0500198f, -0.0500198f},
        {32767, 1, -1},
        {16384, 0.5000153f, -0.5000153f},
        {-32768, -1.0000305f, 1.0000305f},
    };
    // The shipped settings: joystick 0, steering on axis 0, throttle on axis 1.
    for (const Axis_case& c : cases) {
        sim.post(joystick_event(0, c.position, c.position));
        app.read_joystick();
        EXPECT_NEAR(app.robot.manual_steering, c.steering, 1e-6) << c.position;
        EXPECT_NEAR(app.robot.manual_throttle, c.throttle, 1e-6) << c.position;
    }
    // Another joystick's events are dropped.
    sim.post(joystick_event(1, 20000, 20000));
    // The steering is still that of the last case, -32768. Had joystick 1 been heard, 20000 would
    // have given about 0.61.
    app.read_joystick();
    EXPECT_NEAR(app.robot.manual_steering, -1.0000305f, 1e-6);
}

TEST(Joystick, NothingHappensWithoutAJoystick)
{
    Null_app sim;
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // With joystick_infos empty, even a deflection of about 0.92 must leave both commands at 0.
    sim.post(joystick_event(0, 30000, 30000));
    app.read_joystick();
    EXPECT_EQ(app.robot.manual_steering, 0);
    EXPECT_EQ(app.robot.manual_throttle, 0);
}

TEST(Joystick, ConfiguredAxesOutsideTheSixReadCentred)
{
    // Declared before sim, so the directory outlives the engine that opened the archive in it.
    test_support::Scratch_dir dir;
    std::map<std::string, std::string> entries = test_support::read_archive(test_support::built_archive());
    // Only this entry of the built archive is replaced. The axes run from 0 to 5, so 6 lies just
    // past the last and -1 just before the first.
    entries["xqv.xml"] = R"(<joystick><setting name="device" value="1"/><setting name="direction" value="6"/>
                            <setting name="throttle" value="-1"/></joystick>)";
    test_support::write_archive(dir.file("odd.pk3"), entries);
    Null_app sim(dir.file("odd.pk3"));
    ASSERT_TRUE(sim.started());
    Capp& app = sim.app();
    // Two entries, because the configured device 1 is the second joystick and needs more than one
    // to be present.
    app.joystick_infos.push_back(SJoystickInfo());
    app.joystick_infos.push_back(SJoystickInfo());
    SEvent e = joystick_event(1, 30000, 30000);
    // Every axis is deflected, so falling back to any real axis, such as clamping 6 to 5, would
    // give a command other than 0.
    for (int a = 0; a < SEvent::SJoystickEvent::NUMBER_OF_AXES; ++a)
        e.JoystickEvent.Axis[a] = 30000;
    sim.post(e);
    app.read_joystick();
    EXPECT_EQ(app.joystick_state.Axis[0], 30000); // device 1 is followed
    EXPECT_EQ(app.robot.manual_steering, 0);
    EXPECT_EQ(app.robot.manual_throttle, 0);
}

} // namespace
