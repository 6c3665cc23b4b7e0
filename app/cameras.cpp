// The free orbiting camera and the on-board camera that rides on the robot.
#include "app/app.h"

#include "sim/camera.h"
#include "sim/on_board_camera_animator.h"

#include <algorithm>
#include <cmath>

using namespace irr;

namespace {

// Where the on-board camera rides, mm ahead of and above the chassis' centre: near its front
// and just above it, which for the design's chassis (230 long, 36 high) is the design's place,
// 100 ahead and 100 above.
void onboard_mount(const Srobot_description& d, f32& ahead, f32& above)
{
    ahead = static_cast<f32>(d.length / 2 - 15);
    above = static_cast<f32>(d.height / 2 + 82);
}

} // namespace

void Capp::create_cameras()
{
    maya_camera = smgr->addCameraSceneNodeMaya(0, -800, 4000, 8000, -1, 5000, true);
    maya_camera->setFarValue(15000);
    maya_camera->setTarget(core::vector3df(5000, 0, -2500));

    onboard_camera = smgr->addCameraSceneNode(0, core::vector3df(0, 0, 0), core::vector3df(0, 0, 100), -1, true);
    onboard_camera->setFarValue(15000);
    onboard_camera_animator = new Con_board_camera_animator(robot.robot_node);
    onboard_mount(robot.description(), onboard_camera_animator->ahead, onboard_camera_animator->above);
    onboard_camera->addAnimator(onboard_camera_animator);
    onboard_camera_animator->drop();

    if (placement.from_file)
        frame_whole_track();

    smgr->setActiveCamera(maya_camera);
}

// A track of its own can lie anywhere and be of any size: the design's view of the shipped
// circuit would show sky. Look down on the whole of it from outside its walls instead. The
// orbiting camera always stands level with its target; a parent node tilts that plane, about
// the target, so that mouse orbit, zoom and pan still work as on the shipped circuit.
void Capp::frame_whole_track()
{
    if (!border_node)
        return;
    border_node->updateAbsolutePosition();
    const core::aabbox3df box = border_node->getTransformedBoundingBox();
    const core::vector3df centre(box.getCenter().X, 0, box.getCenter().Z);
    const core::vector3df extent = box.getExtent();
    const f32 radius = 0.5f * core::vector2df(extent.X, extent.Z).getLength();
    const f32 tilt = 55; // degrees above the floor

    // The camera stands on the tilted plane's x axis, `distance` from the centre, looking at it.
    // The nearest distance from which every corner of the walls' box is in view, with a margin.
    const f32 t = tilt * core::DEGTORAD;
    const core::vector3df back(std::cos(t), std::sin(t), 0), up(-std::sin(t), std::cos(t), 0);
    const core::vector3df side = back.crossProduct(up);
    const f32 tan_v = 0.92f * std::tan(0.5f * maya_camera->getFOV());
    const f32 tan_h = tan_v * maya_camera->getAspectRatio();
    core::vector3df corners[8];
    box.getEdges(corners);
    auto farthest_in_view = [&](f32 distance) {
        const core::vector3df eye = centre + back * distance;
        f32 farthest = 0;
        for (const core::vector3df& c : corners) {
            const core::vector3df v = c - eye;
            const f32 depth = -v.dotProduct(back);
            if (depth <= 0 || std::fabs(v.dotProduct(up)) > depth * tan_v || std::fabs(v.dotProduct(side)) > depth * tan_h)
                return -1.0f;
            farthest = std::max(farthest, v.getLength());
        }
        return farthest;
    };
    f32 distance = std::max(radius, 1000.0f) * 0.25f;
    f32 farthest = farthest_in_view(distance);
    for (int i = 0; i < 400 && farthest < 0; ++i)
        farthest = farthest_in_view(distance *= 1.02f);
    if (farthest < 0)
        farthest = distance + radius;

    scene::ISceneNode* pivot = smgr->addEmptySceneNode();
    pivot->setRotation(core::vector3df(0, 0, tilt));
    pivot->updateAbsolutePosition();
    core::vector3df turned = centre;
    pivot->getAbsoluteTransformation().rotateVect(turned);
    pivot->setPosition(centre - turned);
    pivot->updateAbsolutePosition();
    maya_camera->setParent(pivot);
    maya_camera->setFarValue(std::max(15000.f, 2 * distance + 2 * radius));
    maya_camera->setTarget(centre);
    maya_camera->setPosition(centre + core::vector3df(distance, 0, 0));
    for (scene::ISceneNodeAnimator* a : maya_camera->getAnimators())
        if (a->getType() == scene::ESNAT_CAMERA_MAYA)
            static_cast<scene::ISceneNodeAnimatorCameraMaya*>(a)->setDistance(distance);
    maya_camera->updateAbsolutePosition();
    // The fog starts beyond the circuit's farthest wall, as the hall's does beyond the
    // shipped one's, so the whole circuit shows clear.
    fog_start = std::max(fog_start, farthest);
    fog_end = std::max(fog_end, 2 * fog_start);
}

// What a video shows: a robot's on-board view as the window's, a view from behind it, or the
// whole circuit from above.
Sview Capp::video_view(const Crobot& robot, const std::string& kind, int width, int height) const
{
    const f32 aspect = static_cast<f32>(width) / static_cast<f32>(height);
    Sview v;
    if (kind == "above") {
        const core::aabbox3df box = border_node ? border_node->getTransformedBoundingBox()
                                                : core::aabbox3df(-5000, 0, -5000, 5000, 300, 5000);
        const core::vector3df centre = box.getCenter(), extent = box.getExtent();
        v.horizontal_fov = 60 * core::DEGTORAD;
        const f32 half_h = std::tan(v.horizontal_fov / 2), half_v = half_h / aspect;
        const f32 height_above = 1.1f * std::max(extent.X / 2 / half_h, extent.Z / 2 / half_v) + box.MaxEdge.Y;
        v.eye = core::vector3df(centre.X, box.MaxEdge.Y + height_above, centre.Z);
        v.target = core::vector3df(centre.X, 0, centre.Z);
        v.up = core::vector3df(0, 0, 1);
        v.far_value = height_above + extent.Y + 2000;
        v.fog = false;
        return v;
    }
    // The robot's frame: +x forward, -y up, +z to the right.
    core::vector3df eye, target;
    if (kind == "onboard") {
        f32 ahead = 100, above = 100;
        onboard_mount(robot.description(), ahead, above);
        eye = core::vector3df(ahead, -above, 0);
        target = core::vector3df(1000, 0, 0);
        // The window's camera: 72 degrees high.
        v.horizontal_fov = 2 * std::atan(std::tan(core::PI / 2.5f / 2) * aspect);
    } else {
        eye = core::vector3df(-900, -450, 0);
        target = core::vector3df(400, 0, 0);
        v.horizontal_fov = 2 * std::atan(std::tan(core::PI / 3 / 2) * aspect);
    }
    const core::matrix4& m = robot.robot_node->getAbsoluteTransformation();
    m.transformVect(eye);
    m.transformVect(target);
    v.eye = eye;
    v.target = target;
    return v;
}
