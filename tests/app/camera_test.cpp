// Cameras: robot files, and pictures against the scene they are taken of, drawn by the
// software driver without a display.
#include "sim/camera.h"
#include "sim/robot_description.h"
#include "support/console_capture.h"
#include "support/null_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace irr;
using test_support::Null_app;

// Parses one accepted text and reads its values back, then runs a table of refused texts, each
// checked against a part of the message it must give.
TEST(CameraDescription, ValuesAndRefusals)
{
    Srobot_description d;
    std::string error;
    // Asserted, as is the count of cameras below, because the checks after them index `d.cameras`
    // and would read past its end on a failed parse.
    ASSERT_TRUE(parse_robot_description("camera eye at 100 0 100 aim -10 -20 fov 60 size 320 240 every 5\n"
                                        "camera back at -100 0 50\n",
                                        "r", d, error))
        << error;
    ASSERT_EQ(d.cameras.size(), 2u);
    EXPECT_FALSE(d.design);
    const Scamera_description& c = d.cameras[0];
    EXPECT_EQ(c.name, "eye");
    EXPECT_EQ(c.yaw, -10);
    EXPECT_EQ(c.pitch, -20);
    EXPECT_EQ(c.fov, 60);
    EXPECT_EQ(c.width, 320);
    EXPECT_EQ(c.height, 240);
    EXPECT_EQ(c.every, 5);
    // The second camera gives only its place, so these four values are the defaults: 90 degrees,
    // 160 by 120 pixels, a picture at every step.
    const Scamera_description& b = d.cameras[1];
    EXPECT_EQ(b.fov, 90);
    EXPECT_EQ(b.width, 160);
    EXPECT_EQ(b.height, 120);
    EXPECT_EQ(b.every, 1);
    EXPECT_TRUE(d.beams.empty());

    // Each pair is a robot file's text and a piece of its error. The piece is searched for
    // anywhere in the message, so whatever stands around it may change freely.
    const std::pair<const char*, const char*> refused[] = {
        {"camera eye", "'camera eye' needs 'at FORWARD RIGHT UP'"},
        {"camera eye at 0 0 0 size 160.5 120", "a picture's size is in whole pixels, not '160.5' '120'"},
        {"camera eye at 0 0 0 size 2000 120", "a width in pixels of 'size' goes from 8 to 1280, not '2000'"},
        {"camera eye at 0 0 0 fov 200", "a field of view in degrees of 'fov' goes from 10 to 170, not '200'"},
        {"camera eye at 0 0 0 aim 0 90", "a pitch in degrees of 'aim' goes from -85 to 85, not '90'"},
        {"camera eye at 0 0 0 every 0", "a count of steps of 'every' goes from 1 to 100000, not '0'"},
        {"camera eye at 0 0 0 every 2.5", "a count of steps is a whole number, not '2.5'"},
        {"camera eye at 0 0 0 range 100", "unknown word 'range' in 'camera'"},
        {"camera eye at 0 0 0 every 2 every 3", "a second 'every' in 'camera eye'"},
        {"camera eye at 0 0 0\nlidar eye at 0 0 0", "a second sensor named 'eye' (the first is line 1)"},
        {"camera eye at 0 0 600", "'eye' is mounted outside the robot by more than its size"},
        {"camera a at 0 0 0\ncamera b at 0 0 0\ncamera c at 0 0 0\ncamera d at 0 0 0\ncamera e at 0 0 0\n"
         "camera f at 0 0 0\ncamera g at 0 0 0\ncamera h at 0 0 0\ncamera i at 0 0 0",
         "more than 8 cameras"},
    };
    for (const auto& k : refused) {
        // A fresh description for each text, so that a camera left by one case cannot cause or
        // hide the refusal of the next.
        Srobot_description r;
        EXPECT_FALSE(parse_robot_description(k.first, "r", r, error)) << k.first;
        EXPECT_NE(error.find(k.second), std::string::npos) << k.first << ": " << error;
    }
}

