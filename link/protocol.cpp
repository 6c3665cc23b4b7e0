#include "link/protocol.h"

#include "base/console_text.h"
#include "base/process.h"
#include "sim/motion_kind.h"
#include "sim/robot.h"
#include "sim/lidar_animator.h"
#include "sim/scan_animator.h"
#include "sim/sensor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

using namespace irr;
using nlohmann::json;

namespace {

// Text from the client may be any bytes: never let it break a JSON line we write.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool number_field(const json& j, const char* name, double& value, std::string& error)
{
    const auto it = j.find(name);
    if (it == j.end()) {
        error = std::string("\"") + name + "\" is missing";
        return false;
    }
    if (!it->is_number()) {
        error = std::string("\"") + name + "\" is not a number";
        return false;
    }
    value = it->get<double>();
    if (!std::isfinite(value)) {
        error = std::string("\"") + name + "\" is not a finite number";
        return false;
    }
    return true;
}

// Shortest text that reads back as the same float; JSON has no infinity, so those are null.
void append_number(std::string& out, f32 v)
{
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    out += text;
}

// [v(0),v(1),...]: `value(i)` writes entry i.
template <typename Value>
void array_of(std::string& s, std::size_t robots, Value value)
{
    s += '[';
    for (std::size_t i = 0; i < robots; ++i) {
        if (i)
            s += ',';
        value(i);
    }
    s += ']';
}

// Progress along the centre line in metres, and as a fraction of the lap; null before it is
// measured.
void append_metres(std::string& out, double mm)
{
    if (mm < 0)
        out += "null";
    else
        append_number(out, static_cast<f32>(mm / 1000.0));
}

template <typename Extra>
void append_fraction(std::string& out, const Extra& x)
{
    if (x.progress < 0)
        out += "null";
    else
        append_number(out, static_cast<f32>(x.progress / x.track_length));
}

template <typename Extra>
void append_progress(std::string& out, const Extra& x)
{
    out += ",\"progress\":";
    append_metres(out, x.progress);
    out += ",\"lap_fraction\":";
    append_fraction(out, x);
}

// The nearest robot's or obstacle's contact (-1: not measured), gap (-1: beyond the range or
// not measured) and index (-1: none): ,"WHAT_contact":…,"WHAT_clearance":…,"nearest_WHAT":….
void append_nearest(std::string& out, const char* what, int contact, f32 clearance, int nearest)
{
    out += ",\"";
    out += what;
    out += "_contact\":";
    out += contact < 0 ? "null" : contact ? "true" : "false";
    out += ",\"";
    out += what;
    out += "_clearance\":";
    if (clearance < 0)
        out += "null";
    else
        append_number(out, clearance);
    out += ",\"nearest_";
    out += what;
    out += "\":";
    out += nearest < 0 ? "null" : std::to_string(nearest);
}

// Along the race line and to its left, in metres; null before they are measured.
void append_race_line(std::string& out, const Spilot_extra& x)
{
    out += ",\"race_line_distance\":";
    append_metres(out, x.race_distance);
    out += ",\"race_line_offset\":";
    if (x.race_distance < 0)
        out += "null";
    else
        append_number(out, static_cast<f32>(x.race_offset / 1000.0));
}

// The line as a JSON object with a string "type"; false with the reason otherwise.
bool read_message(const std::string& line, json& j, std::string& kind, std::string& error)
{
    j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
        error = "not valid JSON";
        return false;
    }
    if (!j.is_object()) {
        error = "a message is a JSON object";
        return false;
    }
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) {
        error = "\"type\" is missing or not a string";
        return false;
    }
    kind = type->get_ref<const std::string&>();
    return true;
}

// A whole number (2.0 too) in field `name`, absent or not; one no observation or saved state
// has (negative, beyond 2^63) reads as -1 and never matches. False when it is there and is not
// a whole number.
bool read_whole(const json& j, const char* name, bool& has, long long& value)
{
    const auto s = j.find(name);
    if (s == j.end())
        return true;
    const double v = s->is_number() ? s->get<double>() : 0.5;
    if (!s->is_number() || v != std::floor(v))
        return false;
    has = true;
    if (s->is_number_unsigned())
        value = s->get<std::uint64_t>() <= static_cast<std::uint64_t>(LLONG_MAX) ? s->get<long long>() : -1;
    else if (s->is_number_integer())
        value = s->get<long long>() >= 0 ? s->get<long long>() : -1;
    else
        value = v >= 0 && v < 9.2e18 ? static_cast<long long>(v) : -1;
    return true;
}

// An answer's optional "step".
bool read_step(const json& j, bool& has_step, long long& step, std::string& error)
{
    if (read_whole(j, "step", has_step, step))
        return true;
    error = "\"step\" is not a whole number";
    return false;
}

const char* const bad_seed = "\"seed\" is not a whole number from 0 to 18446744073709551615";

