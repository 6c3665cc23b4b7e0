#include "sim/robot.h"
#include "base/console_text.h"

#include "sim/autopilot.h"
#include "sim/front_wheel_animator.h"
#include "sim/motion_kind.h"
#include "sim/odometry.h"
#include "sim/lidar_animator.h"
#include "sim/robot_animator.h"
#include "sim/scan_animator.h"
#include "sim/world.h"
#include "world/track_elements.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace irr;

namespace {

void set_robot_look(scene::ISceneNode* node, video::ITexture* texture)
{
    node->setMaterialFlag(video::EMF_WIREFRAME, false);
    node->setMaterialFlag(video::EMF_LIGHTING, false);
    node->setMaterialFlag(video::EMF_FOG_ENABLE, false);
    node->setMaterialTexture(0, texture);
}

// The robots' nodes stand under this one: the engine's animation pass (the window's drawing)
// only brings their transformations up to date, and never runs their animators. Each robot
// runs them itself, stage by stage, in its step (`Crobot::move_and_measure`).
class Crobots_node : public scene::ISceneNode {
public:
    Crobots_node(scene::ISceneNode* parent, scene::ISceneManager* smgr) : ISceneNode(parent, smgr, -1)
    {
        setName(name);
        setAutomaticCulling(scene::EAC_OFF);
    }
    void OnAnimate(u32) override
    {
        if (IsVisible)
            place(this);
    }
    void render() override {}
    const core::aabbox3df& getBoundingBox() const override { return box_; }
    static constexpr const char* name = "robots";

private:
    static void place(scene::ISceneNode* node)
    {
        node->updateAbsolutePosition();
        for (scene::ISceneNode* child : node->getChildren())
            place(child);
    }
    core::aabbox3df box_{0, 0, 0, 0, 0, 0};
};

// The scene's one parent of robots, made at the first robot.
scene::ISceneNode* robots_parent(scene::ISceneManager* smgr)
{
    scene::ISceneNode* root = smgr->getRootSceneNode();
    for (scene::ISceneNode* n : root->getChildren())
        if (n->getName() && std::strcmp(n->getName(), Crobots_node::name) == 0)
            return n;
    scene::ISceneNode* made = new Crobots_node(root, smgr);
    made->drop(); // the scene holds it
    return made;
}

void attach(scene::ISceneNode* node, scene::ISceneNodeAnimator* animator)
{
    node->addAnimator(animator);
    animator->drop();
}

// A node's animators in the order they were added; one may remove itself meanwhile.
void run_animators(scene::ISceneNode* node, u32 now)
{
    const core::list<scene::ISceneNodeAnimator*>& animators = node->getAnimators();
    for (auto it = animators.begin(); it != animators.end();) {
        scene::ISceneNodeAnimator* a = *it;
        ++it;
        a->animateNode(node, now);
    }
}

// Driver's command is added to the autopilot's outside a 0.05 dead zone, then limited.
f32 blend(f32 pilot, f32 manual)
{
    if (std::fabs(static_cast<double>(manual)) > 0.05) {
        f32 sum = pilot + manual;
        if (sum > 1)
            sum = 1;
        else if (sum < -1)
            sum = -1;
        return sum;
    }
    return pilot;
}

// Appends "%0.6f;" of the value.
int append_fixed(char* at, f32 value)
{
    const int n = format_fixed6(at, value);
    at[n] = ';';
    return n + 1;
}

} // namespace


Crobot::Crobot()
    : robot_node(0), rear_wheel_node_1(0), rear_wheel_node_2(0), front_wheel_node_1(0), front_wheel_node_2(0),
      lidar_left_node(0), lidar_right_node(0), lidar_top_node(0), lidar_front_node(0), lidar_left(0), lidar_right(0),
      lidar_top(0), lidar_front(0), robot_animator(0), front_wheel_animator_1(0), front_wheel_animator_2(0),
      autopilot(0), telemetry_file(0), described_(std::make_shared<const Srobot_description>(design_robot()))
{
}

