/*
 * Speaks a protocol of JSON lines over TCP with an external autopilot that steers the simulated
 * robots. Received bytes pass through a bounded line splitter, then a parser that gives either a
 * message or a reason for refusing it, and the remote autopilot turns the message into steering
 * and throttle. Both sides exchange hellos first; after that each observation carries a step
 * number which an answer may repeat, so that stale answers can be told from current ones. The
 * server owns the sockets and keeps one client at a time, and the switching autopilot hands the
 * robot to a built-in driver whenever no client drives it.
 */
#include "sim/pilot_link.h"

#include "sim/robot.h"
#include "sim/lidar_animator.h"
#include "sim/scan_animator.h"
#include "input/console_text.h"
#include "input/process.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace irr;
using nlohmann::json;

namespace {

// Text from the client may be any bytes: never let it break a JSON line we write.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// `value` is written before the finiteness test, so a caller may use it only when this returns
// true.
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
    // Nine significant digits identify any 32-bit float: 0.1f becomes 0.100000001, while 6000
    // stays 6000. The longest texts, such as -1.17549435e-38, take 15 characters and fit the
    // buffer easily.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    out += text;
}

// The line as a JSON object with a string "type"; false with the reason otherwise.
bool read_message(const std::string& line, json& j, std::string& kind, std::string& error)
{
    // The `false` turns exceptions off: text that does not parse comes back as a discarded value,
    // tested next.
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

// An answer's optional "step": a whole number (2.0 too); one no observation has (negative,
// beyond 2^63) reads as -1 and never matches.
bool read_step(const json& j, bool& has_step, long long& step, std::string& error)
{
    const auto s = j.find("step");
    if (s == j.end())
        return true;
    // Reading a double from a string or a list would throw, so anything that is no number is given
    // 0.5, which is not whole either.
    const double v = s->is_number() ? s->get<double>() : 0.5;
    if (!s->is_number() || v != std::floor(v)) {
        error = "\"step\" is not a whole number";
        return false;
    }
    has_step = true;
    // Integers are compared and read as integers because a double is exact only up to 2^53; beyond
    // that a rounded step could match the wrong observation. The bound 9.2e18 lies just under
    // 2^63, which keeps the cast from double defined. So 2.0 gives 2 and -3 gives -1.
    if (s->is_number_unsigned())
        step = s->get<std::uint64_t>() <= static_cast<std::uint64_t>(LLONG_MAX) ? s->get<long long>() : -1;
    else if (s->is_number_integer())
        step = s->get<long long>() >= 0 ? s->get<long long>() : -1;
    else
        step = v >= 0 && v < 9.2e18 ? static_cast<long long>(v) : -1;
    return true;
}

} // namespace

// On false `out` must not be used: a line refused by `read_message` leaves it as it was, a later
// refusal leaves it cleared or partly filled. Clearing it first means that members the client
// leaves out have their defaults, not values of the previous message.
bool parse_pilot_message(const std::string& line, Spilot_message& out, std::string& error)
{
    json j;
    std::string kind;
    if (!read_message(line, j, kind, error))
        return false;
    out = Spilot_message();
    if (kind == "command") {
        double steering = 0, throttle = 0;
        if (!number_field(j, "steering", steering, error) || !number_field(j, "throttle", throttle, error))
            return false;
        if (!read_step(j, out.has_step, out.step, error))
            return false;
        // Noted before the clamping below hides it, so that the client can be told: a steering of
        // 1.5 is driven as 1 with `limited` set.
        out.limited = std::fabs(steering) > 1 || std::fabs(throttle) > 1;
        out.kind = Epilot_message::COMMAND;
        out.steering = static_cast<f32>(std::max(-1.0, std::min(1.0, steering)));
        out.throttle = static_cast<f32>(std::max(-1.0, std::min(1.0, throttle)));
        return true;
    }
    if (kind == "hello") {
        out.kind = Epilot_message::HELLO;
        // A name or a batch flag of the wrong type counts as absent; of the hello's members only a
        // bad `robot` gets the message refused.
        const auto name = j.find("name");
        if (name != j.end() && name->is_string())
            out.name = utf8_prefix(name->get<std::string>(), 200); // the parser let only UTF-8 through
        const auto batch = j.find("batch");
        out.batch = batch != j.end() && batch->is_boolean() && batch->get<bool>();
        const auto robot = j.find("robot");
        // Requests far out of range are pulled to a million either way, not refused, so they fit
        // the number and still name no likely robot: 5000000000 becomes 1000000, 2.0 becomes 2,
        // and 2.5 is refused. A null counts as no request.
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
        return true;
    }
    if (kind == "close") {
        out.kind = Epilot_message::CLOSE;
        return true;
    }
    // The type is the client's own text, so it is cut to 100 bytes and quoted as a JSON string.
    // The cut may split a multi-byte character; `dump` then puts a replacement character there.
    error = "unknown message type " + dump(json(kind.substr(0, 100)));
    return false;
}