// A seed: any whole number a 64-bit unsigned holds (written as an integer, or as a float up to 2^53).
bool read_seed(const json& v, std::uint64_t& seed)
{
    if (v.is_number_unsigned()) {
        seed = v.get<std::uint64_t>();
        return true;
    }
    if (!v.is_number() || v.is_number_integer())
        return false; // a negative integer
    const double d = v.get<double>();
    if (!(d >= 0 && d <= 9007199254740992.0 && d == std::floor(d)))
        return false;
    seed = static_cast<std::uint64_t>(d);
    return true;
}

// A restore's "state": a whole number; one no save gave is refused when it is looked up.
bool read_state(const json& j, long long& state, std::string& error)
{
    bool has = false;
    if (read_whole(j, "state", has, state) && has)
        return true;
    error = "\"state\" is missing or not a whole number";
    return false;
}

} // namespace

std::string pilot_ackermann_line(const Sackermann_limits& l)
{
    return dump(json{{"type", "ackermann"},
                     {"max_steering_angle", l.steering_angle},
                     {"max_speed", l.speed},
                     {"max_acceleration", l.acceleration}}) +
           "\n";
}

std::string pilot_saved_line(long long state) { return "{\"type\":\"saved\",\"state\":" + std::to_string(state) + "}\n"; }

bool parse_pilot_message(const std::string& line, Spilot_message& out, std::string& error)
{
    json j;
    std::string kind;
    if (!read_message(line, j, kind, error))
        return false;
    out = Spilot_message();
    if (kind == "command" && (j.contains("steering_angle") || j.contains("speed"))) {
        // In physical units, as the middleware's Ackermann drive message has them.
        Sackermann_command& c = out.drive;
        if (!number_field(j, "steering_angle", c.steering_angle, error) || !number_field(j, "speed", c.speed, error) ||
            !read_step(j, out.has_step, out.step, error))
            return false;
        for (const char* name : {"acceleration", "steering_angle_velocity"}) {
            double v = 0;
            if (j.contains(name) && !number_field(j, name, v, error))
                return false;
            (name[0] == 'a' ? c.acceleration : c.steering_angle_velocity) = std::max(0.0, v);
        }
        out.kind = Epilot_message::COMMAND;
        out.physical = true;
        return true;
    }
    if (kind == "command") {
        double steering = 0, throttle = 0;
        if (!number_field(j, "steering", steering, error) || !number_field(j, "throttle", throttle, error))
            return false;
        if (!read_step(j, out.has_step, out.step, error))
            return false;
        out.limited = std::fabs(steering) > 1 || std::fabs(throttle) > 1;
        out.kind = Epilot_message::COMMAND;
        out.steering = static_cast<f32>(std::max(-1.0, std::min(1.0, steering)));
        out.throttle = static_cast<f32>(std::max(-1.0, std::min(1.0, throttle)));
        return true;
    }
    if (kind == "hello") {
        out.kind = Epilot_message::HELLO;
        const auto name = j.find("name");
        if (name != j.end() && name->is_string())
            out.name = utf8_prefix(name->get<std::string>(), 200); // the parser let only UTF-8 through
        const auto batch = j.find("batch");
        out.batch = batch != j.end() && batch->is_boolean() && batch->get<bool>();
        const auto command = j.find("command");
        out.ackermann = command != j.end() && command->is_string() && command->get<std::string>() == "ackermann";
        const auto binary = j.find("binary");
        out.binary = out.batch && binary != j.end() && binary->is_boolean() && binary->get<bool>();
        const auto robot = j.find("robot");
        if (robot != j.end() && !robot->is_null()) {
            // Any whole number is a request; one that names no robot is answered at assignment.
            if (robot->is_number_unsigned())
                out.robot = static_cast<long long>(std::min<std::uint64_t>(robot->get<std::uint64_t>(), 1000000));
            else if (robot->is_number_integer() || (robot->is_number_float() && std::isfinite(robot->get<double>()) &&
                                                     robot->get<double>() == std::floor(robot->get<double>())))
                out.robot = static_cast<long long>(std::max(-1e6, std::min(robot->get<double>(), 1e6)));
            else {
                error = "\"robot\" is not a whole number";
                return false;
            }
            out.asks_robot = true;
        }
        return true;
    }
    if (kind == "reset") {
        out.kind = Epilot_message::RESET;
        const auto seed = j.find("seed");
        if (seed != j.end() && !seed->is_null()) {
            if (!read_seed(*seed, out.seed)) {
                error = bad_seed;
                return false;
            }
            out.has_seed = true;
        }
        return true;
    }
    if (kind == "save") {
        out.kind = Epilot_message::SAVE;
        return true;
    }
    if (kind == "restore") {
        out.kind = Epilot_message::RESTORE;
        return read_state(j, out.state, error);
    }
    if (kind == "close") {
        out.kind = Epilot_message::CLOSE;
        return true;
    }
    error = "unknown message type " + dump(json(kind.substr(0, 100)));
    return false;
}