Crobot::~Crobot()
{
    if (telemetry_file)
        telemetry_file->drop();
    telemetry_file = 0;
}

void Crobot::build(scene::ISceneManager* smgr, video::ITexture* texture, scene::ISceneCollisionManager* collision_manager,
                   const Srobot_start& start_pose, const Srobot_description& robot)
{
    build(smgr, texture, collision_manager, start_pose, std::make_shared<const Srobot_description>(robot));
}

void Crobot::build(scene::ISceneManager* smgr, video::ITexture* texture, scene::ISceneCollisionManager* collision_manager,
                   const Srobot_start& start_pose, std::shared_ptr<const Srobot_description> robot)
{
    described_ = std::move(robot);
    const Srobot_description& d = *described_;
    auto f = [](double v) { return static_cast<f32>(v); };
    const scene::IGeometryCreator* geometry = smgr->getGeometryCreator();
    scene::IMesh* chassis = geometry->createCubeMesh(core::vector3df(f(d.length), f(d.height), f(d.width)));
    scene::IMesh* rear_wheel =
        geometry->createCylinderMesh(f(d.wheel_radius), f(d.rear_wheel_width), 32, video::SColor(0xFFFFFFFF), true, 0.f);
    scene::IMesh* front_wheel =
        geometry->createCylinderMesh(f(d.wheel_radius), f(d.front_wheel_width), 32, video::SColor(0xFFFFFFFF), true, 0.f);
    start = start_pose;

    robot_node = smgr->addMeshSceneNode(chassis, robots_parent(smgr), -1);
    set_robot_look(robot_node, texture);
    set_pose(start.position, core::vector3df(0, start.rotation_y, 180));

    // The robot's frame: +x forward, -y up, +z to the right. A wheel cylinder stands on its
    // node along +y, turned onto +z: its node sits at its inner or outer face.
    const f32 half_base = f(d.wheelbase / 2), half_track = f(d.track / 2);
    const f32 rear_half = f(d.rear_wheel_width / 2), front_half = f(d.front_wheel_width / 2);
    struct Part {
        scene::IMeshSceneNode** field;
        scene::IMesh* mesh;
        core::vector3df rotation, position;
    };
    const Part wheels[] = {
        {&rear_wheel_node_1, rear_wheel, {90, 0, 0}, {0.0f - half_base, 0, 0.0f - half_track - rear_half}},
        {&rear_wheel_node_2, rear_wheel, {90, 0, 0}, {0.0f - half_base, 0, half_track - rear_half}},
        {&front_wheel_node_1, front_wheel, {90, 0, 0}, {half_base, 0, 0.0f - half_track - front_half}},
        {&front_wheel_node_2, front_wheel, {90, 0, 0}, {half_base, 0, half_track - front_half}},
    };
    auto add = [&](scene::IMesh* mesh, const core::vector3df& rotation, const core::vector3df& position) {
        scene::IMeshSceneNode* node = smgr->addMeshSceneNode(mesh, robot_node, -1);
        set_robot_look(node, texture);
        node->setRotation(rotation);
        node->setPosition(position);
        return node;
    };
    for (const Part& p : wheels)
        *p.field = add(p.mesh, p.rotation, p.position);
    chassis->drop();
    rear_wheel->drop();
    front_wheel->drop();

    // Each sensor's readings and noise stream in the state, laid out once: the animators
    // measure into them from now on.
    const std::vector<Sdescribed_sensor> described = described_sensors(d);
    state.noise.clear();
    state.reading_at.assign(1, 0);
    for (const Sdescribed_sensor& s : described) {
        state.reading_at.push_back(state.reading_at.back() + s.size);
        state.noise.emplace_back(0.0, s.noise);
    }
    // Laid out once: the animators hold pointers into it.
    state.readings.assign(state.reading_at.back(), 0.0f);

    robot_animator = new Crobot_animator(&state.motion);
    robot_animator->hold_pose(&state.position, &state.rotation);
    robot_animator->motion = d.motion;
    drive_limits_known_ = false;
    const Smotion_kind* kind = motion_kind(d.motion_kind);
    if (kind && kind->step) {
        robot_animator->kind = kind;
        robot_animator->robot = described_.get();
    }
    attach(robot_node, robot_animator);

    front_wheel_animator_1 = new Cfront_wheel_animator(&state.wheel_steering[0]);
    front_wheel_animator_2 = new Cfront_wheel_animator(&state.wheel_steering[1]);
    if (kind && kind->wheel_angle)
        for (Cfront_wheel_animator* w : {front_wheel_animator_1, front_wheel_animator_2})
            w->follow_angle(&state.motion, kind->wheel_angle);
    front_wheel_node_1->addAnimator(front_wheel_animator_1);
    front_wheel_node_2->addAnimator(front_wheel_animator_2);
    front_wheel_animator_1->drop();
    front_wheel_animator_2->drop();

    // Each kind makes its sensors, kind by kind, into its runs of the state.
    class Cbuild : public Csensor_build {
    public:
        Cbuild(Crobot& robot, scene::ISceneManager* smgr, scene::ISceneCollisionManager* collision,
               video::ITexture* texture)
            : robot_(robot), smgr_(smgr), collision_(collision), texture_(texture)
        {
        }
        scene::ISceneManager* scene() const override { return smgr_; }
        scene::ISceneCollisionManager* collision() const override { return collision_; }
        scene::IMeshSceneNode* add_part(scene::IMesh* mesh, const core::vector3df& rotation,
                                        const core::vector3df& position) override
        {
            scene::IMeshSceneNode* node = smgr_->addMeshSceneNode(mesh, robot_.robot_node, -1);
            set_robot_look(node, texture_);
            node->setRotation(rotation);
            node->setPosition(position);
            return node;
        }
        f32* readings(size_t i) override { return robot_.state.readings.data() + robot_.state.reading_at[first + i]; }
        Clidar_noise* noise(size_t i) override { return &robot_.state.noise[first + i]; }
        void add_sensor(Csensor* sensor, scene::IMeshSceneNode* part) override
        {
            robot_.sensors.push_back(sensor);
            if (part)
                robot_.sensor_nodes.push_back(part);
        }
        size_t first = 0; // the kind's first sensor among the robot's

    private:
        Crobot& robot_;
        scene::ISceneManager* smgr_;
        scene::ISceneCollisionManager* collision_;
        video::ITexture* texture_;
    } sensor_build(*this, smgr, collision_manager, texture);
    sensors.clear();
    sensor_nodes.clear();
    for (const Ssensor_kind* k : sensor_kinds()) {
        sensor_build.first = sensors.size();
        k->build(*this, sensor_build);
    }

    // The children got their transformations when the chassis had not been placed yet; without
    // this the first measurement would start at the world origin.
    robot_node->updateAbsolutePosition();
    const scene::ISceneNodeList& children = robot_node->getChildren();
    for (scene::ISceneNodeList::ConstIterator it = children.begin(); it != children.end(); ++it)
        (*it)->updateAbsolutePosition();
}

