#include "app/race.h"

#include "app/trace.h"
#include "base/console_text.h"
#include "sim/lidar_animator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

using namespace irr;

// The race's building, with its internals.
struct Srace_builder {
    static bool build(Crace& race, Capp& app, int count, std::string& error, bool open_files);
    static bool build_apart(Crace& race, Capp& app, int count, std::string& error, bool open_files);
    /// Robot `size()`, built at `at` with the built-in autopilot, its walls and its name.
    /// `look`: its texture; null: its race colour.
    static Crobot& add_robot(Crace& race, Capp& app, const Srobot_start& at, video::ITexture* look = nullptr);
    static bool open_telemetry_files(Crace& race, Capp& app, std::string& error);
    static bool open_telemetry(Crace& race, Capp& app, int i, std::string& error);
};

video::ITexture* robot_colour_texture(video::IVideoDriver* driver, int index)
{
    const std::string name = "robot colour " + std::to_string(index);
    if (video::ITexture* t = driver->findTexture(name.c_str()))
        return t;
    video::IImage* image = driver->createImage(video::ECF_A8R8G8B8, core::dimension2du(2, 2));
    if (!image)
        return nullptr;
    image->fill(Crace::colour(index));
    video::ITexture* texture = driver->addTexture(name.c_str(), image);
    image->drop();
    return texture;
}

namespace {

// Beside and behind: room for a robot (about 300 by 200 mm as assembled) and a gap.
constexpr f32 grid_side_mm = 400;
constexpr f32 grid_row_mm = 1000;

// Where the grid's rows stand: robot 0's place, then every `grid_row_mm` back along the middle
// of the corridor, found by walking back in small steps and centring between the walls seen
// to each side at the lidars' height.
std::vector<Srobot_start> grid_line(const Capp& app, int rows)
{
    std::vector<Srobot_start> out(1, app.robot.start);
    const f32 y = app.robot.lidar_left_node ? app.robot.lidar_left_node->getAbsolutePosition().Y : app.robot.start.position.Y;
    const f32 h0 = app.robot.start.rotation_y * core::DEGTORAD;
    core::vector3df back(std::cos(h0), 0, std::sin(h0)); // against the travel direction
    core::vector3df p = app.robot.start.position;
    const f32 step = 25;
    f32 walked = 0;
    auto wall_at = [&](const core::vector3df& from, const core::vector3df& dir, f32& distance) {
        core::line3df ray(core::vector3df(from.X, y, from.Z), core::vector3df(from.X, y, from.Z) + dir * 4000);
        core::vector3df hit;
        core::triangle3df triangle;
        if (!app.collision_manager || !app.border_node ||
            !app.collision_manager->getSceneNodeAndCollisionPointFromRay(ray, hit, triangle,
                                                                        category_rule(Ecategory::wall).node_id, 0, false))
            return false;
        distance = core::vector3df(hit.X - ray.start.X, 0, hit.Z - ray.start.Z).getLength();
        return true;
    };
    while (static_cast<int>(out.size()) < rows) {
        core::vector3df previous = p;
        p += back * step;
        walked += step;
        const core::vector3df side(-back.Z, 0, back.X);
        f32 a = 0, b = 0;
        if (wall_at(p, side, a) && wall_at(p, -side, b))
            p += side * ((a - b) * 0.25f); // halfway to the middle each step: no overshoot
        core::vector3df d = p - previous;
        d.Y = 0;
        if (d.getLengthSQ() > 0)
            back = (back * 3 + d.normalize()).normalize();
        if (walked >= grid_row_mm * static_cast<f32>(out.size())) {
            Srobot_start at;
            at.position = core::vector3df(p.X, app.robot.start.position.Y, p.Z);
            at.rotation_y = std::atan2(back.Z, back.X) * core::RADTODEG;
            out.push_back(at);
        }
    }
    return out;
}

// The nodes a beam can hit (those with a triangle selector: the track) move under one node at
// the origin, where they keep their places, so that a beam's query walks them and no robot's
// nodes. Returns that node (the same one when called again).
scene::ISceneNode* gather_track(Capp& app)
{
    scene::ISceneNode* root = app.smgr->getRootSceneNode();
    scene::ISceneNode* hittable = nullptr;
    for (scene::ISceneNode* n : root->getChildren())
        if (n->getName() && std::strcmp(n->getName(), "hittable") == 0)
            hittable = n;
    if (!hittable) {
        hittable = app.smgr->addEmptySceneNode(root);
        hittable->setName("hittable");
    }
    std::vector<scene::ISceneNode*> track;
    for (scene::ISceneNode* n : root->getChildren())
        if (n->getTriangleSelector())
            track.push_back(n);
    for (scene::ISceneNode* n : track)
        n->setParent(hittable);
    hittable->updateAbsolutePosition();
    for (scene::ISceneNode* n : hittable->getChildren())
        n->updateAbsolutePosition();
    return hittable;
}

// The world of `app`'s run, as its track, placement and robot stand.
std::shared_ptr<const Sworld> make_world(Capp& app, std::shared_ptr<const Ccentre_line> centre_line)
{
    auto w = std::make_shared<Sworld>();
    w->collision = app.collision_manager;
    w->hittable = gather_track(app);
    w->walls = app.touched_elements();
    w->arch = app.lap_gate_node;
    w->start = app.robot.start;
    w->robot = app.robot.described();
    w->centre_line = std::move(centre_line);
    if (!app.placed_obstacles.empty()) {
        auto obstacles = std::make_shared<Cobstacle_shapes>();
        obstacles->assign(app.placed_obstacles);
        w->obstacles = std::move(obstacles);
    }
    return w;
}

} // namespace