namespace {

// The pictures robot `r` took at the last step: entries of an observation's "pictures" list
// (with the robot's index in a batch, `robot` >= 0) and their bytes, which follow the line.
void add_pictures(const Crobot* r, long robot, std::string& list, std::string& bytes)
{
    if (!r)
        return;
    const std::vector<Scamera_description>& cameras = r->description().cameras;
    for (size_t c = 0; c < cameras.size() && c < r->state.pictures.size() && c < r->state.picture_taken.size(); ++c) {
        if (!r->state.picture_taken[c])
            continue;
        const std::vector<u8>& p = r->state.pictures[c];
        if (!list.empty())
            list += ',';
        list += robot >= 0 ? "{\"robot\":" + std::to_string(robot) + ",\"name\":\"" : std::string("{\"name\":\"");
        list += cameras[c].name; // letters, digits, '_' and '-'
        char entry[128];
        std::snprintf(entry, sizeof entry, "\",\"width\":%d,\"height\":%d,\"format\":\"rgb8\",\"bytes\":%zu}",
                      cameras[c].width, cameras[c].height, p.size());
        list += entry;
        bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
    }
}

// Closes an observation line: its pictures as the last member, the newline, their bytes.
void close_with_pictures(std::string& s, const std::string& list, const std::string& bytes)
{
    if (!list.empty()) {
        s += ",\"pictures\":[";
        s += list;
        s += ']';
    }
    s += "}\n";
    s += bytes;
}

} // namespace

std::string pilot_observation_line(long long step, const Sautopilot_input& in, const Spilot_extra& extra)
{
    std::string s;
    s.reserve(400);
    char head[96];
    std::snprintf(head, sizeof head, "{\"type\":\"observation\",\"step\":%lld,\"time_ms\":%u,\"start\":%s", step,
                  in.time, in.start ? "true" : "false");
    s += head;
    const struct {
        const char* name;
        f32 value;
    } fields[] = {{"left", in.left},         {"right", in.right},
                  {"front", in.front},       {"top", in.top},
                  {"speed", in.speed},       {"manual_steering", in.manual_steering},
                  {"manual_throttle", in.manual_throttle}, {"last_lap", extra.last_lap},
                  {"best_lap", extra.best_lap}};
    for (const auto& f : fields) {
        s += ",\"";
        s += f.name;
        s += "\":";
        append_number(s, f.value);
    }
    s += ",\"laps\":" + std::to_string(extra.laps);
    s += ",\"contact\":";
    s += extra.contact < 0 ? "null" : extra.contact ? "true" : "false";
    s += ",\"clearance\":";
    if (extra.clearance < 0)
        s += "null";
    else
        append_number(s, extra.clearance);
    if (extra.race) {
        append_nearest(s, "robot", extra.robot_contact, extra.robot_clearance, extra.nearest_robot);
        s += ",\"position\":" + std::to_string(extra.position);
    }
    if (extra.track_length > 0)
        append_progress(s, extra);
    if (extra.race_length > 0)
        append_race_line(s, extra);
    if (extra.obstacles)
        append_nearest(s, "obstacle", extra.obstacle_contact, extra.obstacle_clearance, extra.nearest_obstacle);
    if (in.start && extra.drawn && extra.randomised) {
        s += ",\"drawn\":";
        s += episode_json(*extra.randomised, *extra.drawn);
    }
    if (extra.robot && !extra.robot->description().design) {
        // Each kind's sensors by name: a number for a single beam, an array for a scan.
        for (const Ssensor_kind* kind : sensor_kinds()) {
            if (kind->takes_pictures())
                continue; // attachments, after the line
            if (!kind->casts_rays() &&
                std::none_of(extra.robot->sensors.begin(), extra.robot->sensors.end(),
                             [kind](const Csensor* sensor) { return &sensor->kind() == kind; }))
                continue; // a kind without rays has its group only where the robot has one
            s += ",\"";
            s += kind->group;
            s += "\":{";
            bool first = true;
            for (const Csensor* sensor : extra.robot->sensors) {
                if (&sensor->kind() != kind)
                    continue;
                s += first ? "\"" : ",\"";
                first = false;
                s += sensor->name(); // letters, digits, '_' and '-': nothing to escape
                s += "\":";
                if (kind->single) {
                    append_number(s, in.start ? 0.0f : sensor->readings()[0]);
                    continue;
                }
                array_of(s, sensor->size(), [&](size_t i) { append_number(s, in.start ? 0.0f : sensor->readings()[i]); });
            }
            s += '}';
        }
    }
    std::string list, bytes;
    if (!in.start)
        add_pictures(extra.robot, -1, list, bytes);
    close_with_pictures(s, list, bytes);
    return s;
}