void Crobot::place(const Srobot_start& at)
{
    start = at;
    set_pose(start.position, core::vector3df(0, start.rotation_y, 180));
    // The children follow only when told: the next measurement must start from here.
    robot_node->updateAbsolutePosition();
    for (scene::ISceneNode* child : robot_node->getChildren())
        child->updateAbsolutePosition();
}

void Crobot::see_robots(const Crobot_shapes* shapes, int index, scene::ISceneNode* query_root)
{
    for (Csensor* s : sensors)
        s->see(shapes, index, query_root);
}

void Crobot::take_constants(std::shared_ptr<const Srobot_description> robot)
{
    described_ = std::move(robot);
    drive_limits_known_ = false;
    robot_animator->motion = described_->motion;
    if (robot_animator->kind)
        robot_animator->robot = described_.get();
}

void Crobot::see_obstacles(const Cobstacle_shapes* own)
{
    for (Csensor* s : sensors)
        s->see_obstacles(own);
}

int Crobot::parts(const scene::ISceneNode* out[max_parts]) const
{
    const scene::ISceneNode* all[9] = {robot_node,         rear_wheel_node_1, rear_wheel_node_2,
                                       front_wheel_node_1, front_wheel_node_2, lidar_left_node,
                                       lidar_right_node,   lidar_front_node,  lidar_top_node};
    int n = 0;
    for (const scene::ISceneNode* p : all)
        if (p)
            out[n++] = p;
    for (const scene::IMeshSceneNode* p : sensor_nodes)
        if (p != lidar_left_node && p != lidar_right_node && p != lidar_front_node && p != lidar_top_node &&
            n < max_parts)
            out[n++] = p;
    return n;
}