bool Srace_builder::build(Crace& race, Capp& app, int count, std::string& error, bool open_files)
{
        race.world_ = make_world(app, nullptr);
    race.entries_.clear();
    race.owned_.clear();
    race.walls_.clear();
    count = std::max(1, std::min(count, Crace::max_robots));
    race.entries_.resize(1);
    race.entries_[0].robot = &app.robot;
    race.entries_[0].name = "Robot 0";
    race.entries_[0].telemetry_path = app.telemetry_path;
    race.walls_.push_back(robot_wall_contact(app.robot, race.world_->walls));
    if (count == 1) {
        // Alone, the robot sees what it always sees; its beams just skip its own nodes.
        app.robot.see_robots(nullptr, -1, race.world_->hittable);
        return true;
    }

    // The grid follows the corridor back from robot 0's place: a column on robot 0's line and
    // one beside it, on whichever side has room, each robot facing the way the track runs.
    const std::vector<Srobot_start> line = grid_line(app, (count - 1) / 2 + 1);
    auto place = [&](int i, f32 side_sign) {
        Srobot_start at = line[static_cast<size_t>(i / 2)];
        if (i % 2) {
            const f32 h = at.rotation_y * core::DEGTORAD;
            // To the left of the travel direction (-cos h, -sin h) is (-sin h, cos h)... on a
            // ground seen from above with z up; the sign only picks the side.
            at.position += core::vector3df(-std::sin(h), 0, std::cos(h)) * (grid_side_mm * side_sign);
        }
        return at;
    };
    for (int i = 1; i < count; ++i)
        add_robot(race, app, place(i, 1));

    auto touches = [&](int i) { return race.walls_[static_cast<size_t>(i)].measure().contact; };
    auto first_touching = [&] {
        for (int i = 1; i < count; ++i)
            if (touches(i))
                return i;
        return 0;
    };
    int touching = first_touching();
    if (touching) {
        for (int i = 1; i < count; i += 2)
            race.robot(i).place(place(i, -1));
        touching = first_touching();
    }
    if (touching)
        error = "a grid of " + std::to_string(count) + " robots does not fit between the walls behind the start (robot " +
                std::to_string(touching) + " would touch a wall)";
    const bool fits = touching == 0;
    // Measuring moved the walls' search state: start every robot's afresh.
    std::vector<Cwall_contact> fresh;
    for (int i = 0; i < count; ++i) {
        fresh.push_back(robot_wall_contact(race.robot(i), race.world_->walls));
        fresh.back().share_field(race.walls_[0]);
    }
    race.walls_.swap(fresh);
    if (!fits)
        return false;

    for (int i = 1; i < count; ++i) {
        race.entry(i).telemetry_path = Crace::telemetry_path(app.telemetry_path, i);
        if (open_files && !open_telemetry(race, app, i, error))
            return false;
    }
    // The on-board camera follows its robot after the robot has moved in the frame's animation
    // pass, whichever robot it rides on: it goes after the robots added here.
    if (app.onboard_camera)
        app.onboard_camera->setParent(app.smgr->getRootSceneNode());
    race.shapes_.resize(count);
    for (int i = 0; i < count; ++i)
        race.robot(i).see_robots(&race.shapes_, i, race.world_->hittable);
    race.capture();
    return true;
}