namespace {

// Standard base64 with its padding, nothing else (no line breaks, no spaces).
bool base64_decode(const std::string& text, std::string& out)
{
    if (text.size() % 4)
        return false;
    auto value = [](char c) {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    out.clear();
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        const int pad = last ? (text[at + 3] == '=') + (text[at + 2] == '=') : 0;
        if (pad == 1 && text[at + 2] == '=')
            return false; // "x=" before a character
        std::uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = k >= 4 - pad ? 0 : value(text[at + static_cast<std::size_t>(k)]);
            if (v < 0)
                return false;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>(group >> 16);
        if (pad < 2)
            out += static_cast<char>(group >> 8 & 0xFF);
        if (pad < 1)
            out += static_cast<char>(group & 0xFF);
    }
    return true;
}

} // namespace

bool parse_batch_commands(const std::string& line, std::size_t robots, Sbatch_commands& out, std::string& error,
                          std::vector<std::string>& notices, bool physical)
{
    json j;
    std::string kind;
    if (!read_message(line, j, kind, error))
        return false;
    out = Sbatch_commands();
    if (kind == "close") {
        out.close = true;
        return true;
    }
    if (kind == "save") {
        out.save = true;
        return true;
    }
    if (kind == "restore") {
        out.restore = true;
        return read_state(j, out.state, error);
    }
    if (kind != "commands") {
        error = "a batch client answers with commands, not " + dump(json(kind.substr(0, 100)));
        return false;
    }
    if (!read_step(j, out.has_step, out.step, error))
        return false;
    out.steering.assign(robots, 0);
    out.throttle.assign(robots, 0);
    out.usable.assign(robots, true);
    out.physical = physical;
    if (physical)
        out.ackermann.assign(robots, Sackermann_command());
    // A client of commands in physical units gives a steering angle and a speed instead.
    const char* const names[2] = {physical ? "steering_angle" : "steering", physical ? "speed" : "throttle"};
    // One robot's command as read: a number that is not finite leaves it unusable.
    auto take = [&](std::size_t i, int which, bool number, double d) {
        if (!number || !std::isfinite(d)) {
            if (out.usable[i])
                notices.push_back("robot " + std::to_string(i) + ": " + names[which] + " is not a number");
            out.usable[i] = false;
            return;
        }
        if (physical) {
            (which ? out.ackermann[i].speed : out.ackermann[i].steering_angle) = d;
            return;
        }
        out.limited = out.limited || std::fabs(d) > 1;
        (which ? out.throttle : out.steering)[i] = static_cast<f32>(std::max(-1.0, std::min(1.0, d)));
    };
    const auto actions = j.find("actions");
    if (actions != j.end()) {
        // The binary form: base64 of a little-endian float32 steering and throttle (or steering
        // angle and speed) per robot.
        if (j.contains(names[0]) || j.contains(names[1])) {
            error = std::string("\"actions\" and \"") + names[0] + "\" or \"" + names[1] + "\" in one answer: give one form";
            return false;
        }
        std::string bytes;
        if (!actions->is_string() || !base64_decode(actions->get_ref<const std::string&>(), bytes)) {
            error = "\"actions\" is not base64 text";
            return false;
        }
        if (bytes.size() != 8 * robots) {
            error = "\"actions\" holds " + std::to_string(bytes.size()) + " bytes for " + std::to_string(robots) +
                    " robots (8 each)";
            return false;
        }
        for (std::size_t i = 0; i < robots; ++i)
            for (std::size_t k = 0; k < 2; ++k) {
                float v;
                std::memcpy(&v, bytes.data() + 8 * i + 4 * k, 4);
                take(i, static_cast<int>(k), true, v);
            }
    }
    for (int which = 0; which < 2 && actions == j.end(); ++which) {
        const char* name = names[which];
        const auto a = j.find(name);
        if (a == j.end() || !a->is_array()) {
            error = std::string("\"") + name + "\" is missing or not an array";
            return false;
        }
        if (a->size() != robots) {
            error = std::string("\"") + name + "\" has " + std::to_string(a->size()) + " values for " +
                    std::to_string(robots) + " robots";
            return false;
        }
        for (std::size_t i = 0; i < robots; ++i) {
            const json& v = (*a)[i];
            take(i, which, v.is_number(), v.is_number() ? v.get<double>() : 0.0);
        }
    }
    // The rates, optional, per robot: a value that is not a finite number above 0 is none.
    for (const char* name : {"acceleration", "steering_angle_velocity"}) {
        const auto a = j.find(name);
        if (!physical || a == j.end() || !a->is_array() || a->size() != robots)
            continue;
        for (std::size_t i = 0; i < robots; ++i) {
            const json& v = (*a)[i];
            const double d = v.is_number() && std::isfinite(v.get<double>()) ? std::max(0.0, v.get<double>()) : 0.0;
            (name[0] == 'a' ? out.ackermann[i].acceleration : out.ackermann[i].steering_angle_velocity) = d;
        }
    }
    const auto resets = j.find("reset");
    if (resets != j.end() && !resets->is_null()) {
        if (!resets->is_array()) {
            notices.push_back("\"reset\" is not a list of robots");
        } else {
            std::vector<bool> seen(robots, false);
            for (const json& entry : *resets) {
                // A robot's number, or {"robot":i,"seed":S} for a reset with a seed.
                const bool object = entry.is_object();
                const auto robot = object ? entry.find("robot") : entry.end();
                const json& v = object ? (robot != entry.end() ? *robot : json()) : entry;
                if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() >= static_cast<long long>(robots)) {
                    notices.push_back("reset: there is no robot " + dump(v).substr(0, 40) + " in the batch (robots 0 to " +
                                      std::to_string(robots - 1) + ")");
                    continue;
                }
                const std::size_t i = static_cast<std::size_t>(v.get<long long>());
                std::uint64_t seed = 0;
                const auto given = object ? entry.find("seed") : entry.end();
                const bool seeded = object && given != entry.end() && !given->is_null();
                if (seeded && !read_seed(*given, seed)) {
                    notices.push_back("reset: robot " + std::to_string(i) + ": " + bad_seed);
                    continue;
                }
                if (!seen[i]) {
                    out.resets.push_back(static_cast<int>(i));
                    out.seeded.push_back(seeded);
                    out.seeds.push_back(seed);
                }
                seen[i] = true;
            }
        }
    }
    return true;
}