// The line is put together as text, so commas matter: the head ends without one and each later
// top-level member brings its own in front. In `extra`, a negative contact, clearance or nearest
// robot stands for no value and is written as null.
std::string pilot_observation_line(long long step, const Sautopilot_input& in, const Spilot_extra& extra)
{
    std::string s;
    s.reserve(400);
    char head[96];
    // With the widest step and time this comes to 84 characters, so the buffer holds it with its
    // terminator. A longer head needs a new count, as snprintf would cut it silently and leave
    // broken JSON.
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
    // Three states in one number: negative is null, 0 is false, anything above is true.
    s += extra.contact < 0 ? "null" : extra.contact ? "true" : "false";
    s += ",\"clearance\":";
    if (extra.clearance < 0)
        s += "null";
    else
        append_number(s, extra.clearance);
    // These members appear in a race alone, so a client driving a single robot gets no
    // robot_contact or position at all, not even as null.
    if (extra.race) {
        s += ",\"robot_contact\":";
        s += extra.robot_contact < 0 ? "null" : extra.robot_contact ? "true" : "false";
        s += ",\"robot_clearance\":";
        if (extra.robot_clearance < 0)
            s += "null";
        else
            append_number(s, extra.robot_clearance);
        s += ",\"nearest_robot\":";
        s += extra.nearest_robot < 0 ? "null" : std::to_string(extra.nearest_robot);
        s += ",\"position\":" + std::to_string(extra.position);
    }
    // The design's robot is covered by the fixed left, right, front and top above. Any other has
    // its sensors sent by name, with live sensor i paired to description entry i, so both lists
    // must keep the same order. A start observation carries zeros for them, whatever the sensors
    // hold.
    if (extra.robot && !extra.robot->description.design) {
        const Crobot& r = *extra.robot;
        s += ",\"beams\":{";
        for (size_t i = 0; i < r.beams.size(); ++i) {
            s += i ? ",\"" : "\"";
            s += r.description.beams[i].name; // letters, digits, '_' and '-': nothing to escape
            s += "\":";
            append_number(s, in.start ? 0.0f : r.beams[i]->distance);
        }
        s += "},\"scans\":{";
        for (size_t k = 0; k < r.scanners.size(); ++k) {
            s += k ? ",\"" : "\"";
            s += r.description.scanners[k].name;
            s += "\":[";
            const std::vector<f32>& d = r.scanners[k]->distances;
            for (size_t i = 0; i < d.size(); ++i) {
                if (i)
                    s += ',';
                append_number(s, in.start ? 0.0f : d[i]);
            }
            s += ']';
        }
        s += '}';
    }
    s += "}\n";
    return s;
}

// Failures come in two sizes. A message wrong as a whole returns false with `error`; one robot's
// bad value, or a bad entry in `reset`, adds a notice and leaves the rest of the batch standing.
// For three robots, steering [0.5, null, 2] gives 0.5, 0 and 1, with robot 1 not usable and
// `limited` set.
bool parse_batch_commands(const std::string& line, std::size_t robots, Sbatch_commands& out, std::string& error,
                          std::vector<std::string>& notices)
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
    if (kind != "commands") {
        error = "a batch client answers with commands, not " + dump(json(kind.substr(0, 100)));
        return false;
    }
    if (!read_step(j, out.has_step, out.step, error))
        return false;
    // Set to full length before any value is read, so a value skipped below leaves a 0 in its
    // place and index i stays robot i in all three.
    out.steering.assign(robots, 0);
    out.throttle.assign(robots, 0);
    out.usable.assign(robots, true);
    for (const char* name : {"steering", "throttle"}) {
        const auto a = j.find(name);
        if (a == j.end() || !a->is_array()) {
            error = std::string("\"") + name + "\" is missing or not an array";
            return false;
        }
        // A shorter or longer array is refused whole, since there is no telling which robot its
        // values belong to.
        if (a->size() != robots) {
            error = std::string("\"") + name + "\" has " + std::to_string(a->size()) + " values for " +
                    std::to_string(robots) + " robots";
            return false;
        }
        // The two names differ in their first letter, which is enough to pick the array; a third
        // name would need a real comparison.
        std::vector<f32>& to = name[0] == 's' ? out.steering : out.throttle;
        for (std::size_t i = 0; i < robots; ++i) {
            const json& v = (*a)[i];
            if (!v.is_number() || !std::isfinite(v.get<double>())) {
                // A robot with bad values in both arrays is reported once, for the first of them.
                // It stays unusable even when its other value is good.
                if (out.usable[i])
                    notices.push_back("robot " + std::to_string(i) + ": " + name + " is not a number");
                out.usable[i] = false;
                continue;
            }
            const double d = v.get<double>();
            out.limited = out.limited || std::fabs(d) > 1;
            to[i] = static_cast<f32>(std::max(-1.0, std::min(1.0, d)));
        }
    }
    const auto resets = j.find("reset");
    if (resets != j.end() && !resets->is_null()) {
        if (!resets->is_array()) {
            notices.push_back("\"reset\" is not a list of robots");
        } else {
            std::vector<bool> seen(robots, false);
            for (const json& v : *resets) {
                // Unlike `step`, a robot written as 2.0 is refused here, because it parses as a
                // float. An unsigned value beyond 2^63 - 1 turns negative in the conversion and is
                // caught by the test for below 0.
                if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() >= static_cast<long long>(robots)) {
                    notices.push_back("reset: there is no robot " + dump(v).substr(0, 40) + " in the batch (robots 0 to " +
                                      std::to_string(robots - 1) + ")");
                    continue;
                }
                const std::size_t i = static_cast<std::size_t>(v.get<long long>());
                // Duplicates are dropped and the order of first mention kept: [2, 2, 0] resets
                // robot 2, then robot 0, once each.
                if (!seen[i])
                    out.resets.push_back(static_cast<int>(i));
                seen[i] = true;
            }
        }
    }
    return true;
}

namespace {

// "[v0,v1,...]" with `value(i)` writing robot i's.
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

} // namespace

