// The static scene: border, painted lines, the arch that serves as lap gate, and the ground.
#include "app/app.h"

#include "world/bvh_selector.h"

#include <initializer_list>

using namespace irr;

namespace {

// A mesh worth a node: loaded and holding triangles (a refused file yields none).
scene::IMesh* load_mesh(scene::ISceneManager* smgr, const char* name)
{
    scene::IAnimatedMesh* animated = smgr->getMesh(name);
    scene::IMesh* mesh = animated ? animated->getMesh(0) : 0;
    if (!mesh)
        return 0;
    for (u32 i = 0; i < mesh->getMeshBufferCount(); ++i)
        if (mesh->getMeshBuffer(i)->getIndexCount() > 0)
            return mesh;
    return 0;
}

// The painted lines are optional: an archive for a track without them simply holds none, and
// a line that is not there is not asked of the engine (which would log an error for it).
scene::IMesh* load_line_mesh(scene::ISceneManager* smgr, io::IFileSystem* files, const char* name)
{
    return files->existFile(name) ? load_mesh(smgr, name) : 0;
}

void set_track_flags(scene::ISceneNode* node)
{
    node->setMaterialFlag(video::EMF_WIREFRAME, false);
    node->setMaterialFlag(video::EMF_LIGHTING, false);
    node->setMaterialFlag(video::EMF_FOG_ENABLE, true);
}

// Rays find the node through its selector; ours answers in about log(N) per ray.
void give_selector(scene::IMeshSceneNode* node)
{
    scene::ITriangleSelector* selector = new CBVHTriangleSelector(node->getMesh(), node);
    node->setTriangleSelector(selector);
    selector->drop();
}

} // namespace

void Capp::build_track()
{
    border_node = smgr->addMeshSceneNode(load_mesh(smgr, "bordure v2.STL"), 0, 1);
    if (border_node) {
        border_node->setPosition(core::vector3df(0, 10, 0));
        set_track_flags(border_node);
        give_selector(border_node);
    }

    black_line_node = smgr->addMeshSceneNode(load_line_mesh(smgr, filesystem, "ligne noire v2.STL"), 0, 0);
    if (black_line_node) {
        black_line_node->setRotation(core::vector3df(0, 0, 0));
        black_line_node->setPosition(core::vector3df(425, 2.5f, -425));
        set_track_flags(black_line_node);
        black_line_node->setMaterialTexture(0, driver->getTexture("black.bmp"));
    }

    white_line_node = smgr->addMeshSceneNode(load_line_mesh(smgr, filesystem, "ligne blanche v2.STL"), 0, 0);
    if (white_line_node) {
        white_line_node->setRotation(core::vector3df(0, 0, 0));
        white_line_node->setPosition(core::vector3df(475, 2.5f, -475));
        set_track_flags(white_line_node);
        white_line_node->setMaterialTexture(0, driver->getTexture("white.bmp"));
    }

    arch_node = smgr->addMeshSceneNode(load_mesh(smgr, "arche.STL"), 0, 2);
    if (arch_node) {
        arch_node->setRotation(core::vector3df(0, placement.arch.rotation_y, 0));
        arch_node->setPosition(placement.arch.position);
        set_track_flags(arch_node);
        give_selector(arch_node);
    }

    scene::IMesh* line = load_line_mesh(smgr, filesystem, "ligne.STL");
    green_line_node = smgr->addMeshSceneNode(line, 0, 0);
    if (green_line_node) {
        green_line_node->setRotation(core::vector3df(0, placement.start_line.rotation_y, 0));
        green_line_node->setPosition(placement.start_line.position);
        set_track_flags(green_line_node);
        green_line_node->setMaterialTexture(0, driver->getTexture("green.bmp"));
    }
    red_line_node = smgr->addMeshSceneNode(line, 0, 0);
    if (red_line_node) {
        red_line_node->setRotation(core::vector3df(0, placement.finish_line.rotation_y, 0));
        red_line_node->setPosition(placement.finish_line.position);
        set_track_flags(red_line_node);
        red_line_node->setMaterialTexture(0, driver->getTexture("red.bmp"));
    }

    ground_material.Wireframe = false;
    ground_material.Lighting = false;
    ground_material.FogEnable = true;
    ground_material.setTexture(0, driver->getTexture("beton cire 2.bmp"));
    scene::IMesh* plane = smgr->getGeometryCreator()->createPlaneMesh(
        core::dimension2df(5000, 5000), core::dimension2du(12, 12), &ground_material, core::dimension2df(12, 12));
    ground_node = smgr->addMeshSceneNode(plane, 0, -1);
    plane->drop();

    // Nodes placed above are used by ray queries and the lap gate before the first drawing.
    smgr->getRootSceneNode()->updateAbsolutePosition();
    for (scene::ISceneNode* n : {static_cast<scene::ISceneNode*>(border_node), static_cast<scene::ISceneNode*>(arch_node)})
        if (n)
            n->updateAbsolutePosition();
}