std::vector<Clidar_noise*> Crobot::noise_streams() const
{
    // The design's four first, as runs have always seeded them.
    std::vector<Clidar_noise*> out;
    for (Clidar_animator* l : {lidar_left, lidar_right, lidar_front, lidar_top})
        if (l)
            l->noise_streams(out);
    for (Csensor* s : sensors)
        if (s != lidar_left && s != lidar_right && s != lidar_front && s != lidar_top)
            s->noise_streams(out);
    return out;
}

f32 Crobot::left_reading() const
{
    if (lidar_left)
        return lidar_left->distance;
    return scan_left >= 0 ? scanners[0]->distances[static_cast<size_t>(scan_left)] : 0.0f;
}

f32 Crobot::right_reading() const
{
    if (lidar_right)
        return lidar_right->distance;
    return scan_right >= 0 ? scanners[0]->distances[static_cast<size_t>(scan_right)] : 0.0f;
}

bool Crobot::take_pilot_request(u32 now, f32 command[2])
{
    const Epilot_request asked = pilot_request;
    pilot_request = PILOT_NONE;
    if (asked == PILOT_RESET) {
        reset_to_rest(now);
        command[0] = command[1] = 0;
    }
    step_held_ = asked == PILOT_HOLD;
    return !step_held_;
}

Sframe_commands Crobot::command(u32 now)
{
    f32 command[2] = {0, 0};
    step_held_ = false;
    if (autopilot && autopilot_enabled) {
        Sautopilot_input input;
        input.start = 0;
        input.time = now;
        input.left = left_reading();
        input.right = right_reading();
        input.front = lidar_front ? lidar_front->distance : 0.0f;
        input.top = lidar_top ? lidar_top->distance : 0.0f;
        input.speed = robot_animator->speed;
        input.manual_steering = manual_steering;
        input.manual_throttle = manual_throttle;
        autopilot->control(input, command);
        Sackermann_command asked;
        if (autopilot->physical(asked)) {
            const double dt = std::max(0.001, static_cast<double>(now - state.motion.last_time) / 1000.0);
            ackermann_commands(description(), drive_limits(), state.motion, state.drive, asked, dt, command[0], command[1]);
        }
        if (!take_pilot_request(now, command))
            return {0, 0};
    }
    const f32 steering_command = blend(command[0], manual_steering);
    const f32 throttle_command = blend(command[1], manual_throttle);

    const f32 a = description().motion.command_gain, b = description().motion.wheel_gain;
    robot_animator->throttle = robot_animator->throttle * (1 - a) + a * throttle_command;
    robot_animator->steering = (1 - a) * robot_animator->steering + a * steering_command;
    if (!robot_animator->kind || !robot_animator->kind->wheel_angle) {
        front_wheel_animator_1->steering = front_wheel_animator_1->steering * (1 - b) + b * steering_command;
        front_wheel_animator_2->steering = front_wheel_animator_2->steering * (1 - b) + b * steering_command;
    }
    return {steering_command, throttle_command};
}

Sframe_commands Crobot::step(u32 now, const Sworld& world) { return step(now, world.arch); }

Sframe_commands Crobot::step(u32 now, const scene::ISceneNode* arch)
{
    check_lap_gate(now, arch);
    const Sframe_commands c = command(now);
    if (step_held_)
        return c;
    move_and_measure(now);
    write_telemetry(now, c.steering, c.throttle);
    return c;
}