// The single observation turned on its side: each member is an array with one entry per robot, in
// the order of `in`. `extra` is read with the same index and must be at least as long as `in`.
std::string pilot_batch_observation_line(long long step, u32 time_ms, const std::vector<Sautopilot_input>& in,
                                         const std::vector<Spilot_extra>& extra)
{
    std::string s;
    s.reserve(64 + in.size() * 160);
    char head[96];
    std::snprintf(head, sizeof head, "{\"type\":\"observations\",\"step\":%lld,\"time_ms\":%u", step, time_ms);
    s += head;
    // Writes a whole top-level member, comma and name included. `array_of` above writes just the
    // brackets and values, for the sensor lists nested inside `beams` and `scans`.
    auto array = [&](const char* name, auto value) {
        s += ",\"";
        s += name;
        s += "\":[";
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (i)
                s += ',';
            value(i);
        }
        s += ']';
    };
    array("start", [&](std::size_t i) { s += in[i].start ? "true" : "false"; });
    // Pointers to members let one loop write these columns. The name beside each is what the
    // client sees, so it has to match the single observation's.
    const struct {
        const char* name;
        f32 Sautopilot_input::*field;
    } fields[] = {{"left", &Sautopilot_input::left},   {"right", &Sautopilot_input::right},
                  {"front", &Sautopilot_input::front}, {"top", &Sautopilot_input::top},
                  {"speed", &Sautopilot_input::speed}};
    for (const auto& f : fields)
        array(f.name, [&](std::size_t i) { append_number(s, in[i].*f.field); });
    array("laps", [&](std::size_t i) { s += std::to_string(extra[i].laps); });
    array("last_lap", [&](std::size_t i) { append_number(s, extra[i].last_lap); });
    array("best_lap", [&](std::size_t i) { append_number(s, extra[i].best_lap); });
    array("contact", [&](std::size_t i) { s += extra[i].contact < 0 ? "null" : extra[i].contact ? "true" : "false"; });
    array("clearance", [&](std::size_t i) {
        if (extra[i].clearance < 0)
            s += "null";
        else
            append_number(s, extra[i].clearance);
    });
    // A robot of its own (every robot of a batch is alike): each sensor by name, per robot.
    const Crobot* first = extra.empty() ? nullptr : extra[0].robot;
    // The first robot's description gives the sensor names and counts for the whole batch; an
    // empty batch has no first robot and skips this part.
    if (first && !first->description.design) {
        const Srobot_description& d = first->description;
        // Sensor names are letters, digits, '_' and '-': written as they are.
        auto member = [&](bool first_member, const std::string& name) {
            s += first_member ? "\"" : ",\"";
            s += name;
            s += "\":";
        };
        s += ",\"beams\":{";
        for (size_t b = 0; b < d.beams.size(); ++b) {
            member(b == 0, d.beams[b].name);
            array_of(s, in.size(), [&](std::size_t i) {
                const Crobot* r = extra[i].robot;
                // A robot that is missing or has fewer beams gives 0 and is not left out, so that
                // entry i is still robot i.
                append_number(s, in[i].start || !r || b >= r->beams.size() ? 0.0f : r->beams[b]->distance);
            });
        }
        s += "},\"scans\":{";
        for (size_t k = 0; k < d.scanners.size(); ++k) {
            member(k == 0, d.scanners[k].name);
            array_of(s, in.size(), [&](std::size_t i) {
                const Crobot* r = extra[i].robot;
                const bool none = in[i].start || !r || k >= r->scanners.size();
                // The row's length comes from the description, not from what the scanner holds at
                // the moment. With 5 beams described and 3 distances held, the row ends in two
                // zeros and the client can rely on its width.
                const size_t n = static_cast<size_t>(d.scanners[k].beams);
                const std::vector<f32>* dist = none ? nullptr : &r->scanners[k]->distances;
                s += '[';
                for (size_t j = 0; j < n; ++j) {
                    if (j)
                        s += ',';
                    append_number(s, !dist || j >= dist->size() ? 0.0f : (*dist)[j]);
                }
                s += ']';
            });
        }
        s += '}';
    }
    s += "}\n";
    return s;
}