namespace {

// The tests pick cameras by their order here: 0 is `level`, 1 is `down`. `level` gives no size and
// so takes 160 by 120, which the wall test counts on; changing the order or a size breaks the
// pixel positions below.
const char* const camera_robot = "lidar right at 160 -50 10 aim 45 0\n"
                                 "lidar left at 160 50 10 aim -45 0\n"
                                 "lidar top at -90 0 36 aim 0 60 roll 90 sees arch\n"
                                 "lidar front at 160 0 10 aim 0 0\n"
                                 "camera level at 0 0 50 fov 40\n"
                                 "camera down at 100 0 100 aim 0 -25 fov 90 size 160 120\n";

// Starts the app on the software driver with the robot above, whose text is written to a scratch
// directory under the name the app is given.
struct Camera_app {
    Null_app null{test_support::built_archive(),
                  [](const test_support::Scratch_dir& dir) { test_support::write_file(dir.file("cam.robot"), camera_robot); },
                  "cam.robot", video::EDT_BURNINGSVIDEO};
    Capp& app() { return null.app(); }

    // Puts the robot back at its start, facing `yaw`: the heading is absolute, not added to the
    // last one. The node's absolute transformation is worked out by hand, since no frame is drawn
    // here to do it and the view is taken from the node.
    void turn(f32 yaw)
    {
        app().robot.set_pose(app().robot.start.position, core::vector3df(0, yaw, 180));
        app().robot.robot_node->updateAbsolutePosition();
    }
    // The wall straight ahead of camera `c`, mm; 0 when none within 6 m.
    f32 wall_ahead(int c)
    {
        const Sview v = camera_view(app().robot.robot_node, app().robot.description().cameras[static_cast<size_t>(c)]);
        // The direction is brought to length 1 before it is stretched, so the ray is 6000 mm long
        // however far the target lies from the eye.
        core::line3df ray(v.eye, v.eye + (v.target - v.eye).normalize() * 6000.0f);
        core::vector3df hit;
        core::triangle3df triangle;
        scene::ISceneNode* node = nullptr;
        // Only the border's selector is searched, so nothing else on the track can count as the
        // wall.
        return app().collision_manager->getCollisionPoint(ray, app().border_node->getTriangleSelector(), hit, triangle,
                                                           node)
                   ? hit.getDistanceFrom(v.eye)
                   : 0;
    }
    std::vector<u8> picture(int c)
    {
        const Scamera_description& d = app().robot.description().cameras[static_cast<size_t>(c)];
        std::vector<u8> rgb;
        // An EXPECT, since googletest's ASSERT cannot be used in a function that returns a value.
        // A failed picture still reaches the caller, which has to check the size before indexing
        // where that matters.
        EXPECT_TRUE(app().pictures->picture(camera_view(app().robot.robot_node, d), d.width, d.height, rgb));
        return rgb;
    }
};

// The colour as 0xRRGGBB, from three bytes a pixel in rows without padding, top row first. With a
// width of 160, pixel (70, 50) starts at byte (50 * 160 + 70) * 3 = 24210. Nothing is checked
// here: x and y must lie inside the picture.
u32 pixel(const std::vector<u8>& rgb, int width, int x, int y)
{
    const u8* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2];
}

} // namespace

// Facing the nearest wall, the middle of the picture is the wall's colour, the sky above it.
// The same view gives the same bytes, whatever was drawn in between.
TEST(CameraPicture, AWallAheadFillsTheMiddle)
{
    Camera_app c;
    ASSERT_TRUE(c.null.started()) << c.null.init_output();
    ASSERT_TRUE(c.app().offscreen());
    // If no heading meets a wall, `nearest` keeps this huge value and the assertion after the loop
    // stops the test.
    f32 nearest_yaw = 0, nearest = 1e9f;
    for (f32 yaw = 0; yaw < 360; yaw += 5) {
        c.turn(yaw);
        const f32 d = c.wall_ahead(0);
        // A distance of 0 means no wall was met; without the first condition it would win as the
        // nearest.
        if (d > 0 && d < nearest) {
            nearest = d;
            nearest_yaw = yaw;
        }
    }
    ASSERT_LT(nearest, 3000) << "no wall near the start";
    // The search leaves the robot at its last heading, 355 degrees, so it has to be turned back.
    c.turn(nearest_yaw);
    const std::vector<u8> wall = c.picture(0);
    ASSERT_EQ(wall.size(), 160u * 120u * 3u);
    // The walls are white and unlit; near, the fog leaves them nearly so.
    auto white = [](u32 p) { return (p >> 16) >= 0xF0 && ((p >> 8) & 0xFF) >= 0xF0 && (p & 0xFF) >= 0xF0; };
    // A patch of 20 by 20 pixels around the centre (80, 60).
    for (int y = 50; y < 70; ++y)
        for (int x = 70; x < 90; ++x)
            ASSERT_TRUE(white(pixel(wall, 160, x, y))) << "at " << x << "," << y << ", facing a wall " << nearest
                                                       << " mm ahead: " << std::hex << pixel(wall, 160, x, y);
    EXPECT_EQ(pixel(wall, 160, 80, 0), 0xC8C8FFu) << "the sky above the wall";
    // The quarter turn must change the picture; otherwise the equality below would also hold for a
    // renderer that always gives the same one.
    c.turn(nearest_yaw + 90);
    EXPECT_NE(c.picture(0), wall);
    c.turn(nearest_yaw);
    EXPECT_EQ(c.picture(0), wall);
}

