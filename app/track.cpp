// The static scene: border, painted lines, the arch that serves as lap gate, and the ground.
#include "app/app.h"

#include "world/bvh_selector.h"
#include "world/centre_line.h"

#include <algorithm>
#include <string>

#include <cmath>
#include <cstring>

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
    track_elements.clear();
    for (const Strack_entry& e : track_entries()) {
        const Scategory_rule& rule = category_rule(e.category);
        scene::IMesh* mesh = e.optional ? load_line_mesh(smgr, filesystem, e.name) : load_mesh(smgr, e.name);
        scene::IMeshSceneNode* node = smgr->addMeshSceneNode(mesh, 0, rule.node_id);
        if (node) {
            const Snode_pose* pose = e.placed == Strack_entry::ARCH          ? &placement.arch
                                     : e.placed == Strack_entry::START_LINE  ? &placement.start_line
                                     : e.placed == Strack_entry::FINISH_LINE ? &placement.finish_line
                                                                             : nullptr;
            node->setRotation(core::vector3df(0, pose ? pose->rotation_y : 0, 0));
            node->setPosition(pose ? pose->position : e.place);
            set_track_flags(node);
            if (e.texture)
                node->setMaterialTexture(0, driver->getTexture(e.texture));
            if (rule.answers_rays)
                give_selector(node);
            node->setVisible(rule.drawn);
        }
        track_elements.push_back({&e, e.category, node});
    }
    // The design's roles, by the entries that fill them.
    auto role = [&](const char* name, Strack_entry::Eplaced placed) -> scene::IMeshSceneNode* {
        for (const Strack_element& e : track_elements)
            if (e.entry && std::strcmp(e.entry->name, name) == 0 && e.entry->placed == placed)
                return e.node;
        return nullptr;
    };
    border_node = role(archive_entry::walls, Strack_entry::FIXED);
    black_line_node = role(archive_entry::black_line, Strack_entry::FIXED);
    white_line_node = role(archive_entry::white_lines, Strack_entry::FIXED);
    arch_node = role(archive_entry::arch, Strack_entry::ARCH);
    green_line_node = role(archive_entry::start_finish_line, Strack_entry::START_LINE);
    red_line_node = role(archive_entry::start_finish_line, Strack_entry::FINISH_LINE);
    // A lap line's gate where the archive has one (under an arch or not), else the arch's.
    scene::IMeshSceneNode* lap_line = role(archive_entry::lap_gate, Strack_entry::ARCH);
    lap_gate_node = lap_line ? lap_line : arch_node;

    // The floor under the whole circuit: the design's 60 m square, larger for a larger circuit.
    if (border_node)
        border_node->updateAbsolutePosition();
    const f32 half = floor_half_width(border_node ? border_node->getTransformedBoundingBox() : core::aabbox3df());
    const u32 tiles = static_cast<u32>(std::lround(2 * half / floor_tile));
    ground_material.Wireframe = false;
    ground_material.Lighting = false;
    ground_material.FogEnable = true;
    ground_material.setTexture(0, driver->getTexture(archive_entry::floor_texture));
    scene::IMesh* plane = smgr->getGeometryCreator()->createPlaneMesh(
        core::dimension2df(floor_tile, floor_tile), core::dimension2du(tiles, tiles), &ground_material,
        core::dimension2df(static_cast<f32>(tiles), static_cast<f32>(tiles)));
    ground_node = smgr->addMeshSceneNode(plane, 0, category_rule(Ecategory::floor).node_id);
    plane->drop();
    track_elements.push_back({nullptr, Ecategory::floor, ground_node});

    // The race line, for the overlay: read as the runner reads it; one it cannot use is left out.
    race_line_points.clear();
    if (io::IReadFile* file = filesystem->existFile(archive_entry::race_line)
                                  ? filesystem->createAndOpenFile(archive_entry::race_line)
                                  : nullptr) {
        const long size = file->getSize();
        std::string text(static_cast<size_t>(std::max(0L, std::min(size, 16L << 20))), '\0');
        const bool read = size <= (16L << 20) && file->read(&text[0], static_cast<u32>(text.size())) == static_cast<s32>(text.size());
        file->drop();
        Ccentre_line line;
        std::string error;
        if (read && line.parse(text, error, true))
            for (size_t i = 0; i < line.size(); ++i)
                race_line_points.push_back(core::vector3df(static_cast<f32>(line.x(i)), 4, static_cast<f32>(line.z(i))));
    }

    // Nodes placed above are used by ray queries and the lap gate before the first drawing.
    smgr->getRootSceneNode()->updateAbsolutePosition();
    for (const Strack_element& e : track_elements)
        if (e.node && (category_rule(e.category).answers_rays || e.node == lap_gate_node))
            e.node->updateAbsolutePosition();
}

std::vector<const scene::IMeshSceneNode*> Capp::touched_elements() const
{
    std::vector<const scene::IMeshSceneNode*> out;
    for (const Strack_element& e : track_elements)
        if (e.node && category_rule(e.category).touched)
            out.push_back(e.node);
    return out;
}