// Builds the design's hello first, then adapts it: a described robot replaces `lidars` and adds
// `robot` and `scanners`, and more than one robot adds `robots`. A null `robot` is announced as
// the design's. The client learns the step length and the longest accepted line from here, before
// it sends anything that counts.
std::string pilot_hello_line(const char* program, unsigned step_ms, int robots, const Srobot_description* robot)
{
    // Mounts in the robot's frame: forward, to the right, up (mm); yaw to the right and pitch
    // up (degrees). What each lidar sees: "border" (the walls) or "arch" (the lap gate).
    auto lidar = [](const char* name, int forward, int right, int up, int yaw, int pitch, const char* sees) {
        return json{{"name", name},   {"forward_mm", forward}, {"right_mm", right}, {"up_mm", up},
                    {"yaw_deg", yaw}, {"pitch_deg", pitch},    {"sees", sees}};
    };
    const json j = {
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
    if (robot && !robot->design) {
        // Every sensor of the described robot, each with its own range and noise.
        auto sees = [](unsigned bits) {
            // A list here, where the design's lidars above give a plain string: a beam that sees
            // walls and robots gets ["border","robots"], and one with no bit set gets an empty
            // list.
            json a = json::array();
            if (bits & SEES_WALLS)
                a.push_back("border");
            if (bits & SEES_ARCH)
                a.push_back("arch");
            if (bits & SEES_ROBOTS)
                a.push_back("robots");
            return a;
        };
        json lidars = json::array(), scanners = json::array();
        for (const Sbeam_description& b : robot->beams)
            lidars.push_back({{"name", b.name},        {"forward_mm", b.forward}, {"right_mm", b.right},
                              {"up_mm", b.up},         {"yaw_deg", b.yaw},        {"pitch_deg", b.pitch},
                              {"sees", sees(b.sees)},  {"range_mm", b.range},     {"noise_mm", b.noise}});
        // The beam step is the difference between the first two beams' yaws. A scanner of one beam
        // has no second to measure, so it reports 0.
        for (const Sscanner_description& sc : robot->scanners)
            scanners.push_back({{"name", sc.name},       {"forward_mm", sc.forward}, {"right_mm", sc.right},
                                {"up_mm", sc.up},        {"yaw_deg", sc.yaw},        {"fov_deg", sc.fov},
                                {"beams", sc.beams},     {"first_beam_yaw_deg", sc.beam_yaw(0)},
                                {"beam_step_deg", sc.beams > 1 ? sc.beam_yaw(1) - sc.beam_yaw(0) : 0.0},
                                {"range_mm", sc.range},  {"noise_mm", sc.noise},     {"sees", sees(sc.sees)}});
        // A copy of the design's hello, so the common members need no second list.
        // `lidar_range_mm` and `lidar_noise_mm` stay in it beside each sensor's own values.
        json custom = j;
        custom["robot"] = robot->name;
        custom["lidars"] = lidars;
        custom["scanners"] = scanners;
        if (robots > 1)
            custom["robots"] = robots;
        return dump(custom) + "\n";
    }
    // A lone robot of the design gets no `robots` member at all, so a client has to take its
    // absence as one.
    if (robots > 1) {
        json race = j;
        race["robots"] = robots;
        return dump(race) + "\n";
    }
    return dump(j) + "\n";
}

// Names and drivers go through `dump`, which escapes quotes and line breaks and replaces broken
// bytes, so whatever they hold, the result is one line. An empty `field` is written as an empty
// list.
std::string pilot_race_line(int robot, const std::vector<Spilot_field_entry>& field)
{
    json entries = json::array();
    for (const Spilot_field_entry& e : field)
        entries.push_back({{"robot", e.robot}, {"name", e.name}, {"driver", e.driver}});
    return dump(json{{"type", "race"}, {"robot", robot}, {"field", entries}}) + "\n";
}

// `message` may quote text from the client; as a JSON string its line breaks are escaped and
// cannot split the line in two.
std::string pilot_error_line(const std::string& message) { return dump(json{{"type", "error"}, {"message", message}}) + "\n"; }

std::string pilot_end_line(const std::string& reason) { return dump(json{{"type", "end"}, {"reason", reason}}) + "\n"; }

// ---------------------------------------------------------------------------------------------

std::size_t Cline_splitter::room() const
{
    // How many bytes the reader may fetch next. With a limit of 10 and 7 bytes held it is 4, so at
    // most 11 are held, enough for the longest line and its newline. Outside skipping it is at
    // least 1, which matters because a recv of 0 bytes returns 0, and the reader takes that for a
    // closed connection.
    return skipping_ ? max_ : max_ + 1 - std::min(buffer_.size(), max_);
}

// While an overlong line is being skipped nothing is stored, so however long it runs it takes no
// memory. Its newline ends the skipping, and the bytes after it already belong to the next line.
void Cline_splitter::feed(const char* data, std::size_t size)
{
    if (skipping_) {
        const void* nl = std::memchr(data, '\n', size);
        if (!nl)
            return;
        const std::size_t after = static_cast<const char*>(nl) - data + 1;
        data += after;
        size -= after;
        skipping_ = false;
        too_long_ = true;
    }
    buffer_.append(data, size);
}

Cline_splitter::Eresult Cline_splitter::next(std::string& line)
{
    // The overlong line came before everything now in the buffer, so it is reported first, and
    // once, to keep results in the order of arrival.
    if (too_long_) {
        too_long_ = false;
        return TOO_LONG;
    }
    const std::size_t nl = buffer_.find('\n');
    // The limit counts everything before the newline, a carriage return included. With a limit of
    // 4, "abc" and a newline make a line, while "abcd" or "abc" with a carriage return is too
    // long.
    if (nl != std::string::npos && nl < max_) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return LINE;
    }
    if (buffer_.size() >= max_) {
        // No newline within the limit: drop what is held and the rest up to the newline.
        const bool ends_here = nl != std::string::npos;
        // When the newline is already held, what follows it is kept as the start of the next line
        // and the verdict is given at once. Otherwise the whole buffer goes and `feed` raises the
        // verdict when the newline arrives.
        buffer_.erase(0, ends_here ? nl + 1 : buffer_.size());
        if (ends_here)
            return TOO_LONG;
        skipping_ = true;
    }
    return NONE;
}

// For a change of client: half a line, or an unfinished skip, left by one must not run into the
// first line of the next.
void Cline_splitter::clear()
{
    buffer_.clear();
    skipping_ = too_long_ = false;
}

namespace {

// The address as the socket takes it; false when it is not one we listen on.
bool socket_address(const std::string& text, unsigned port, sockaddr_storage& at, socklen_t& size)
{
    // No name is looked up, so this cannot wait on a name server: apart from localhost, which
    // stands for the IPv4 loopback, the text must be a numeric address. Brackets around it are
    // taken off, as inet_pton does not accept them.
    std::string host = text == "localhost" ? "127.0.0.1" : text;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    at = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v4;
        return true;
    }
    // Tried after IPv4 has failed. `size` goes with the family that matched, since bind needs the
    // length of that very structure.
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v6;
        return true;
    }
    return false;
}

