// The free orbiting camera and the on-board camera that rides on the robot.
#include "app/app.h"

#include "sim/on_board_camera_animator.h"

using namespace irr;

void Capp::create_cameras()
{
    maya_camera = smgr->addCameraSceneNodeMaya(0, -800, 4000, 8000, -1, 5000, true);
    maya_camera->setFarValue(15000);
    maya_camera->setTarget(core::vector3df(5000, 0, -2500));

    onboard_camera = smgr->addCameraSceneNode(0, core::vector3df(0, 0, 0), core::vector3df(0, 0, 100), -1, true);
    onboard_camera->setFarValue(15000);
    onboard_camera_animator = new Con_board_camera_animator(robot_node);
    onboard_camera->addAnimator(onboard_camera_animator);
    // The node holds its own reference now.
    onboard_camera_animator->drop();

    // Both cameras were created with the make-active flag, so the on-board one, added last, is
    // active here; this hands the view back to the orbiting one.
    smgr->setActiveCamera(maya_camera);
}