bool Srace_builder::build_apart(Crace& race, Capp& app, int count, std::string& error, bool open_files)
{
    if (!build(race, app, 1, error, open_files))
        return false;
    race.apart_ = true;
    count = std::max(1, std::min(count, Crace::max_batch));
    for (int i = 1; i < count; ++i) {
        // A batch robot looks like a lone robot: what its own cameras see of its body too.
        add_robot(race, app, race.world_->start, app.driver->getTexture("black.bmp")).see_robots(nullptr, -1, race.world_->hittable);
        race.entry(i).telemetry_path = Crace::telemetry_path(app.telemetry_path, i);
        if (open_files && !open_telemetry(race, app, i, error))
            return false;
    }
    return true;
}

Crobot& Srace_builder::add_robot(Crace& race, Capp& app, const Srobot_start& at, video::ITexture* look)
{
    const int i = race.size();
    race.owned_.emplace_back(new Crobot());
    Crobot& r = *race.owned_.back();
    r.build(app.smgr, look ? look : robot_colour_texture(app.driver, i % Crace::max_robots), race.world_->collision, at,
            race.world_->robot);
    r.robot_node->setID(0); // picked by no ray query: only tracks are
    r.lap_prefix = "Robot " + std::to_string(i) + ": ";
    r.reset_laps(0);
    r.autopilot = &race.built_in_;
    race.entries_.emplace_back();
    race.entries_.back().robot = &r;
    race.entries_.back().name = "Robot " + std::to_string(i);
    race.walls_.push_back(robot_wall_contact(r, race.world_->walls));
    // One distance field for all: the robots are alike.
    race.walls_.back().share_field(race.walls_[0]);
    return r;
}

bool Srace_builder::open_telemetry_files(Crace& race, Capp& app, std::string& error)
{
    if (!app.robot.telemetry_file && !app.open_telemetry())
        return false;
    for (int i = 1; i < race.size(); ++i)
        if (!race.entry(i).robot->telemetry_file && !open_telemetry(race, app, i, error))
            return false;
    return true;
}

bool Srace_builder::open_telemetry(Crace& race, Capp& app, int i, std::string& error)
{
    Crace::Sentry& e = race.entry(i);
    e.robot->telemetry_file = app.filesystem->createAndWriteFile(e.telemetry_path.c_str(), false);
    if (e.robot->telemetry_file)
        return true;
    error = "cannot create the telemetry file " + e.telemetry_path + " (" + std::strerror(errno) + ")";
    return false;
}

std::shared_ptr<const Ccentre_line> load_archive_line(Capp& app, const char* name, bool with_speed, const char* what,
                                                      const char* without)
{
    if (!app.filesystem->existFile(name))
        return nullptr; // walls from CAD: no line to measure along
    std::string text;
    const bool read = read_archive_entry(app.filesystem, name, text);
    auto line = std::make_shared<Ccentre_line>();
    std::string error = read ? "" : "cannot be read whole";
    if (!read || !line->parse(text, error, with_speed)) {
        console_printf("The archive's %s cannot be used (%s): %s\n", what, console_text(error, 120).c_str(), without);
        return nullptr;
    }
    return line;
}

bool add_opponents(Crace& race, Capp& app, const std::vector<Sopponent>& opponents,
                   std::shared_ptr<const Ccentre_line> line, std::string& error)
{
    if (opponents.empty())
        return true;
    if (!line) {
        error = "an opponent drives along the archive's centre line, and the archive has none";
        return false;
    }
    int hint = -1;
    const double start = line->locate(app.robot.start.position.X, app.robot.start.position.Z, hint);
    for (const Sopponent& op : opponents)
        race.add_opponent(app.add_opponent_node(op), line, start + op.ahead, op.speed);
    return true;
}

