/*
 * Adds a sliding single-track motion beside the design's own and lets a robot file's word pick
 * between them. One table of words drives both the kind's word list and the reading of its lines;
 * the values land in robot.single_track, which the step, the hello and the check then read.
 * Between steps the motion lives in Smotion_state twice: as floats that other code may overwrite,
 * and as a double precision pose that carries on only while those floats are untouched.
 */
#include "sim/motion_kind.h"

#include "base/trace_format.h"
#include "sim/robot_animator.h"
#include "sim/robot_description.h"
#include "sim/single_track.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

using namespace irr;

namespace {

// The single-track model's words and their values, in the order a line gives them.
struct Svalue {
    const char* what;
    double min, max;
    // A mass of 0 is refused because its range is open, while a cg_height of 0 is accepted.
    bool open; // above min, not at it
    // A pointer to member lets one loop store every value in the table: `axles 0.16 0.17` puts
    // 0.16 in front and 0.17 in rear.
    double Ssingle_track_constants::*field;
};
struct Sword {
    const char* word;
    std::vector<Svalue> values;
};

const std::vector<Sword>& single_track_words()
{
    using K = Ssingle_track_constants;
    // Built on first use, because single_track_kind asks for the words while globals are still
    // being initialised. The empty tires row keeps that word in the list of known words.
    static const std::vector<Sword> words = {
        {"mass", {{"a mass in kg", 0, 100000, true, &K::mass}}},
        {"inertia", {{"a yaw inertia in kg·m²", 0, 100000, true, &K::inertia}}},
        {"axles", {{"a front distance in m", 0, 5, true, &K::front}, {"a rear distance in m", 0, 5, true, &K::rear}}},
        {"cg_height", {{"a height in m", 0, 5, false, &K::cg_height}}},
        {"cornering",
         {{"a front stiffness per rad", 0, 1000, true, &K::cornering_front},
          {"a rear stiffness per rad", 0, 1000, true, &K::cornering_rear}}},
        {"friction", {{"a friction coefficient", 0, 10, true, &K::friction}}},
        {"steer_limit", {{"an angle in rad", 0, 1.4, true, &K::steer_max}, {"a rate in rad/s", 0, 100, true, &K::steer_rate}}},
        {"acceleration", {{"an acceleration in m/s²", 0, 1000, true, &K::accel_max}}},
        {"speed_limit",
         {{"a top speed in m/s", 0, 200, true, &K::top_speed}, {"a speed in m/s", 0, 200, true, &K::power_speed}}},
        {"resistance",
         {{"a deceleration in m/s²", 0, 100, false, &K::rolling}, {"a rate per second", 0, 100, false, &K::drag}}},
        {"blend", {{"a speed in m/s", 0.05, 10, false, &K::blend_low}, {"a speed in m/s", 0.05, 20, false, &K::blend_high}}},
        {"tires", {}}, // linear, or pacejka and its coefficients: read below
    };
    return words;
}

std::vector<const char*> single_track_word_list()
{
    std::vector<const char*> out;
    for (const Sword& w : single_track_words())
        out.push_back(w.word);
    return out;
}

// Values go into `robot` as they are read, so a refused line can leave its earlier values already
// changed; after false the description is not fit to run.
bool read_single_track(const std::vector<std::string>& w, std::size_t& at, Srobot_description& robot,
                       const Smotion_kind::Number& number, const std::function<bool(const std::string&)>& fail)
{
    Ssingle_track_constants& k = robot.single_track;
    const std::string& key = w[0];
    if (key == "tires") {
        if (at < w.size() && w[at] == "linear") {
            ++at;
            k.pacejka = false;
            return true;
        }
        if (at >= w.size() || w[at] != "pacejka")
            return fail("'tires' needs linear, or pacejka and B C D E for the front and the rear");
        ++at;
        k.pacejka = true;
        // Eight numbers in all, B C D E for the front and then for the rear. Only E may be
        // negative, and it may be exactly 1.
        for (Spacejka* p : {&k.tire_front, &k.tire_rear})
            if (!number("a stiffness factor B", 0, 1000, true, p->b) || !number("a shape factor C", 0, 10, true, p->c) ||
                !number("a peak factor D", 0, 10, true, p->d) || !number("a curvature factor E", -10, 1, false, p->e))
                return false;
        return true;
    }
    for (const Sword& word : single_track_words())
        if (key == word.word) {
            for (const Svalue& v : word.values)
                if (!number(v.what, v.min, v.max, v.open, k.*v.field))
                    return false;
            // This compares two values, so it has to wait until both are stored: `blend 2 1` is
            // refused, `blend 2 2` passes.
            if (key == "blend" && k.blend_high < k.blend_low)
                return fail("'blend' needs its second speed at least its first");
            return true;
        }
    return fail("unknown word '" + key + "'");
}

// Position is in mm and heading in degrees, as the scene has them, while the model's speed is in
// m/s and the motion state's in mm/s. The commands come from m.throttle and m.steering; the pose,
// speed and report go back into the floats.
void step_single_track(const Srobot_description& robot, Smotion_state& m, core::vector3df& p, core::vector3df& r, double dt)
{
    Ssingle_track_state& s = m.sliding;
    // The pose and speed of the last step in double precision, unless something else has set
    // the floats since; others stop the robot through its speed (resets, the autopilot switch).
    Sground_pose pose{p.X, p.Z, r.Y};
    // Equality is exact on purpose: the floats were copied from the doubles, so any difference
    // means someone moved the robot. Going on from the doubles keeps small steps: near 1000 mm a
    // float's spacing is about 0.00006 mm, and a smaller move would vanish.
    if (m.exact && m.shown[0] == p.X && m.shown[1] == p.Z && m.shown[2] == r.Y)
        pose = m.exact_pose;
    // Only the speed is taken over here, 1500 mm/s becoming 1.5 m/s; the rest of the sliding
    // state, such as the steering angle, carries on.
    if (!m.exact || m.shown[3] != m.speed)
        s.speed = static_cast<double>(m.speed) / 1000;
    const Ssingle_track_report report =
        single_track::step(robot.single_track, s, pose, {m.throttle, m.steering}, dt);
    p.X = static_cast<f32>(pose.x);
    p.Z = static_cast<f32>(pose.z);
    r.Y = static_cast<f32>(pose.heading);
    m.speed = static_cast<f32>(s.speed * 1000);
    m.exact_pose = pose;
    // Taken after the floats are written, since the next step compares against exactly these
    // rounded values. Saving them earlier would make each step look like an outside change and
    // lose the double precision.
    m.shown[0] = p.X, m.shown[1] = p.Z, m.shown[2] = r.Y, m.shown[3] = m.speed;
    m.exact = true;
    m.acceleration = static_cast<f32>(report.acceleration * 1000);
    m.yaw_rate = static_cast<f32>(report.yaw_rate);
    m.slip = static_cast<f32>(report.slip);
}

// The keys carry the units, and each array keeps the order in which the robot file gives the
// values. Pacejka tires appear as two rows of B C D E, front then rear.
void hello_single_track(const Srobot_description& robot, nlohmann::json& j)
{
    const Ssingle_track_constants& k = robot.single_track;
    j["mass_kg"] = k.mass;
    j["inertia_kg_m2"] = k.inertia;
    j["axles_m"] = {k.front, k.rear};
    j["cg_height_m"] = k.cg_height;
    j["cornering_per_rad"] = {k.cornering_front, k.cornering_rear};
    j["friction"] = k.friction;
    j["steer_limit"] = {{"angle_rad", k.steer_max}, {"rate_rad_s", k.steer_rate}};
    j["acceleration_m_s2"] = k.accel_max;
    j["speed_limit_m_s"] = {k.top_speed, k.power_speed};
    j["resistance"] = {k.rolling, k.drag};
    j["blend_m_s"] = {k.blend_low, k.blend_high};
    if (k.pacejka)
        j["tires"] = {{"pacejka", {{k.tire_front.b, k.tire_front.c, k.tire_front.d, k.tire_front.e},
                                   {k.tire_rear.b, k.tire_rear.c, k.tire_rear.d, k.tire_rear.e}}}};
    else
        j["tires"] = "linear";
}

// Stiffer than its sub-steps can follow in the longest step a run takes, the model would be
// integrated unstably and the car spin: most often a slip of units (an inertia in g·m²).
bool check_single_track(const Srobot_description& robot, std::string& why)
{
    constexpr double longest_step = 0.1; // s: --step and --frame-step go up to 100 ms
    const Ssingle_track_constants& k = robot.single_track;
    // The step is judged for the constants alone, before a run, so the limit must cover the
    // longest step a run can ask for.
    if (single_track::longest_stable_step(k) >= longest_step)
        return true;
    char text[320];
    std::snprintf(text, sizeof text,
                  "the sliding model is too stiff to integrate in steps of up to 100 ms: at %g m/s its slip and yaw "
                  "rate settle at %.0f per second, at most %.0f (a larger 'inertia', softer tires or a higher first "
                  "'blend' speed)",
                  k.blend_low, single_track::stiffest_rate(k),
                  single_track::stiffest_rate(k) * single_track::longest_stable_step(k) / longest_step);
    why = text;
    return false;
}

const Smotion_kind design_kind{"design", {}, nullptr, nullptr, {}, nullptr, nullptr, nullptr};

const Smotion_kind single_track_kind{
    "single_track",
    single_track_word_list(),
    read_single_track,
    step_single_track,
    {trace_format::slip_column, trace_format::steer_column},
    [](const Smotion_state& m, double* out) {
        // Both values turn from radians to degrees, in the order of the two columns above: a slip
        // of 0.1 rad is written as about 5.73.
        out[0] = static_cast<double>(m.slip) * (180 / M_PI);
        out[1] = m.sliding.steer_angle * (180 / M_PI);
    },
    [](const Smotion_state& m) { return m.sliding.steer_angle; },
    hello_single_track,
    check_single_track,
};

} // namespace

const std::vector<const Smotion_kind*>& motion_kinds()
{
    static const std::vector<const Smotion_kind*> kinds = {&design_kind, &single_track_kind};
    return kinds;
}

// Compares the text exactly, case included; the pointer returned refers to a constant that lives
// as long as the program.
const Smotion_kind* motion_kind(const std::string& word)
{
    for (const Smotion_kind* k : motion_kinds())
        if (word == k->word)
            return k;
    return nullptr;
}
