// The robot: chassis, wheels and lidar bodies from the engine's primitives, with their animators.
#include "app/app.h"

#include "sim/front_wheel_animator.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"

using namespace irr;

namespace {

void set_robot_look(scene::ISceneNode* node, video::ITexture* texture)
{
    node->setMaterialFlag(video::EMF_WIREFRAME, false);
    node->setMaterialFlag(video::EMF_LIGHTING, false);
    node->setMaterialFlag(video::EMF_FOG_ENABLE, false);
    node->setMaterialTexture(0, texture);
}

// Uses up the caller's reference: the node takes its own, and the drop gives back the one from
// `new`. A pointer kept elsewhere is then good only while the node keeps the animator.
void attach(scene::ISceneNode* node, scene::ISceneNodeAnimator* animator)
{
    node->addAnimator(animator);
    animator->drop();
}

} // namespace

// Places the chassis first, since the wheels and lidar bodies are its children and their positions
// are relative to it. The scene manager, driver, collision manager and placement must be set
// before the call.
void Capp::build_robot()
{
    const scene::IGeometryCreator* geometry = smgr->getGeometryCreator();
    scene::IMesh* chassis = geometry->createCubeMesh(core::vector3df(230, 36, 90));
    scene::IMesh* rear_wheel = geometry->createCylinderMesh(24, 40, 32, video::SColor(0xFFFFFFFF), true, 0.f);
    scene::IMesh* front_wheel = geometry->createCylinderMesh(24, 25, 32, video::SColor(0xFFFFFFFF), true, 0.f);
    scene::IMesh* lidar_body = geometry->createCubeMesh(core::vector3df(21, 35, 18.5f));
    video::ITexture* black = driver->getTexture("black.bmp");

    robot_node = smgr->addMeshSceneNode(chassis, 0, -1);
    set_robot_look(robot_node, black);
    robot_node->setPosition(placement.robot.position);
    // The half turn about Z flips the chassis over, so local Y points down: the top lidar's -36
    // below puts it 36 above the chassis centre.
    robot_node->setRotation(core::vector3df(0, placement.robot.rotation_y, 180));

    struct Part {
        scene::IMeshSceneNode** field;
        scene::IMesh* mesh;
        core::vector3df rotation, position;
    };
    // The engine's cylinder stands on its origin along Y, and the 90 degrees about X lay it along
    // +Z from there. Hence the uneven z offsets: rear wheels 40 long at -90 and 50 cover -90 to
    // -50 and 50 to 90, and front wheels 25 long at -82.5 and 57.5 come out symmetric too.
    const Part parts[] = {
        {&rear_wheel_node_1, rear_wheel, {90, 0, 0}, {-100, 0, -90}},
        {&rear_wheel_node_2, rear_wheel, {90, 0, 0}, {-100, 0, 50}},
        {&front_wheel_node_1, front_wheel, {90, 0, 0}, {100, 0, -82.5f}},
        {&front_wheel_node_2, front_wheel, {90, 0, 0}, {100, 0, 57.5f}},
        {&lidar_right_node, lidar_body, {0, -45, 0}, {160, -10, -50}},
        {&lidar_left_node, lidar_body, {0, 45, 0}, {160, -10, 50}},
        {&lidar_top_node, lidar_body, {90, 0, -60}, {-90, -36, 0}},
        {&lidar_front_node, lidar_body, {0, 0, 0}, {160, -10, 0}},
    };
    for (const Part& p : parts) {
        scene::IMeshSceneNode* node = smgr->addMeshSceneNode(p.mesh, robot_node, -1);
        set_robot_look(node, black);
        node->setRotation(p.rotation);
        node->setPosition(p.position);
        *p.field = node;
    }
    // The nodes hold the meshes now, so the references from the create calls go back, one per mesh
    // however many nodes share it. The texture came from a get call and is not ours to drop.
    chassis->drop();
    rear_wheel->drop();
    front_wheel->drop();
    lidar_body->drop();

    robot_animator = new Crobot_animator();
    attach(robot_node, robot_animator);

    front_wheel_animator_1 = new Cfront_wheel_animator();
    front_wheel_animator_2 = new Cfront_wheel_animator();
    front_wheel_node_1->addAnimator(front_wheel_animator_1);
    front_wheel_node_2->addAnimator(front_wheel_animator_2);
    front_wheel_animator_1->drop();
    front_wheel_animator_2->drop();

    lidar_left = new Clidar_animator(collision_manager, 1);
    attach(lidar_left_node, lidar_left);
    lidar_right = new Clidar_animator(collision_manager, 1);
    attach(lidar_right_node, lidar_right);
    lidar_top = new Clidar_animator(collision_manager, 2);
    attach(lidar_top_node, lidar_top);
    lidar_front = new Clidar_animator(collision_manager, 1);
    attach(lidar_front_node, lidar_front);

    // The children got their transformations when the chassis had not been placed yet; without
    // this the first measurement would start at the world origin.
    robot_node->updateAbsolutePosition();
    // The parent had to be updated first: a child's update combines its own placement with the
    // parent's stored transformation, and the parent's update does not reach its children.
    const scene::ISceneNodeList& children = robot_node->getChildren();
    for (scene::ISceneNodeList::ConstIterator it = children.begin(); it != children.end(); ++it)
        (*it)->updateAbsolutePosition();
}