namespace {

// What a batch observation holds, in its order: each array's name, kind and values per robot.
// The JSON line and the binary frame both write what this visits, so they cannot drift apart.
enum class Ekind { FLAG, COUNT, VALUE, TRISTATE, REAL };

const char* numpy_type(Ekind k)
{
    switch (k) {
    case Ekind::FLAG:
        return "|u1";
    case Ekind::COUNT:
        return "<u4";
    case Ekind::TRISTATE:
        return "|i1";
    case Ekind::REAL:
        return "<f8";
    case Ekind::VALUE:
        break;
    }
    return "<f4";
}

constexpr double null_value = std::numeric_limits<double>::quiet_NaN();

// `field(name, kind, per_robot, nested, value)` for each array in order; `value(i, j)` is
// robot i's j-th value as a double: a flag 0 or 1, a tristate -1 (not measured), 0 or 1, a
// value NaN for null. `group(name)` opens the object of a robot of its own's beams or scans,
// `group(nullptr)` closes it; a scan is `nested`, an array per robot. With `in` and `extra`
// empty the arrays are visited without their values.
template <typename Field, typename Group>
void visit_batch(const Srobot_description* robot, bool progress, bool race_line, bool obstacles,
                 const Srandomisation* randomised, const std::vector<Sautopilot_input>& in,
                 const std::vector<Spilot_extra>& extra, Field&& field, Group&& group)
{
    field("start", Ekind::FLAG, 1, false, [&](size_t i, size_t) { return in[i].start ? 1.0 : 0.0; });
    const struct {
        const char* name;
        f32 Sautopilot_input::*value;
    } readings[] = {{"left", &Sautopilot_input::left},   {"right", &Sautopilot_input::right},
                    {"front", &Sautopilot_input::front}, {"top", &Sautopilot_input::top},
                    {"speed", &Sautopilot_input::speed}};
    for (const auto& r : readings)
        field(r.name, Ekind::VALUE, 1, false, [&](size_t i, size_t) { return double(in[i].*r.value); });
    field("laps", Ekind::COUNT, 1, false, [&](size_t i, size_t) { return double(extra[i].laps); });
    field("last_lap", Ekind::VALUE, 1, false, [&](size_t i, size_t) { return double(extra[i].last_lap); });
    field("best_lap", Ekind::VALUE, 1, false, [&](size_t i, size_t) { return double(extra[i].best_lap); });
    field("contact", Ekind::TRISTATE, 1, false, [&](size_t i, size_t) { return double(extra[i].contact); });
    field("clearance", Ekind::VALUE, 1, false, [&](size_t i, size_t) {
        return extra[i].clearance < 0 ? null_value : double(extra[i].clearance);
    });
    if (progress) {
        // Metres and the lap's fraction, as floats like every other value.
        field("progress", Ekind::VALUE, 1, false, [&](size_t i, size_t) {
            return extra[i].progress < 0 ? null_value : double(static_cast<f32>(extra[i].progress / 1000.0));
        });
        field("lap_fraction", Ekind::VALUE, 1, false, [&](size_t i, size_t) {
            return extra[i].progress < 0 ? null_value
                                         : double(static_cast<f32>(extra[i].progress / extra[i].track_length));
        });
    }
    if (race_line) {
        field("race_line_distance", Ekind::VALUE, 1, false, [&](size_t i, size_t) {
            return extra[i].race_distance < 0 ? null_value : double(static_cast<f32>(extra[i].race_distance / 1000.0));
        });
        field("race_line_offset", Ekind::VALUE, 1, false, [&](size_t i, size_t) {
            return extra[i].race_distance < 0 ? null_value : double(static_cast<f32>(extra[i].race_offset / 1000.0));
        });
    }
    if (obstacles) {
        field("obstacle_contact", Ekind::TRISTATE, 1, false, [&](size_t i, size_t) { return double(extra[i].obstacle_contact); });
        field("obstacle_clearance", Ekind::VALUE, 1, false, [&](size_t i, size_t) {
            return extra[i].obstacle_clearance < 0 ? null_value : double(extra[i].obstacle_clearance);
        });
        field("nearest_obstacle", Ekind::VALUE, 1, false, [&](size_t i, size_t) {
            return extra[i].nearest_obstacle < 0 ? null_value : double(extra[i].nearest_obstacle);
        });
    }
    // What the robots at their start observation drew (NaN for the others, and for an obstacle
    // that found no place): the seed as its low and high 32 bits, each range's factor, and each
    // obstacle's x_m, z_m, heading_deg and line.
    if (randomised) {
        group("drawn");
        auto drawn = [&](size_t i) { return in[i].start ? extra[i].drawn : nullptr; };
        field("seed", Ekind::COUNT, 2, true, [&](size_t i, size_t j) {
            const Sepisode* e = drawn(i);
            return e ? double(j ? e->seed >> 32 : e->seed & 0xFFFFFFFFu) : 0.0;
        });
        for (size_t k = 0; k < randomised->ranges.size(); ++k)
            field(randomised->ranges[k].name.c_str(), Ekind::REAL, 1, false, [&, k](size_t i, size_t) {
                const Sepisode* e = drawn(i);
                return e && k < e->factors.size() ? e->factors[k] : null_value;
            });
        size_t count = 0;
        for (const Srandom_obstacles& o : randomised->obstacles)
            count += static_cast<size_t>(o.count);
        if (count)
            field("obstacles", Ekind::REAL, 4 * count, true, [&](size_t i, size_t j) {
                const Sepisode* e = drawn(i);
                if (!e || j / 4 >= e->obstacles.size())
                    return null_value;
                const Sobstacle& o = e->obstacles[j / 4];
                const double v[4] = {o.x / 1000, o.z / 1000, o.heading, double(o.line)};
                return v[j % 4];
            });
        group(nullptr);
    }
    // A robot of its own (every robot of a batch is alike): each kind's sensors by name, per
    // robot, a scan an array per robot.
    if (!robot || robot->design)
        return;
    const std::vector<Sdescribed_sensor> sensors = described_sensors(*robot);
    for (const Ssensor_kind* kind : sensor_kinds()) {
        if (kind->takes_pictures())
            continue; // attachments, after the frame
        if (!kind->casts_rays() && std::none_of(sensors.begin(), sensors.end(),
                                                [kind](const Sdescribed_sensor& d) { return d.kind == kind; }))
            continue; // as for one robot
        group(kind->group);
        for (size_t k = 0; k < sensors.size(); ++k) {
            if (sensors[k].kind != kind)
                continue;
            field(sensors[k].name.c_str(), Ekind::VALUE, sensors[k].size, !kind->single, [&, k](size_t i, size_t j) {
                const Crobot* r = extra[i].robot;
                if (in[i].start || !r || k >= r->sensors.size() || j >= r->sensors[k]->size())
                    return 0.0;
                return double(r->sensors[k]->readings()[j]);
            });
        }
        group(nullptr);
    }
}

// The batch's robot (every robot of a batch is alike), and whether it measures progress.
const Srobot_description* batch_robot(const std::vector<Spilot_extra>& extra)
{
    return extra.empty() || !extra[0].robot ? nullptr : &extra[0].robot->description();
}

bool batch_progress(const std::vector<Spilot_extra>& extra) { return !extra.empty() && extra[0].track_length > 0; }
bool batch_race_line(const std::vector<Spilot_extra>& extra) { return !extra.empty() && extra[0].race_length > 0; }
bool batch_obstacles(const std::vector<Spilot_extra>& extra) { return !extra.empty() && extra[0].obstacles; }

// What the robots at their start observation drew for their episodes: ,"drawn":{"2":{...}}.
void append_drawn(std::string& s, const std::vector<Sautopilot_input>& in, const std::vector<Spilot_extra>& extra)
{
    bool first = true;
    for (size_t i = 0; i < in.size() && i < extra.size(); ++i) {
        if (!in[i].start || !extra[i].drawn || !extra[i].randomised)
            continue;
        s += first ? ",\"drawn\":{\"" : ",\"";
        first = false;
        s += std::to_string(i) + "\":" + episode_json(*extra[i].randomised, *extra[i].drawn);
    }
    if (!first)
        s += '}';
}

// Every batch robot's pictures of the last step, robot by robot (none at a start observation).
void batch_pictures(const std::vector<Sautopilot_input>& in, const std::vector<Spilot_extra>& extra, std::string& list,
                    std::string& bytes)
{
    for (size_t i = 0; i < in.size() && i < extra.size(); ++i)
        if (!in[i].start)
            add_pictures(extra[i].robot, static_cast<long>(i), list, bytes);
}

template <typename T>
void append_raw(std::string& out, T v)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary frame is little-endian, as this host");
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

} // namespace