Scorridor measure_corridor(Capp& app, const Ccentre_line& line)
{
    Scorridor c;
    scene::ISceneNode* hittable = gather_track(app);
    const s32 mask = ray_mask(SEES_WALLS);
    Sray_scratch scratch;
    constexpr f32 reach = 5000, height = 50;
    const double length = line.length();
    for (double along = 0; along < length; along += c.step) {
        double x = 0, z = 0, v = 0, ax = 0, az = 0;
        line.point_at(along, x, z, v);
        line.point_at(std::fmod(along + 100, length), ax, az, v);
        const double dx = ax - x, dz = az - z, d = std::hypot(dx, dz);
        const core::vector3df at(static_cast<f32>(x), height, static_cast<f32>(z));
        // To the left of travel is (-dz, dx).
        const core::vector3df left(static_cast<f32>(d > 0 ? -dz / d : 0), 0, static_cast<f32>(d > 0 ? dx / d : 0));
        for (const int side : {1, -1}) {
            const core::line3df ray(at, at + left * (reach * static_cast<f32>(side)));
            core::vector3df hit;
            core::triangle3df triangle;
            const bool met = ray_query(hittable, ray, mask, hit, triangle, scratch) != nullptr;
            (side > 0 ? c.left : c.right).push_back(met ? hit.getDistanceFrom(at) : reach);
        }
    }
    return c;
}

std::shared_ptr<const Cepisode_drawer> make_episode_drawer(Capp& app, const Srandomisation& r, const std::string& name,
                                                           std::shared_ptr<const Ccentre_line> line,
                                                           std::uint64_t first_seed, std::string& error)
{
    if (!randomisation_fits(r, app.robot.description(), name, error))
        return nullptr;
    Scorridor corridor;
    double start = 0;
    if (!r.obstacles.empty()) {
        if (!line) {
            error = name + ", line " + std::to_string(r.obstacles[0].line) +
                    ": obstacles are drawn along the archive's centre line, and the archive has none";
            return nullptr;
        }
        corridor = measure_corridor(app, *line);
        int hint = -1;
        start = line->locate(app.robot.start.position.X, app.robot.start.position.Z, hint);
    }
    auto drawer = std::make_shared<const Cepisode_drawer>(r, line, std::move(corridor), start);
    // The first robot's first episode tells whether the obstacles fit at all.
    const Sepisode first = drawer->draw(first_seed);
    if (first.missing > 0) {
        int line_of = 0, before = 0;
        for (const Srandom_obstacles& o : r.obstacles) {
            before += o.count;
            if (line_of == 0 && before > static_cast<int>(first.obstacles.size()))
                line_of = o.line;
        }
        error = name + ", line " + std::to_string(line_of) + ": " + std::to_string(first.missing) + " of " +
                std::to_string(before) + " obstacles found no place in " + std::to_string(randomise_limits::tries) +
                " tries (the corridor is too narrow for them, or the gap or the start's clear stretch too long)";
        return nullptr;
    }
    return drawer;
}

void randomise_race(Crace& race, Capp& app, std::shared_ptr<const Cepisode_drawer> drawer,
                    const std::vector<std::uint64_t>& seeds)
{
    const Srandomisation& r = drawer->randomisation();
    race.randomise(drawer, seeds);
    // Nodes that show each robot's obstacles in its pictures and a video's view, one per
    // obstacle a line draws, out of the beams' and the wall contact's way.
    std::vector<scene::ISceneNode*> nodes;
    std::vector<int> lines;
    for (const Srandom_obstacles& kind : r.obstacles)
        for (int n = 0; n < kind.count; ++n) {
            Sobstacle at_origin = kind.shape;
            at_origin.x = at_origin.z = at_origin.heading = 0;
            scene::IMeshSceneNode* node = add_obstacles(app.smgr, {at_origin});
            node->setID(0);
            node->setTriangleSelector(nullptr);
            node->setVisible(false);
            nodes.push_back(node);
            lines.push_back(kind.line);
        }
    race.set_drawn_nodes(std::move(nodes), std::move(lines));
}

bool build_race(Crace& race, Capp& app, int count, std::string& error, bool open_files)
{
    return Srace_builder::build(race, app, count, error, open_files);
}

bool build_batch(Crace& race, Capp& app, int count, std::string& error, bool open_files)
{
    return Srace_builder::build_apart(race, app, count, error, open_files);
}

bool open_telemetry_files(Crace& race, Capp& app, std::string& error)
{
    return Srace_builder::open_telemetry_files(race, app, error);
}