void Crobot::move_and_measure(u32 now)
{
    // The engine's animation pass over the robot's nodes, stage by stage. Motion: the
    // chassis' animators, then its transformation.
    if (!robot_node->isVisible())
        return;
    ++state.measure_clock;
    const bool after = description().readings_after_move;
    // The odometry reads where the robot stands before the move, as the sensors measure.
    if (!after)
        for (const std::unique_ptr<Codometry>& o : odometers)
            o->measure(*this);
    if (state.stopped)
        state.motion.last_time = now; // it stands: its next move after a reset is one step's
    else
        run_animators(robot_node, now);
    robot_node->updateAbsolutePosition();
    if (after)
        for (const std::unique_ptr<Codometry>& o : odometers)
            o->measure(*this);
    // The parts in the order they were attached (wheels, then sensors): each one's animators
    // on its transformation of the previous step, so that the sensors measure from where the
    // robot stood before this move; then its transformation follows the chassis. A robot
    // whose readings are taken after the move has its parts follow first.
    for (scene::ISceneNode* part : robot_node->getChildren()) {
        if (!part->isVisible())
            continue;
        if (after)
            part->updateAbsolutePosition();
        run_animators(part, now);
        part->updateAbsolutePosition();
        for (scene::ISceneNode* inner : part->getChildren())
            inner->OnAnimate(now);
    }
}

void Crobot::look_ahead()
{
    if (!robot_node || !robot_node->isVisible())
        return;
    for (Csensor* s : sensors)
        s->look_ahead();
}

void Crobot::check_lap_gate(u32 now, const scene::ISceneNode* arch)
{
    // Without an arch there is no gate, so no pass is ever accepted.
    if (!arch || !robot_node)
        return;
    if (!inside_lap_gate(*arch, robot_node->getAbsolutePosition())) {
        in_gate = false;
        return;
    }
    if (in_gate)
        return;
    if (!(static_cast<u32>(last_gate_time + 1000u) < now))
        return;

    in_gate = true;
    const f32 lap = static_cast<f32>(static_cast<u32>(now - last_gate_time)) * 0.001f;
    last_gate_time = now;
    if (first_gate_pending) {
        first_gate_pending = false;
        return;
    }
    ++lap_count;
    if (best_lap_time == 0 || lap < best_lap_time)
        best_lap_time = lap;
    lap_times.push_back(lap);
    const std::string text = lap_prefix + lap_line(lap_count, lap_times.getLast(), best_lap_time);
    if (lap_output) {
        *lap_output += text;
        return;
    }
    console_write(text.c_str());
}

bool inside_lap_gate(const core::aabbox3df& box, const core::vector3df& p)
{
    // Comparisons with NaN are false, so a coordinate that is not a number counts as outside.
    return box.MinEdge.X <= p.X && p.X <= box.MaxEdge.X && box.MinEdge.Y <= p.Y && p.Y <= box.MaxEdge.Y &&
           box.MinEdge.Z <= p.Z && p.Z <= box.MaxEdge.Z;
}

bool inside_lap_gate(const scene::ISceneNode& gate, const core::vector3df& p)
{
    // The arch's gate is its box as the world's axes bound it (the design's); a lap line's is
    // its own box, turned with the track, so that it stands only across the track.
    if (gate.getID() != category_rule(Ecategory::lap_line).node_id)
        return inside_lap_gate(gate.getTransformedBoundingBox(), p);
    core::matrix4 to_gate;
    if (!gate.getAbsoluteTransformation().getInverse(to_gate))
        return false;
    core::vector3df local = p;
    to_gate.transformVect(local);
    return inside_lap_gate(gate.getBoundingBox(), local);
}

std::string lap_line(u32 lap_count, f32 lap, f32 best)
{
    char text[96];
    std::snprintf(text, sizeof text, "#%u %g (%g)\n", lap_count, static_cast<double>(lap), static_cast<double>(best));
    return text;
}

void Crobot::reset_laps(u32 now)
{
    first_gate_pending = true;
    last_gate_time = now;
    lap_count = 0;
    best_lap_time = 0;
    lap_times.clear();
}