// A picture drawn by a second driver on a thread of its own, while this one draws too, is the
// renderer's own picture byte for byte (textures, mipmaps, robots and all).
TEST(CameraPicture, ATwinDriverDrawsTheSameBytes)
{
    Camera_app c;
    ASSERT_TRUE(c.null.started()) << c.null.init_output();
    Capp& app = c.app();
    Cpicture_twin twin(*app.pictures, app.twin_device(core::dimension2du(320, 240)));
    // Copies 240 rows of 320 * 4 = 1280 bytes and leaves out what the pitch adds after each, so
    // two pictures compare equal even if their pitches differ.
    auto rows = [](std::vector<u8>& out, const u8* p, size_t pitch) {
        out.clear();
        for (int y = 0; y < 240; ++y)
            out.insert(out.end(), p + pitch * y, p + pitch * y + 320 * 4);
    };
    for (f32 yaw : {0.0f, 90.0f, 200.0f}) {
        c.turn(yaw);
        // Only the view comes from camera 1; the size is the twin's 320 by 240, not the camera's
        // own 160 by 120.
        const Sview v = camera_view(app.robot.robot_node, app.robot.description().cameras[1]);
        Sdrawing drawing;
        app.pictures->record(v, 320, 240, {}, drawing);
        ASSERT_FALSE(drawing.items.empty());
        // The twin is begun before the renderer's own picture and taken after it, so that the two
        // drawings can overlap. Taking it first would no longer test that.
        twin.begin(drawing);
        std::vector<u8> own, twins;
        ASSERT_TRUE(app.pictures->picture_bgra(v, 320, 240, [&](const u8* p, size_t pitch) { rows(own, p, pitch); }));
        ASSERT_TRUE(twin.take([&](const u8* p, size_t pitch) { rows(twins, p, pitch); }));
        EXPECT_TRUE(own == twins) << "facing " << yaw;
    }
    // Each begin in the loop was matched by a take, so nothing is left to hand out.
    EXPECT_FALSE(twin.take([](const u8*, size_t) {})) << "nothing begun";
}