// Milliseconds left until `deadline`, for poll: never negative.
int left_ms(std::chrono::steady_clock::time_point deadline)
{
    // The cast rounds down, so 0.9 ms left gives 0 and a poll that does not wait. The upper cap
    // keeps a far deadline from overflowing the int that poll takes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, INT_MAX)));
}

} // namespace

// Tests the address alone, with port 0 standing in, and opens no socket; whether the address can
// really be bound shows in `listen`.
bool check_listen_address(const std::string& address, std::string& error)
{
    sockaddr_storage at;
    socklen_t size = 0;
    if (socket_address(address, 0, at, size))
        return true;
    error = "--pilot-address must be a numeric IPv4 or IPv6 address or localhost, not '" + console_text(address, 100) + "'";
    return false;
}

// True when other machines may be able to reach the listener. Text that is no address counts as
// not open, so it has to be refused elsewhere, by `check_listen_address` or `listen`.
bool listen_address_is_open(const std::string& address)
{
    sockaddr_storage at;
    socklen_t size = 0;
    if (!socket_address(address, 0, at, size))
        return false;
    // ntohl puts the first byte of the address on top, and all of the block starting with 127 is
    // loopback, not just the one usual address.
    if (at.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&at)->sin_addr.s_addr) >> 24) != 127;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&at)->sin6_addr;
    return !IN6_IS_ADDR_LOOPBACK(&a);
}

std::string address_and_port(const std::string& address, unsigned port)
{
    // A bare IPv6 address gets brackets, as its own colons would otherwise run into the one before
    // the port. One already in brackets is left alone.
    const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string seconds_text(double seconds)
{
    char text[32];
    // %g drops trailing zeros: 2000 ms arrives as 2.0 and reads "2", 1500 ms reads "1.5".
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// A descriptor of -1 means none, and the methods test for it before they use or close one.
Cpilot_server::Cpilot_server() : listener_(-1), client_(-1), port_(0), lines_(pilot_max_line) {}

Cpilot_server::~Cpilot_server()
{
    disconnect();
    if (listener_ >= 0)
        close(listener_);
}

// Opens the listening socket or leaves `listener_` at -1 with the reason in `error`. Port 0 asks
// the system for a free port, which ends up in `port_`.
bool Cpilot_server::listen(const std::string& address, unsigned port, std::string& error)
{
    sockaddr_storage at;
    socklen_t size = 0;
    if (port > 65535 || !socket_address(address, port, at, size)) {
        error = "not an address and port to listen on: " + console_text(address, 100) + ":" + std::to_string(port);
        return false;
    }
    // Non-blocking because a client can give up between poll and accept, which would then hang;
    // `turn_away_others` also depends on it to end its loop. Close-on-exec keeps the socket out of
    // programs started from here.
    listener_ = socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // Without this, whether an IPv6 listener takes IPv4 clients too would depend on the system's
    // setting.
    if (listener_ >= 0 && at.ss_family == AF_INET6)
        setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    // Address reuse lets a new run bind the port while connections of the last one are still
    // winding down. The steps run in order and the first to fail skips the rest, so errno belongs
    // to that one.
    if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener_, 16) != 0) {
        // The message is made before the close below, which could overwrite errno.
        error = "cannot listen on " + address_and_port(address, port) + " (" + std::strerror(errno) + ")";
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
        return false;
    }
    // Asks for the port really bound, which differs from the requested one when that was 0.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    return true;
}

// Succeeds at once when a client is already held. A negative timeout waits without limit, and 0
// merely looks whether one is waiting. A stop request ends the wait with false.
bool Cpilot_server::accept_client(int timeout_ms)
{
    if (client_ >= 0)
        return true;
    if (listener_ < 0)
        return false;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
    for (;;) {
        if (stop_requested())
            return false;
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
        // The wait is computed anew on each turn, so interruptions do not stretch the timeout. The
        // stop descriptor is polled just when there is one.
        const int ready = poll(p, p[1].fd >= 0 ? 2 : 1, timeout_ms < 0 ? -1 : left_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (!(p[0].revents & POLLIN))
            continue; // woken by a stop request: seen at the top
        // On Linux an accepted socket does not take over the listener's flags, so they are given
        // again.
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client_ >= 0)
            break;
        // These errors mean that the client went away first or a signal came in between: the loop
        // waits on for another. Anything else is a fault of the listener and ends the wait.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
            return false;
    }
    // Small lines each way in lockstep: send them at once.
    const int yes = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    lines_.clear();
    return true;
}