void Crobot::move_to(const core::vector3df& position)
{
    set_pose(position, robot_node->getRotation());
    robot_node->updateAbsolutePosition();
    for (scene::ISceneNode* child : robot_node->getChildren())
        child->updateAbsolutePosition();
}

void Crobot::stop_moving()
{
    state.stopped = true;
    if (robot_animator) {
        robot_animator->speed = 0;
        robot_animator->acceleration = 0;
        robot_animator->yaw_rate = 0;
    }
    state.motion.sliding.yaw_rate = state.motion.sliding.slip = 0;
}

void Crobot::reset_to_start(u32 now)
{
    reset_laps(now);
    state.stopped = false;
    if (robot_animator) {
        robot_animator->speed = 0;
        robot_animator->acceleration = 0;
        state.motion.sliding.yaw_rate = state.motion.sliding.slip = 0; // a stopped car does not spin
    }
    autopilot_enabled = false;
    if (robot_node)
        set_pose(start.position, core::vector3df(0, start.rotation_y, 180));
}

void Crobot::set_pose(const core::vector3df& position, const core::vector3df& rotation)
{
    state.position = position;
    state.rotation = rotation;
    robot_node->setPosition(position);
    robot_node->setRotation(rotation);
}

void Crobot::reset_to_rest(u32 now)
{
    reset_to_start(now);
    in_gate = false;
    state.motion = Smotion_state();
    state.motion.last_time = now;
    state.drive = Sackermann_state();
    state.measure_clock = 0;
    for (Cfront_wheel_animator* w : {front_wheel_animator_1, front_wheel_animator_2})
        if (w) {
            w->steering = 0;
            w->animateNode(w == front_wheel_animator_1 ? front_wheel_node_1 : front_wheel_node_2, now);
        }
    // Nothing measured yet, as at the start; what is measured there next is kept.
    for (Csensor* s : sensors) {
        std::fill(s->readings(), s->readings() + s->size(), 0.0f);
        s->at_start();
    }
    for (std::vector<u8>& p : state.pictures)
        std::fill(p.begin(), p.end(), u8(0));
    std::fill(state.picture_taken.begin(), state.picture_taken.end(), u8(0));
    state.picture_clock = 0;
    // The gate and the contact read the nodes' transformations before the next move.
    if (robot_node)
        place(start);
}

void Crobot::seed_noise(std::uint64_t seed)
{
    const std::vector<Clidar_noise*> streams = noise_streams();
    for (unsigned i = 0; i < streams.size(); ++i) {
        streams[i]->state = lidar_seed_state(seed, i);
        streams[i]->has_cached = false;
    }
}

Srobot_state Crobot::save_state() const { return state; }

void Crobot::restore_state(const Srobot_state& s)
{
    // Value by value into the state's own storage, which the animators measure into.
    state.motion = s.motion;
    state.wheel_steering[0] = s.wheel_steering[0];
    state.wheel_steering[1] = s.wheel_steering[1];
    if (s.reading_at == state.reading_at) // into the buffer the sensors point into
        std::copy(s.readings.begin(), s.readings.end(), state.readings.begin());
    for (size_t i = 0; i < state.noise.size() && i < s.noise.size(); ++i)
        state.noise[i] = s.noise[i];
    state.autopilot_enabled = s.autopilot_enabled;
    state.manual_steering = s.manual_steering, state.manual_throttle = s.manual_throttle;
    state.first_gate_pending = s.first_gate_pending, state.last_gate_time = s.last_gate_time;
    state.lap_count = s.lap_count, state.best_lap_time = s.best_lap_time;
    state.lap_times = s.lap_times;
    state.in_gate = s.in_gate;
    for (size_t i = 0; i < state.pictures.size() && i < s.pictures.size(); ++i)
        if (s.pictures[i].size() == state.pictures[i].size())
            state.pictures[i] = s.pictures[i];
    if (s.picture_taken.size() == state.picture_taken.size())
        state.picture_taken = s.picture_taken;
    state.picture_clock = s.picture_clock;
    state.stopped = s.stopped;
    // Between two steps every transformation is the one its node's pose and its parent's give:
    // set the poses, and they are worked out again to the bit.
    front_wheel_animator_1->animateNode(front_wheel_node_1, s.motion.last_time);
    front_wheel_animator_2->animateNode(front_wheel_node_2, s.motion.last_time);
    set_pose(s.position, s.rotation);
    robot_node->updateAbsolutePosition();
    for (scene::ISceneNode* child : robot_node->getChildren())
        child->updateAbsolutePosition();
}