std::string pilot_batch_observation_line(long long step, u32 time_ms, const std::vector<Sautopilot_input>& in,
                                         const std::vector<Spilot_extra>& extra)
{
    std::string s;
    s.reserve(64 + in.size() * 160);
    char head[96];
    std::snprintf(head, sizeof head, "{\"type\":\"observations\",\"step\":%lld,\"time_ms\":%u", step, time_ms);
    s += head;
    bool opened = false; // the next member is the first of a group
    auto field = [&](const char* name, Ekind kind, size_t per_robot, bool nested, auto value) {
        // Sensor names are letters, digits, '_' and '-': written as they are.
        s += opened ? "\"" : ",\"";
        opened = false;
        s += name;
        s += "\":";
        auto one = [&](size_t i, size_t j) {
            const double v = value(i, j);
            switch (kind) {
            case Ekind::FLAG:
                s += v != 0 ? "true" : "false";
                break;
            case Ekind::COUNT:
                s += std::to_string(static_cast<unsigned long long>(v));
                break;
            case Ekind::TRISTATE:
                s += v < 0 ? "null" : v != 0 ? "true" : "false";
                break;
            case Ekind::VALUE:
            case Ekind::REAL:
                append_number(s, static_cast<f32>(v)); // NaN: null
                break;
            }
        };
        array_of(s, in.size(), [&](size_t i) {
            if (nested)
                array_of(s, per_robot, [&](size_t j) { one(i, j); });
            else
                one(i, 0);
        });
    };
    auto group = [&](const char* name) {
        if (!name) {
            s += '}';
            return;
        }
        s += ",\"";
        s += name;
        s += "\":{";
        opened = true;
    };
    visit_batch(batch_robot(extra), batch_progress(extra), batch_race_line(extra), batch_obstacles(extra), nullptr, in,
                extra, field, group);
    append_drawn(s, in, extra);
    std::string list, bytes;
    batch_pictures(in, extra, list, bytes);
    close_with_pictures(s, list, bytes);
    return s;
}