// Takes each waiting connection, tells it why and closes it, so a second autopilot gets an answer
// and does not hang in the queue. A server without a listener of its own uses the one it was told
// to watch. The loop ends when accept4 finds nobody left, which needs a non-blocking listener.
void Cpilot_server::turn_away_others()
{
    const int listener = listener_ >= 0 ? listener_ : watched_;
    if (listener < 0)
        return;
    for (;;) {
        const int other = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (other < 0)
            return;
        // Sent in one try without waiting, and the result is ignored: a stranger that does not
        // read must not hold up the run.
        const std::string line = pilot_error_line("another autopilot is connected; one at a time");
        (void)!::send(other, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(other);
        std::printf("Autopilot link: a second autopilot was turned away.\n");
        std::fflush(stdout);
    }
}

// Sends the whole line or returns false with the reason in `send_failure_`. After a failure the
// client has been dropped, except on a stop request, where the connection is kept so that the
// client can still be told of the end.
bool Cpilot_server::send(const std::string& line)
{
    send_failure_.clear();
    if (client_ < 0) {
        send_failure_ = "the autopilot disconnected";
        return false;
    }
    // An autopilot that stops reading must not stop the simulator for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, send_timeout_ms));
    // The kernel may take just part of a line; `done` marks where the next try goes on. One
    // deadline covers the whole line.
    size_t done = 0;
    while (done < line.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it, SIGPIPE
        // would by default end the program.
        const ssize_t n = ::send(client_, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Tested before each wait, as the stop descriptor wakes the poll below but does not
            // itself say why.
            if (stop_requested()) {
                send_failure_ = "interrupted";
                return false;
            }
            pollfd p[2] = {{client_, POLLOUT, 0}, {stop_wake_fd(), POLLIN, 0}};
            const int ready = poll(p, p[1].fd >= 0 ? 2 : 1, left_ms(deadline));
            if (ready == 0) {
                send_failure_ = "the autopilot stopped reading: nothing could be sent to it for " +
                                seconds_text(send_timeout_ms / 1000.0) + " s";
                disconnect();
                return false;
            }
            continue;
        }
        send_failure_ = "the autopilot disconnected";
        disconnect();
        return false;
    }
    return true;
}

// Tries the cheapest source first: a line already buffered, then a short spin on the socket, then
// sleep in poll. A negative timeout waits without limit. TOO_LONG, TIMEOUT and INTERRUPTED leave
// the client connected; CLOSED means it has been let go.
Cpilot_server::Eread Cpilot_server::read_line(std::string& line, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    char chunk[16384];
    for (;;) {
        if (client_ < 0)
            return CLOSED;
        // Comes before the stop test and the socket because one recv can bring several lines.
        // Lines that a client sent just before closing are therefore still handed out.
        const Cline_splitter::Eresult got = lines_.next(line);
        if (got == Cline_splitter::LINE)
            return LINE;
        if (got == Cline_splitter::TOO_LONG)
            return TOO_LONG;
        if (stop_requested())
            return INTERRUPTED;
        // Never more than the limit held: a client cannot make us buffer without bound.
        const size_t room = std::min(sizeof chunk, lines_.room());
        // An answer usually comes within microseconds: look for it briefly before sleeping,
        // which saves the wake-up on every step in lockstep.
        ssize_t n = -1;
        const auto spin_end = clock::now() + std::chrono::microseconds(spin_us);
        // The body runs once even when `spin_us` is 0 or the timeout is, so data that has already
        // arrived is found without sleeping.
        do {
            n = recv(client_, chunk, room, MSG_DONTWAIT);
        } while (n < 0 && (errno == EAGAIN || errno == EINTR) && spin_us > 0 && clock::now() < spin_end);
        if (n > 0) {
            lines_.feed(chunk, static_cast<size_t>(n));
            continue;
        }
        // 0 is the peer's orderly close. The errors excluded here just mean that nothing has
        // arrived yet, and lead on to the wait.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            disconnect();
            return CLOSED;
        }
        int wait = -1;
        if (timeout_ms >= 0) {
            if (clock::now() >= deadline)
                return TIMEOUT;
            wait = left_ms(deadline);
        }
        // The stop pipe wakes the wait on a signal, even one that came just before it.
        const int listener = listener_ >= 0 ? listener_ : watched_;
        // poll skips entries with a negative descriptor, so the stop entry can stay in the array
        // even when there is none. The listener is watched too, so that others are turned away
        // during the wait; the deadline keeps running meanwhile.
        pollfd p[3] = {{client_, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}, {listener, POLLIN, 0}};
        const int ready = poll(p, listener >= 0 ? 3 : 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            disconnect();
            return CLOSED;
        }
        if (ready == 0)
            return TIMEOUT;
        if (listener >= 0 && (p[2].revents & POLLIN))
            turn_away_others();
    }
}

// Ownership of the descriptor passes to the caller, who has to close it or hand it to
// `adopt_client`. Bytes already read but not yet taken as lines are dropped, so the handover
// belongs right after accepting.
int Cpilot_server::release_client()
{
    const int fd = client_;
    client_ = -1;
    lines_.clear();
    return fd;
}

// Takes ownership and closes any client held before. Options set at accepting, such as sending
// without delay, belong to the socket and come along.
void Cpilot_server::adopt_client(int descriptor)
{
    disconnect();
    client_ = descriptor;
    lines_.clear();
}

// May be called with no client, as `adopt_client` and the destructor do; then it just clears the
// buffer.
void Cpilot_server::disconnect()
{
    if (client_ >= 0)
        close(client_);
    client_ = -1;
    lines_.clear();
}

// ---------------------------------------------------------------------------------------------

Cremote_autopilot::Cremote_autopilot(Cpilot_server& server, Crobot& robot, bool lockstep, int answer_wait_ms)
    : server_(server), robot_(&robot), lockstep_(lockstep), answer_wait_ms_(answer_wait_ms)
{
}

// Counts the fault, prints it and tells the client. The result of the send is ignored: if it drops
// the client, the next read or exchange finds that out.
void Cremote_autopilot::report(const std::string& message)
{
    ++errors;
    std::printf("Autopilot link: %s\n", message.c_str());
    std::fflush(stdout);
    server_.send(pilot_error_line(message));
}

// Records the loss for the caller to print; the reason must be complete by now, as the connection
// closes here.
void Cremote_autopilot::lose(const std::string& reason)
{
    lost = true;
    lost_reason = reason;
    server_.disconnect();
}