void Crobot::engage_autopilot(u32 now)
{
    if (robot_animator) {
        robot_animator->speed = 0;
        robot_animator->acceleration = 0;
        state.motion.sliding.yaw_rate = state.motion.sliding.slip = 0; // a stopped car does not spin
        robot_animator->last_time = now;
    }
    autopilot_enabled = true;
    if (autopilot) {
        Sautopilot_input input = {};
        input.start = 1;
        input.time = now;
        f32 ignored[2] = {0, 0};
        autopilot->control(input, ignored);
        take_pilot_request(now, ignored);
    }
}

void Crobot::disengage_autopilot()
{
    if (robot_animator) {
        robot_animator->speed = 0;
        robot_animator->acceleration = 0;
        state.motion.sliding.yaw_rate = state.motion.sliding.slip = 0; // a stopped car does not spin
    }
    autopilot_enabled = false;
}


int format_fixed6(char* out, f32 value)
{
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    const u32 exponent = (bits >> 23) & 0xFF;
    // Not a number, infinite, or 2^24 and above: printf's own way.
    if (exponent >= 127 + 24)
        return std::snprintf(out, 64, "%0.6f", static_cast<double>(value));
    // value = m * 2^-shift exactly, so value * 10^6 is an exact fraction: round it half to even
    // as printf does.
    const u64 m = exponent ? (bits & 0x7FFFFF) | 0x800000 : bits & 0x7FFFFF;
    const u32 shift = exponent ? 150 - exponent : 149;
    const u64 scaled = m * 1000000ull; // below 2^44
    u64 q = 0;
    if (shift == 0) {
        q = scaled;
    } else if (shift < 64) {
        q = scaled >> shift;
        const u64 rest = scaled & ((1ull << shift) - 1), half = 1ull << (shift - 1);
        if (rest > half || (rest == half && (q & 1)))
            ++q;
    }
    char* p = out;
    if (bits >> 31)
        *p++ = '-';
    u64 whole = q / 1000000, fraction = q % 1000000;
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole);
    while (n)
        *p++ = digits[--n];
    *p++ = '.';
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return static_cast<int>(p + 6 - out);
}


void Crobot::write_telemetry(u32 now, f32 steering_command, f32 throttle_command)
{
    // A file that could not be created at start-up switched telemetry off.
    if (!telemetry_file)
        return;
    // Built on the stack: runs without a window write a line per step at thousands of steps a second.
    char line[32 + 9 * 64];
    // What "%u;%u;" prints, without the format parser.
    char* at = std::to_chars(line, line + 16, static_cast<u32>(lap_times.size())).ptr;
    *at++ = ';';
    at = std::to_chars(at, at + 16, now).ptr;
    *at++ = ';';
    int n = static_cast<int>(at - line);
    n += append_fixed(line + n, robot_animator->speed / 1000.0f);
    n += append_fixed(line + n, robot_animator->acceleration / 1000.0f);
    n += append_fixed(line + n, (robot_animator->yaw_rate * robot_animator->speed) / 1000.0f);
    n += append_fixed(line + n, throttle_command);
    n += append_fixed(line + n, steering_command);
    // The design's four columns; a robot without one of those beams reads 0 there.
    for (const Clidar_animator* l : {lidar_left, lidar_right, lidar_front, lidar_top})
        n += append_fixed(line + n, (l ? l->distance : 0.0f) / 10.0f);
    line[n++] = '\r';
    line[n++] = '\n';
    telemetry_file->write(line, static_cast<u32>(n));
}