// The start line, green on the floor, shows where its place projects into the picture, and
// the sky's colour above the horizon.
TEST(CameraPicture, TheStartLineShowsWhereItLies)
{
    Camera_app c;
    ASSERT_TRUE(c.null.started()) << c.null.init_output();
    const Scamera_description& d = c.app().robot.description().cameras[1];
    // A point on the line away from where the white line crosses it, at its middle.
    // Where its placement puts it (nothing has drawn the scene yet to work it out).
    c.app().green_line_node->updateAbsolutePosition();
    const core::aabbox3df box = c.app().green_line_node->getTransformedBoundingBox();
    core::vector3df line = box.getCenter();
    if (box.getExtent().X > box.getExtent().Z)
        line.X += box.getExtent().X / 4;
    else
        line.Z += box.getExtent().Z / 4;
    // Stand before the line, facing along the start's heading: nearer, it shows lower down.
    int last_row = -1;
    for (f32 before : {600.0f, 400.0f}) {
        const f32 yaw = c.app().robot.start.rotation_y;
        // This first pose only serves to read which way the robot faces in the world; the one it
        // is measured from follows below.
        c.app().robot.set_pose(c.app().robot.start.position, core::vector3df(0, yaw, 180));
        c.app().robot.robot_node->updateAbsolutePosition();
        // Forward is the robot's own X axis. Only the rotation is applied, then the vector is
        // flattened and brought to length 1, so that `before` is a distance along the ground.
        core::vector3df ahead(1, 0, 0);
        c.app().robot.robot_node->getAbsoluteTransformation().rotateVect(ahead);
        ahead.Y = 0;
        ahead.normalize();
        const core::vector3df place(line.X - ahead.X * before, c.app().robot.start.position.Y, line.Z - ahead.Z * before);
        c.app().robot.set_pose(place, core::vector3df(0, yaw, 180));
        c.app().robot.robot_node->updateAbsolutePosition();
        const Sview v = camera_view(c.app().robot.robot_node, d);
        const f32 aspect = static_cast<f32>(d.width) / d.height;
        core::matrix4 projection, view;
        // Irrlicht's projection takes the vertical field of view, the camera has the horizontal
        // one. For 90 degrees at 160 by 120: tan 45 / (4 / 3) = 0.75, whose arctangent doubled is
        // about 73.7 degrees.
        projection.buildProjectionMatrixPerspectiveFovLH(2 * std::atan(std::tan(v.horizontal_fov / 2) / aspect), aspect,
                                                         v.near_value, v.far_value);
        view.buildCameraLookAtMatrixLH(v.eye, v.target, v.up);
        f32 at[4] = {line.X, line.Y, line.Z, 1};
        (projection * view).multiplyWith1x4Matrix(at);
        // The fourth component is the depth in front of the eye; it must be positive before the
        // divisions below, or a point behind would be mirrored into the picture.
        ASSERT_GT(at[3], 0) << "the line is behind the camera";
        const int x = static_cast<int>((at[0] / at[3] + 1) / 2 * d.width);
        // Rows count downwards while projected heights go up, hence the flip: a height of 1 is row
        // 0, and -0.5 is row 90 of 120.
        const int y = static_cast<int>((1 - at[1] / at[3]) / 2 * d.height);
        // Also keeps `pixel` inside the picture.
        ASSERT_TRUE(x >= 0 && x < d.width && y >= 0 && y < d.height) << x << "," << y;
        const std::vector<u8> rgb = c.picture(1);
        const u32 p = pixel(rgb, d.width, x, y);
        const int r = p >> 16, g = (p >> 8) & 0xFF, b = p & 0xFF;
        // Green has to lead by a margin instead of matching an exact colour, which leaves room for
        // shading and fog.
        EXPECT_TRUE(g > r + 40 && g > b + 40) << before << " mm before: pixel " << x << "," << y << " is " << std::hex
                                               << p;
        // From 400 mm the line must lie more than ten rows lower than from 600 mm. On the first
        // pass `last_row` is -1, so the row need only be above 9.
        EXPECT_GT(y, last_row + 10);
        last_row = y;
        // The camera looks 25 degrees down, but half its vertical field is about 36.9 degrees, so
        // the top row still looks some 12 degrees above the horizon.
        EXPECT_EQ(pixel(rgb, d.width, d.width / 2, 0), 0xC8C8FFu) << "the sky at the top";
    }
}

// F6 puts the ridden robot's cameras in the corner one after the other, then none; a robot
// without one says so.
TEST(CameraCorner, F6GoesThroughTheCameras)
{
    {
        Null_app plain;
        ASSERT_TRUE(plain.started());
        // Captured only after the start, so the text compared is what the key press printed and
        // not the start's own output.
        test_support::Console_capture console;
        plain.press(KEY_F6);
        EXPECT_EQ(console.take(), "This robot has no camera.\n");
        EXPECT_EQ(plain.app().corner_camera, -1);
    }
    Camera_app c;
    ASSERT_TRUE(c.null.started()) << c.null.init_output();
    // -1 stands for no camera. With two cameras the fourth press is back at the first.
    for (int expected : {0, 1, -1, 0}) {
        c.null.press(KEY_F6);
        EXPECT_EQ(c.app().corner_camera, expected);
        // A frame is drawn in each state, the one without a corner picture included.
        ASSERT_TRUE(c.null.frame(10));
    }
    EXPECT_NE(c.app().draw_corner_picture(), nullptr);
}