// Sends our hello, then waits for the client's. Faulty lines and messages of another type are
// reported and waited past, so a client may correct itself until the time is up. On false either
// `interrupted` or `lost` is set.
bool Cremote_autopilot::greet(const char* program, unsigned step_ms, int timeout_ms, int robots)
{
    if (!server_.send(pilot_hello_line(program, step_ms, robots, robot_ ? &robot_->description : nullptr))) {
        // A send that fails during a stop is no fault of the client, so it is not recorded as a
        // loss.
        if (stop_requested())
            interrupted = true;
        else
            lose(server_.send_failure() + " before its hello");
        return false;
    }
    std::string line, error;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // One deadline for the whole exchange, however many bad lines come first.
        const long long left =
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        // `left` has been kept from going negative, which `read_line` would take for a wait
        // without limit.
        const Cpilot_server::Eread r = server_.read_line(line, static_cast<int>(left));
        if (r == Cpilot_server::INTERRUPTED) {
            interrupted = true;
            return false;
        }
        if (r == Cpilot_server::CLOSED || r == Cpilot_server::TIMEOUT) {
            lose(r == Cpilot_server::CLOSED ? "the autopilot disconnected before its hello"
                                            : "the autopilot sent no hello within " + seconds_text(timeout_ms / 1000.0) + " s");
            return false;
        }
        Spilot_message m;
        if (r == Cpilot_server::TOO_LONG) {
            report("line longer than " + std::to_string(pilot_max_line) + " bytes");
            continue;
        }
        if (!parse_pilot_message(line, m, error)) {
            report(error);
            continue;
        }
        if (m.kind != Epilot_message::HELLO) {
            report("the first message is a hello");
            continue;
        }
        client_name = m.name;
        batch = m.batch;
        asks_robot = m.asks_robot;
        requested_robot = m.robot;
        if (client_name.empty())
            std::printf("Autopilot link: an autopilot without a name connected.\n");
        else
            std::printf("Autopilot link: \"%s\" connected.\n", console_text(client_name).c_str());
        std::fflush(stdout);
        return true;
    }
}

// Turns a reset, a close or a command into this step's values. Reset and close both drive with
// zeros; `held_`, which `control` falls back on when no answer comes, is set by commands alone.
void Cremote_autopilot::apply(const Spilot_message& m, u32 now, f32 command[2])
{
    if (m.kind == Epilot_message::RESET) {
        reset_requested = true;
        robot_->reset_to_rest(now);
        command[0] = command[1] = 0;
        return;
    }
    if (m.kind == Epilot_message::CLOSE) {
        close_requested = true;
        command[0] = command[1] = 0;
        return;
    }
    if (m.limited && !told_limited_) {
        told_limited_ = true;
        report("steering or throttle outside -1..1: limited to it (said once)");
        --errors; // a warning, not a bad message
    }
    command[0] = held_[0] = m.steering;
    command[1] = held_[1] = m.throttle;
}

bool Cremote_autopilot::send_observation(const std::string& line)
{
    if (server_.send(line))
        return true;
    if (stop_requested())
        interrupted = true;
    else
        lose(server_.send_failure());
    return false;
}

// Waits once and deals with the outcomes that mean the same to both callers. A timeout is left to
// them: it ends a batch, but outside lockstep it is merely counted.
Cpilot_server::Eread Cremote_autopilot::wait_answer(std::chrono::steady_clock::time_point deadline, std::string& line)
{
    using clock = std::chrono::steady_clock;
    const long long left =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
    const Cpilot_server::Eread r = server_.read_line(line, static_cast<int>(left));
    if (r == Cpilot_server::INTERRUPTED)
        interrupted = true;
    else if (r == Cpilot_server::CLOSED)
        lose("the autopilot disconnected");
    else if (r == Cpilot_server::TOO_LONG)
        report("line longer than " + std::to_string(pilot_max_line) + " bytes");
    return r;
}

// One step for all robots, in lockstep: one line out, one matching answer back. False means there
// is nothing to drive with, because of a stop, a loss, a close or a refused answer; the last sets
// no flag, though it has been reported.
bool Cremote_autopilot::exchange_batch(long long step, u32 time_ms, const std::vector<Sautopilot_input>& in,
                                       const std::vector<Spilot_extra>& extra, Sbatch_commands& out)
{
    if (interrupted || lost)
        return false;
    if (!server_.connected()) {
        lose("the autopilot disconnected");
        return false;
    }
    ++steps;
    if (!send_observation(pilot_batch_observation_line(step, time_ms, in, extra)))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_wait_ms_);
    std::string line, error;
    for (;;) {
        const Cpilot_server::Eread r = wait_answer(deadline, line);
        if (r == Cpilot_server::TIMEOUT)
            lose("the autopilot did not answer within " + seconds_text(answer_wait_ms_ / 1000.0) + " s");
        if (r != Cpilot_server::LINE)
            return false;
        std::vector<std::string> notices;
        if (!parse_batch_commands(line, in.size(), out, error, notices)) {
            report(error);
            return false;
        }
        if (out.close) {
            close_requested = true;
            return false;
        }
        // While step 7 waits, an answer marked 6 is dropped and the wait goes on under the same
        // deadline. An answer without a step is taken as meant for this one.
        if (out.has_step && out.step != step) {
            ++dropped_answers;
            continue;
        }
        // Reported after the step has matched, so a dropped answer causes no messages about its
        // values.
        for (const std::string& n : notices)
            report(n);
        if (out.limited && !told_limited_) {
            told_limited_ = true;
            report("steering or throttle outside -1..1: limited to it (said once)");
            --errors; // a warning, not a bad message
        }
        return true;
    }
}