std::vector<Sbatch_field> pilot_batch_fields(const Srobot_description* robot, bool progress, bool race_line,
                                             bool obstacles, const Srandomisation* randomised)
{
    std::vector<Sbatch_field> fields;
    std::string prefix;
    const std::vector<Sautopilot_input> none;
    const std::vector<Spilot_extra> no_extra;
    visit_batch(
        robot, progress, race_line, obstacles, randomised, none, no_extra,
        [&](const char* name, Ekind kind, size_t per_robot, bool, auto) {
            fields.push_back({prefix + name, numpy_type(kind), per_robot});
        },
        [&](const char* name) { prefix = name ? std::string(name) + "." : std::string(); });
    return fields;
}

std::string pilot_batch_line(int robots, const std::vector<Sbatch_field>* binary)
{
    json j = {{"type", "batch"}, {"robots", robots}};
    if (binary) {
        j["binary"] = true;
        json fields = json::array();
        for (const Sbatch_field& f : *binary)
            fields.push_back({{"name", f.name}, {"type", f.type}, {"per_robot", f.per_robot}});
        j["fields"] = std::move(fields);
    }
    return j.dump() + "\n";
}

std::string pilot_batch_observation_frame(long long step, u32 time_ms, const std::vector<Sautopilot_input>& in,
                                          const std::vector<Spilot_extra>& extra)
{
    // The arrays first, then the line that says how many bytes they take in front of them.
    std::string s;
    auto field = [&](const char*, Ekind kind, size_t per_robot, bool, auto value) {
        for (size_t i = 0; i < in.size(); ++i)
            for (size_t j = 0; j < per_robot; ++j) {
                const double v = value(i, j);
                switch (kind) {
                case Ekind::FLAG:
                    s += static_cast<char>(v != 0);
                    break;
                case Ekind::TRISTATE:
                    s += static_cast<char>(static_cast<signed char>(v));
                    break;
                case Ekind::COUNT:
                    append_raw(s, static_cast<std::uint32_t>(v));
                    break;
                case Ekind::VALUE:
                    append_raw(s, static_cast<f32>(v));
                    break;
                case Ekind::REAL:
                    append_raw(s, v);
                    break;
                }
            }
    };
    visit_batch(batch_robot(extra), batch_progress(extra), batch_race_line(extra), batch_obstacles(extra),
                extra.empty() ? nullptr : extra[0].randomised, in, extra, field, [](const char*) {});
    std::string list, bytes;
    batch_pictures(in, extra, list, bytes);
    char head[128];
    std::snprintf(head, sizeof head, "{\"type\":\"observations\",\"step\":%lld,\"time_ms\":%u,\"bytes\":%zu", step,
                  time_ms, s.size());
    std::string line = head;
    close_with_pictures(line, list, "");
    s.insert(0, line);
    return s += bytes;
}

