// The static scene: border, painted lines, the arch that serves as lap gate, and the ground.
#include "app/app.h"

#include "world/bvh_selector.h"
#include "world/centre_line.h"
#include "base/console_text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Every obstacle in one node: each a box or an upright cylinder in its colour, standing on the
// floor where it stands in the world, so that a beam's query and the wall contact search one
// selector however many there are.
scene::IMeshSceneNode* add_obstacles(scene::ISceneManager* smgr, const std::vector<Sobstacle>& obstacles)
{
    scene::SMesh* all = new scene::SMesh();
    const scene::IGeometryCreator* shapes = smgr->getGeometryCreator();
    scene::IMeshManipulator* tools = smgr->getMeshManipulator();
    for (const Sobstacle& o : obstacles) {
        const video::SColor colour(255, o.colour[0], o.colour[1], o.colour[2]);
        const f32 height = static_cast<f32>(o.height);
        scene::IMesh* mesh =
            o.shape == Sobstacle::BOX
                ? shapes->createCubeMesh(core::vector3df(static_cast<f32>(o.length), height, static_cast<f32>(o.width)))
                : shapes->createCylinderMesh(static_cast<f32>(o.length / 2), height, 16, colour, true);
        tools->setVertexColors(mesh, colour);
        core::matrix4 place;
        place.setRotationDegrees(core::vector3df(0, static_cast<f32>(-o.heading), 0));
        place.setTranslation(core::vector3df(static_cast<f32>(o.x), o.shape == Sobstacle::BOX ? height / 2 : 0, static_cast<f32>(o.z)));
        tools->transform(mesh, place);
        for (u32 b = 0; b < mesh->getMeshBufferCount(); ++b)
            all->addMeshBuffer(mesh->getMeshBuffer(b));
        mesh->drop();
    }
    all->recalculateBoundingBox();
    scene::IMeshSceneNode* node = smgr->addMeshSceneNode(all, 0, category_rule(Ecategory::obstacle).node_id);
    all->drop();
    set_track_flags(node);
    node->updateAbsolutePosition();
    give_selector(node);
    return node;
}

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

    // Obstacles: the archive's, then this run's, each a mesh of its own that rays find and
    // robots touch as they do the walls.
    placed_obstacles.clear();
    if (filesystem->existFile(archive_entry::obstacles)) {
        std::string text, error;
        if (read_archive_entry(filesystem, archive_entry::obstacles, text)) {
            std::vector<Sobstacle> from_archive;
            if (parse_obstacles(text, archive_entry::obstacles, from_archive, error))
                placed_obstacles = from_archive;
            else
                console_printf("The archive's obstacles cannot be used (%s): none stands on the track.\n",
                               console_text(error, 160).c_str());
        }
    }
    placed_obstacles.insert(placed_obstacles.end(), obstacles.begin(), obstacles.end());
    if (!placed_obstacles.empty())
        track_elements.push_back({nullptr, Ecategory::obstacle, add_obstacles(smgr, placed_obstacles)});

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
    std::string race_text;
    if (filesystem->existFile(archive_entry::race_line) && read_archive_entry(filesystem, archive_entry::race_line, race_text)) {
        Ccentre_line line;
        std::string error;
        if (line.parse(race_text, error, true))
            for (size_t i = 0; i < line.size(); ++i)
                race_line_points.push_back(core::vector3df(static_cast<f32>(line.x(i)), 4, static_cast<f32>(line.z(i))));
    }

    // Nodes placed above are used by ray queries and the lap gate before the first drawing.
    smgr->getRootSceneNode()->updateAbsolutePosition();
    for (const Strack_element& e : track_elements)
        if (e.node && (category_rule(e.category).answers_rays || e.node == lap_gate_node))
            e.node->updateAbsolutePosition();
}

namespace {

// The whole of option `option`'s file, at most 4 MB; false with its one line on standard error.
bool read_option_file(const std::string& path, const char* option, const char* program, std::string& text)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in || std::filesystem::is_directory(path, ec) || size > (4u << 20)) {
        console_error(std::string(program) + ": --" + option + " " + path + ": " +
                      (!ec && size > (4u << 20) ? "larger than 4 MB" : "cannot be read"));
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

bool read_randomisation_file(const std::string& path, const char* program, Srandomisation& out)
{
    std::string text, error;
    if (!read_option_file(path, "randomise", program, text))
        return false;
    if (!parse_randomisation(text, path, out, error)) {
        console_error(std::string(program) + ": " + console_text(error, 300));
        return false;
    }
    return true;
}

bool read_obstacles_file(const std::string& path, const char* program, std::vector<Sobstacle>& out,
                         std::vector<Sopponent>* opponents)
{
    std::string text, error;
    if (!read_option_file(path, "obstacles", program, text))
        return false;
    if (!parse_obstacles(text, path, out, error, opponents)) {
        console_error(std::string(program) + ": " + console_text(error, 300));
        return false;
    }
    return true;
}

bool Capp::obstacles_placed(const std::string& file, const char* program) const
{
    if (obstacles.empty())
        return true;
    const core::aabbox3df walls = border_node ? border_node->getTransformedBoundingBox() : core::aabbox3df();
    const double circuit[4] = {walls.MinEdge.X, walls.MinEdge.Z, walls.MaxEdge.X, walls.MaxEdge.Z};
    const Srobot_description& d = robot.description();
    for (const Sobstacle& o : obstacles) {
        const std::string why = obstacle_misplaced(o, circuit, robot.start.position.X, robot.start.position.Z,
                                                   -robot.start.rotation_y, d.length, d.width);
        if (!why.empty()) {
            console_error(std::string(program) + ": " + console_text(file, 200) + ", line " + std::to_string(o.line) +
                          ": " + why);
            return false;
        }
    }
    return true;
}

scene::IMeshSceneNode* Capp::add_opponent_node(const Sopponent& op)
{
    scene::IMesh* mesh = smgr->getGeometryCreator()->createCubeMesh(
        core::vector3df(static_cast<f32>(op.length), static_cast<f32>(op.height), static_cast<f32>(op.width)));
    smgr->getMeshManipulator()->setVertexColors(mesh, video::SColor(255, op.colour[0], op.colour[1], op.colour[2]));
    // Not a track element: no selector, so beams find it as they find robots, by its shape.
    scene::IMeshSceneNode* node = smgr->addMeshSceneNode(mesh, 0, 0);
    mesh->drop();
    node->setPosition(core::vector3df(0, static_cast<f32>(op.height / 2), 0));
    set_track_flags(node);
    return node;
}

// The whole of an archive's entry, at most 16 MB; false when it cannot be read.
bool read_archive_entry(io::IFileSystem* files, const char* name, std::string& text)
{
    io::IReadFile* file = files->createAndOpenFile(name);
    if (!file)
        return false;
    const long size = file->getSize();
    text.assign(static_cast<size_t>(std::max(0L, std::min(size, 16L << 20))), '\0');
    const bool read = size <= (16L << 20) && file->read(&text[0], static_cast<u32>(text.size())) == static_cast<s32>(text.size());
    file->drop();
    return read;
}

std::vector<const scene::IMeshSceneNode*> Capp::touched_elements() const
{
    std::vector<const scene::IMeshSceneNode*> out;
    for (const Strack_element& e : track_elements)
        if (e.node && category_rule(e.category).touched)
            out.push_back(e.node);
    return out;
}