// Gives this step's command, starting from the last one held. Every return that does not overwrite
// it therefore keeps the robot driving as before, while a lost connection found here or during the
// wait sets zeros.
void Cremote_autopilot::control(const Sautopilot_input& input, f32 command[2])
{
    command[0] = held_[0];
    command[1] = held_[1];
    if (interrupted)
        return; // the run ends after this step; the client is told so then
    // A connection can also be gone without `lose` having been called, for example after a failed
    // send in `report`; the reason is filled in here in that case.
    if (lost || !server_.connected()) {
        lost = true;
        if (lost_reason.empty())
            lost_reason = "the autopilot disconnected";
        command[0] = command[1] = 0;
        return;
    }
    // The lap figures are read anew from the robot for each observation; the other members of
    // `extra` are sent as they stand.
    extra.laps = robot_->lap_count;
    extra.last_lap = robot_->lap_times.empty() ? 0 : robot_->lap_times.getLast();
    extra.best_lap = robot_->best_lap_time;
    extra.robot = robot_;
    // The counter doubles as the step number in the observation, so the first one sent is numbered
    // with the count so far.
    const long long step = steps++;
    if (!send_observation(pilot_observation_line(step, input, extra)))
        return;
    const int limit = answer_wait_ms_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    std::string line, error;
    for (;;) {
        const Cpilot_server::Eread r = wait_answer(deadline, line);
        if (r == Cpilot_server::CLOSED)
            command[0] = command[1] = 0;
        if (r == Cpilot_server::TIMEOUT) {
            // In lockstep the simulation cannot go on without an answer, so silence ends the link.
            // Otherwise the answer just comes late, and a later step drops it if it carries its
            // number.
            if (lockstep_) {
                lose("the autopilot did not answer within " + seconds_text(limit / 1000.0) + " s");
                command[0] = command[1] = 0;
            } else {
                ++late_answers; // the previous command holds
            }
        }
        if (r != Cpilot_server::LINE)
            return; // on a line too long, the previous command holds
        Spilot_message m;
        if (!parse_pilot_message(line, m, error)) {
            report(error);
            return;
        }
        if (m.kind == Epilot_message::HELLO) {
            report("hello again in the middle of a run");
            return;
        }
        // An answer to another observation (a late one, or a step never sent): skip it.
        if (m.kind == Epilot_message::COMMAND && m.has_step && m.step != step) {
            // If step 7 went unanswered, its answer may arrive while step 8 waits; without this
            // each command would then lag one step behind. A reset or close is not compared and
            // acts whenever it comes.
            ++dropped_answers;
            continue;
        }
        apply(m, input.time, command);
        return;
    }
}

// ---------------------------------------------------------------------------------------------

Cswitching_autopilot::Cswitching_autopilot(Cpilot_server& listener, Crobot& robot, unsigned step_ms,
                                           Cautopilot& built_in, int answer_wait, int robot_index, int robots)
    : remote(connection_, robot, false, answer_wait), listener_(listener), built_in_(built_in), step_ms_(step_ms),
      robot_index_(robot_index), robots_(robots)
{
}

// Chooses the driver at each engagement and keeps it until the next, unless the client is lost.
// `remote` reads and writes through `connection_`, so a new client has to be moved there before it
// can be greeted.
void Cswitching_autopilot::control(const Sautopilot_input& input, f32 command[2])
{
    if (input.start) {
        // Engagement: take a waiting autopilot now, greet it once.
        driving_ = false;
        // A timeout of 0 just looks, so with nobody waiting the engagement is not held up. Moving
        // the client out leaves `listener_` free to accept another for the next robot.
        if (!greeted_ && !connection_.connected() && listener_.accept_client(0)) {
            connection_.adopt_client(listener_.release_client());
            // Alone, a second client is turned away while this one drives; in a race the next
            // robot's engagement takes it.
            if (robots_ <= 1)
                connection_.watch_listener(listener_);
            // Left over from an earlier client, this flag would make `remote.control` give up at
            // once without sending anything.
            remote.lost = false;
            remote.lost_reason.clear();
            // On a fixed frame step the window's steps have a length, as the runner's do.
            greeted_ = remote.greet("zurido", step_ms_, 2000, robots_);
            if (greeted_ && robots_ > 1) {
                connection_.send(pilot_race_line(robot_index_, {}));
                std::printf("Autopilot link: \"%s\" drives robot %d.\n", console_text(remote.client_name, 60).c_str(),
                            robot_index_);
                std::fflush(stdout);
            }
        }
        // `greeted_` outlasts an engagement, so a client still connected drives again without a
        // second hello.
        driving_ = greeted_ && connection_.connected();
    }
    if (!driving_) {
        built_in_.control(input, command);
        return;
    }
    remote.control(input, command);
    // The built-in autopilot overwrites the command in the same step, so the robot does not coast
    // on the zeros set by the loss. Clearing `greeted_` lets the next engagement take a new
    // client.
    if (remote.lost) {
        std::printf("Autopilot link: %s; the built-in autopilot drives.\n", remote.lost_reason.c_str());
        std::fflush(stdout);
        connection_.disconnect();
        greeted_ = driving_ = false;
        built_in_.control(input, command);
    }
}

// The counts run on when one client follows another, so they cover them all. Three numbers of 20
// characters bring the text to about 120, within the buffer.
std::string Cswitching_autopilot::closing_line() const
{
    char text[160];
    std::snprintf(text, sizeof text, "Autopilot link: %lld observations, %lld late answers, %lld bad messages.\n",
                  remote.steps, remote.late_answers, remote.errors);
    return text;
}