std::string pilot_hello_line(const char* program, unsigned step_ms, int robots, const Srobot_description* robot,
                             double track_length_mm, const Ccentre_line* race_line)
{
    // Mounts in the robot's frame: forward, to the right, up (mm); yaw to the right and pitch
    // up (degrees). What each lidar sees: "border" (the walls) or "arch" (the lap gate).
    auto lidar = [](const char* name, int forward, int right, int up, int yaw, int pitch, const char* sees) {
        return json{{"name", name},   {"forward_mm", forward}, {"right_mm", right}, {"up_mm", up},
                    {"yaw_deg", yaw}, {"pitch_deg", pitch},    {"sees", sees}};
    };
    json j = {
        {"type", "hello"},
        {"protocol", pilot_protocol_version},
        {"program", program},
        {"version", zurido_version()},
        {"step_ms", step_ms},
        {"max_line", pilot_max_line},
        {"lidars",
         {lidar("left", 160, 50, 10, -45, 0, "border"), lidar("right", 160, -50, 10, 45, 0, "border"),
          lidar("front", 160, 0, 10, 0, 0, "border"), lidar("top", -90, 0, 36, 0, 60, "arch")}},
        {"lidar_range_mm", 6000},
        {"lidar_noise_mm", 50},
    };
    if (track_length_mm > 0)
        j["track_length_m"] = std::round(track_length_mm) / 1000.0;
    if (race_line && race_line->length() > 0) {
        // Every half metre (farther on a long line): x and z in metres, the speed in m/s.
        const double length = race_line->length();
        const double spacing = std::max(race_line_spacing_m * 1000, length / race_line_points);
        const size_t count = std::max<size_t>(3, static_cast<size_t>(std::floor(length / spacing)));
        json points = json::array();
        for (size_t k = 0; k < count; ++k) {
            double x = 0, z = 0, v = 0;
            race_line->point_at(length * static_cast<double>(k) / static_cast<double>(count), x, z, v);
            points.push_back({std::round(x) / 1000.0, std::round(z) / 1000.0, std::round(v) / 1000.0});
        }
        j["race_line"] = {{"length_m", std::round(length) / 1000.0},
                          {"spacing_m", std::round(length / static_cast<double>(count)) / 1000.0},
                          {"points", std::move(points)}};
    }
    if (robot && !robot->design) {
        // Every sensor of the described robot, kind by kind, as each kind describes its own.
        json custom = j;
        custom["robot"] = robot->name;
        // And all of them in one list, in the order of the kinds: what an observation carries
        // of each, so that a client needs to know no kind.
        json all = json::array();
        const std::vector<Sdescribed_sensor> described = described_sensors(*robot);
        for (const Ssensor_kind* kind : sensor_kinds()) {
            json list = json::array();
            kind->hello_entries(*robot, list);
            for (const json& entry : list) {
                json one = {{"name", entry["name"]}, {"kind", kind->word}, {"group", kind->group}};
                if (kind->takes_pictures()) {
                    one["width"] = entry["width"];
                    one["height"] = entry["height"];
                } else {
                    const std::string name = entry["name"].get<std::string>();
                    for (const Sdescribed_sensor& d : described)
                        if (d.kind == kind && d.name == name)
                            one["readings"] = d.size;
                    one["array"] = !kind->single;
                    one["column"] = kind->column_prefix + name + kind->column_suffix;
                    if (entry.contains("range_mm"))
                        one["range_mm"] = entry["range_mm"];
                }
                all.push_back(std::move(one));
            }
            if (kind->casts_rays() || !list.empty())
                custom[kind->hello_list] = std::move(list);
        }
        custom["sensors"] = std::move(all);
        if (const Smotion_kind* kind = motion_kind(robot->motion_kind); kind && kind->hello) {
            json motion = {{"model", kind->word}};
            kind->hello(*robot, motion);
            custom["motion"] = std::move(motion);
        }
        if (robots > 1)
            custom["robots"] = robots;
        return dump(custom) + "\n";
    }
    if (robots > 1) {
        json race = j;
        race["robots"] = robots;
        return dump(race) + "\n";
    }
    return dump(j) + "\n";
}

std::string pilot_race_line(int robot, const std::vector<Spilot_field_entry>& field)
{
    json entries = json::array();
    for (const Spilot_field_entry& e : field)
        entries.push_back({{"robot", e.robot}, {"name", e.name}, {"driver", e.driver}});
    return dump(json{{"type", "race"}, {"robot", robot}, {"field", entries}}) + "\n";
}

std::string pilot_error_line(const std::string& message) { return dump(json{{"type", "error"}, {"message", message}}) + "\n"; }

std::string pilot_end_line(const std::string& reason) { return dump(json{{"type", "end"}, {"reason", reason}}) + "\n"; }
