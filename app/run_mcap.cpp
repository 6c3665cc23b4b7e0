/*
 * Records a run as JSON messages in an MCAP file, with a thread of its own for the formatting and
 * writing. Opening declares the schemas and channels, works out what stays fixed for each robot,
 * writes the track once and then starts that thread. After each step of the run, the caller's side
 * copies the robots' state into a recycled buffer and queues it; the thread turns it into messages
 * and hands the buffer back. The queue, the spare buffers and the closing flag are shared under
 * one mutex and one condition variable. Closing lets the queue run dry before the file is closed.
 */
#include "app/run_mcap.h"

#include "sim/robot.h"
#include "sim/robot_animator.h"
#include "sim/scan_animator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace irr;

namespace {

// The well-known schemas, each as a JSON Schema of the fields written here.
const char* const vector3 = R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"z":{"type":"number"}}})";
const char* const quaternion = R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"z":{"type":"number"},"w":{"type":"number"}}})";
const char* const time_schema = R"({"type":"object","properties":{"sec":{"type":"integer"},"nsec":{"type":"integer"}}})";

std::string pose_schema() { return std::string(R"({"type":"object","properties":{"position":)") + vector3 + R"(,"orientation":)" + quaternion + "}}"; }

// `properties` is the inside of the object, without its braces, and goes in unescaped, so it must
// already be valid JSON members separated by commas.
std::string object_schema(const std::string& title, const std::string& properties)
{
    return R"({"title":")" + title + R"(","type":"object","properties":{)" + properties + "}}";
}

// Numbers with a fixed count of decimals (at most 6), rounded, quickly: a scan is a thousand
// of them a step.
void number(std::string& out, double v, int decimals)
{
    static const double scale[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    // JSON has no NaN or infinity, so these become 0. The bound keeps the product with the largest
    // scale at 1e18, which a long long still holds.
    if (!std::isfinite(v) || std::fabs(v) > 1e12)
        v = 0;
    // From here on it works in whole units of the last decimal: -1.5 with 3 decimals is -1500,
    // written from the right as 0, 0, 5, the point, 1 and the sign, which gives -1.500.
    long long units = std::llround(v * scale[decimals]);
    char text[40];
    char* end = text + sizeof text;
    char* p = end;
    const bool negative = units < 0;
    unsigned long long u = static_cast<unsigned long long>(negative ? -units : units);
    // Runs its full count even once `u` is 0, which gives the zeros after the point: 0.05 with 3
    // decimals is 50 units and comes out as 0.050.
    for (int k = 0; k < decimals; ++k) {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    }
    if (decimals)
        *--p = '.';
    // A do loop, so that a value below 1 still gets its 0 before the point, which JSON requires.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    // The sign comes from the rounded units, so -0.0001 with 3 decimals is written 0.000, not
    // -0.000.
    if (negative)
        *--p = '-';
    out.append(p, end);
}

// Adds the member alone, with no brace or comma around it; callers put those in. 12345 ms gives
// sec 12 and nsec 345000000.
void stamp(std::string& out, unsigned now_ms)
{
    out += R"("timestamp":{"sec":)" + std::to_string(now_ms / 1000) + R"(,"nsec":)" +
           std::to_string((now_ms % 1000) * 1000000u) + "}";
}

// A position (m) and a turn about z (rad) as the schemas' pose.
void pose(std::string& out, double x, double y, double z, double yaw)
{
    out += R"("position":{"x":)";
    number(out, x, 4);
    out += R"(,"y":)";
    number(out, y, 4);
    out += R"(,"z":)";
    number(out, z, 4);
    out += R"(},"orientation":{"x":0,"y":0,"z":)";
    // A turn about z alone is the quaternion (0, 0, sin(yaw/2), cos(yaw/2)), hence the half
    // angles: a quarter turn gives 0.707107 for both.
    number(out, std::sin(yaw / 2), 6);
    out += R"(,"w":)";
    number(out, std::cos(yaw / 2), 6);
    out += "}";
}

// The map frame: x the world's x, y the world's z, z up; yaw counter-clockwise from x.
double yaw_of(const Crobot& r) { return r.state.rotation.Y * core::DEGTORAD64 + core::PI64; }

// Standard base64 with its padding, as JSON gives bytes.
void base64(std::string& out, const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t n = bytes.size();
    out.reserve(out.size() + (n + 2) / 3 * 4);
    size_t i = 0;
    // Written as `i + 2 < n` because `n - 2` would wrap round for fewer than two bytes.
    for (; i + 2 < n; i += 3) {
        // Three bytes make 24 bits, cut into four digits of 6 bits: 77, 97, 110 become TWFu. The
        // top digit needs no mask, as nothing stands above it.
        const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += digits[v >> 18], out += digits[(v >> 12) & 63], out += digits[(v >> 6) & 63], out += digits[v & 63];
    }
    // One byte left gives two digits and two signs of padding (77 becomes TQ==), two bytes give
    // three digits and one.
    if (i < n) {
        const unsigned v = bytes[i] << 16 | (i + 1 < n ? bytes[i + 1] << 8 : 0);
        out += digits[v >> 18], out += digits[(v >> 12) & 63];
        out += i + 1 < n ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
}

std::string robot_frame(int i, int robots) { return robots > 1 ? "robot_" + std::to_string(i) + "/base_link" : "base_link"; }

} // namespace

// Collects the descriptions in the order of the race's entries, so that index i means the same
// robot here and in step().
bool Crun_mcap::open(const std::string& path, const Crace& race, std::string& error)
{
    std::vector<const Srobot_description*> robots;
    for (int i = 0; i < race.size(); ++i)
        robots.push_back(&race.entry(i).robot->description());
    return open(path, race.world().walls, robots, error);
}

// One call per object: the per-robot vectors are appended to, and write() looks them up by the
// robot's index. On failure no thread is started and step() must not be called.
bool Crun_mcap::open(const std::string& path, const std::vector<const scene::IMeshSceneNode*>& walls,
                     const std::vector<const Srobot_description*>& robots, std::string& error)
{
    if (!file_.open(path, error))
        return false;
    const std::string p = pose_schema();
    const auto s_tf = file_.schema(
        "foxglove.FrameTransform", "jsonschema",
        object_schema("foxglove.FrameTransform", std::string(R"("timestamp":)") + time_schema +
                                                     R"(,"parent_frame_id":{"type":"string"},"child_frame_id":{"type":"string"},"translation":)" +
                                                     vector3 + R"(,"rotation":)" + quaternion));
    const auto s_pose = file_.schema("foxglove.PoseInFrame", "jsonschema",
                                     object_schema("foxglove.PoseInFrame", std::string(R"("timestamp":)") + time_schema +
                                                                               R"(,"frame_id":{"type":"string"},"pose":)" + p));
    const auto s_scan = file_.schema(
        "foxglove.LaserScan", "jsonschema",
        object_schema("foxglove.LaserScan", std::string(R"("timestamp":)") + time_schema +
                                                R"(,"frame_id":{"type":"string"},"pose":)" + p +
                                                R"(,"start_angle":{"type":"number"},"end_angle":{"type":"number"},"ranges":{"type":"array","items":{"type":"number"}},"intensities":{"type":"array","items":{"type":"number"}})"));
    const auto s_scene = file_.schema(
        "foxglove.SceneUpdate", "jsonschema",
        object_schema("foxglove.SceneUpdate", R"("deletions":{"type":"array"},"entities":{"type":"array"})"));
    const auto s_image = file_.schema(
        "foxglove.RawImage", "jsonschema",
        object_schema("foxglove.RawImage", std::string(R"("timestamp":)") + time_schema +
                                               R"(,"frame_id":{"type":"string"},"width":{"type":"integer"},"height":{"type":"integer"},"encoding":{"type":"string"},"step":{"type":"integer"},"data":{"type":"string","contentEncoding":"base64"})"));
    const auto s_log = file_.schema(
        "foxglove.Log", "jsonschema",
        object_schema("foxglove.Log", std::string(R"("timestamp":)") + time_schema +
                                          R"(,"level":{"type":"integer"},"message":{"type":"string"},"name":{"type":"string"},"file":{"type":"string"},"line":{"type":"integer"})"));
    // These three channels are shared by the robots, told apart by their frame names; the ones
    // below are made per robot.
    tf_ = file_.channel("/tf", s_tf, "json");
    scene_ = file_.channel("/scene", s_scene, "json");
    log_ = file_.channel("/log", s_log, "json");
    const int n = static_cast<int>(robots.size());
    for (int i = 0; i < n; ++i) {
        // A lone robot writes to /pose, while in a race robot 1 writes to /robot_1/pose.
        const std::string prefix = n > 1 ? "/robot_" + std::to_string(i) : "";
        pose_.push_back(file_.channel(prefix + "/pose", s_pose, "json"));
        // 0 marks a robot without a scanner, and write() tests for it. It is still pushed, to keep
        // the indices in line.
        scan_.push_back(robots[static_cast<size_t>(i)]->scanners.empty() ? 0
                                                                           : file_.channel(prefix + "/scan", s_scan, "json"));
        cameras_.emplace_back();
        sizes_.emplace_back();
        for (const Scamera_description& c : robots[static_cast<size_t>(i)]->cameras) {
            cameras_.back().push_back(file_.channel(prefix + "/camera/" + c.name, s_image, "json"));
            sizes_.back().push_back({c.width, c.height});
        }
    }
    laps_.assign(static_cast<size_t>(n), 0);
    touching_.assign(static_cast<size_t>(n), false);
    for (int i = 0; i < n; ++i) {
        frames_.push_back(robot_frame(i, n));
        const Srobot_description& d = *robots[static_cast<size_t>(i)];
        // Millimetres to metres, in the order write() reads them: the box's size along x, y and z,
        // then the height it is placed at.
        box_.push_back({d.length / 1000.0, d.width / 1000.0, d.height / 1000.0, d.ride / 1000.0});
        // Kept as ready text that carries on after `"r":` in write(): 255, 128, 0 becomes
        // 1.000,"g":0.502,"b":0.000.
        const video::SColor c = Crace::colour(i);
        std::string rgb;
        number(rgb, c.getRed() / 255.0, 3);
        rgb += R"(,"g":)";
        number(rgb, c.getGreen() / 255.0, 3);
        rgb += R"(,"b":)";
        number(rgb, c.getBlue() / 255.0, 3);
        colour_.push_back(rgb);
        const bool scans = !d.scanners.empty();
        // Without a scanner a default description fills the places below, which write() then never
        // reads.
        const Sscanner_description sc = scans ? d.scanners[0] : Sscanner_description();
        scan_pose_[0].push_back(sc.forward / 1000.0);
        // In the robot's frame x points forward and y to the left, so an offset to the right is
        // negative.
        scan_pose_[1].push_back(-sc.right / 1000.0);
        scan_up_.push_back(sc.up / 1000.0);
        // Beam yaws grow clockwise, the message's angles counter-clockwise, so the sign flips and
        // the last beam comes first. With beams from -135 to 135 degrees, the start is -2.356194
        // and the end 2.356194. write() must send the ranges reversed to match.
        scan_start_.push_back(-sc.beam_yaw(sc.beams - 1) * core::DEGTORAD64);
        scan_end_.push_back(-sc.beam_yaw(0) * core::DEGTORAD64);
    }

    // The track at time 0: every element robots touch as triangles (walls, obstacles), in
    // the map frame, at most 200000 of them.
    std::string& t = text_;
    // The text stops inside the open `points` array. `indices` stays empty, so each three points
    // in a row make a triangle.
    t = R"({"deletions":[],"entities":[{"timestamp":{"sec":0,"nsec":0},"frame_id":"map","id":"track","lifetime":{"sec":0,"nsec":0},"frame_locked":false,"metadata":[],"arrows":[],"cubes":[],"spheres":[],"cylinders":[],"lines":[],"texts":[],"models":[],"triangles":[{"pose":{"position":{"x":0,"y":0,"z":0},"orientation":{"x":0,"y":0,"z":0,"w":1}},"color":{"r":0.85,"g":0.85,"b":0.85,"a":1},"colors":[],"indices":[],"points":[)";
    std::size_t triangles = 0;
    bool first = true;
    for (const scene::IMeshSceneNode* node : walls) {
        // Irrlicht's getMesh() is not const, hence the cast; the mesh is only read.
        const scene::IMesh* mesh = node ? const_cast<scene::IMeshSceneNode*>(node)->getMesh() : nullptr;
        if (!mesh)
            continue;
        // Irrlicht returns the transformation it last computed, so the nodes' absolute positions
        // must be up to date before the file is opened.
        const core::matrix4& m = node->getAbsoluteTransformation();
        for (u32 b = 0; b < mesh->getMeshBufferCount() && triangles < 200000; ++b) {
            const scene::IMeshBuffer* buffer = mesh->getMeshBuffer(b);
            // Large meshes index their vertices with 32 bits.
            const bool wide = buffer->getIndexType() == video::EIT_32BIT;
            const void* indices = buffer->getIndices();
            auto index = [&](u32 k) {
                return wide ? static_cast<const u32*>(indices)[k] : static_cast<const u16*>(indices)[k];
            };
            // `k + 2` leaves out an incomplete last triangle. The count runs on over buffers and
            // nodes, so the limit holds for the whole track.
            for (u32 k = 0; k + 2 < buffer->getIndexCount() && triangles < 200000; k += 3, ++triangles)
                for (int c = 0; c < 3; ++c) {
                    const u32 at = index(k + static_cast<u32>(c));
                    if (at >= buffer->getVertexCount())
                        continue;
                    // A copy, because transformVect works in place and the mesh must keep its own
                    // coordinates.
                    core::vector3df v = buffer->getPosition(at);
                    m.transformVect(v);
                    t += first ? "{\"x\":" : ",{\"x\":";
                    first = false;
                    // Y is up in the world and z in the map, so the two swap: a vertex at (2000,
                    // 500, 3000) is written as x 2.000, y 3.000, z 0.500.
                    number(t, v.X / 1000.0, 3);
                    t += ",\"y\":";
                    number(t, v.Z / 1000.0, 3);
                    t += ",\"z\":";
                    number(t, v.Y / 1000.0, 3);
                    t += "}";
                }
        }
    }
    t += "]}]}]}";
    file_.message(scene_, 0, t);
    // Started last: from here until close() has joined it, the thread alone uses `text_` and
    // `file_`. It holds `this`, so the object must stay where it is.
    worker_ = std::thread([this] { work(); });
    return true;
}

// Destroying a std::thread that is still joinable ends the program, so the worker is joined here
// if close() was not called. An error has nobody left to go to.
Crun_mcap::~Crun_mcap()
{
    std::string ignored;
    close(ignored);
}

bool Crun_mcap::close(std::string& error)
{
    // Not joinable when open() failed or close() already ran; then only the file's own close is
    // left.
    if (worker_.joinable()) {
        {
            // Set under the mutex, or the worker could miss the wake-up between testing its
            // condition and going to sleep. The lock is released before the join, because the
            // worker needs it to finish.
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    return file_.close(error);
}

// A recycled step keeps its old contents along with its vectors' memory, so the caller must
// overwrite or clear each part. It waits on a full queue, which only the running worker empties.
Crun_mcap::Sstep Crun_mcap::blank()
{
    Sstep s;
    std::unique_lock<std::mutex> lock(mutex_);
    // At most a few steps ahead of the writer: a slow disk slows the run, not its memory.
    changed_.wait(lock, [this] { return queue_.size() < 64; });
    if (!spare_.empty()) {
        s = std::move(spare_.back());
        spare_.pop_back();
    }
    return s;
}

void Crun_mcap::push(Sstep&& s)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(s));
    }
    // notify_all, because both sides wait on this one condition: the worker for steps, blank() for
    // room.
    changed_.notify_all();
}

// Copies out all that the messages need, so the worker never reads the race while the next step
// changes it.
void Crun_mcap::step(const Crace& race, unsigned now)
{
    const int n = race.size();
    Sstep s = blank();
    s.now = now;
    s.robots.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Crace::Sentry& e = race.entry(i);
        const Crobot& r = *e.robot;
        Srobot_step& o = s.robots[static_cast<size_t>(i)];
        o.x = r.state.position.X / 1000.0;
        o.y = r.state.position.Z / 1000.0;
        o.yaw = yaw_of(r);
        // Clears the readings of an earlier step; a scan left empty makes write() send no scan
        // message.
        o.scan.clear();
        if (!r.scanners.empty()) {
            const f32* readings = r.scanners[0]->readings();
            o.scan.assign(readings, readings + r.scanners[0]->size());
        }
        o.pictures.clear();
        // Pictures not taken this step are left out, so each one carries its camera's index to
        // find its channel and size again.
        for (size_t c = 0; c < r.state.picture_taken.size() && c < r.state.pictures.size(); ++c)
            if (r.state.picture_taken[c])
                o.pictures.push_back({static_cast<int>(c), r.state.pictures[c]});
        note(static_cast<size_t>(i), o, r.lap_count, r.lap_times.empty() ? 0 : r.lap_times.getLast(), e.wall.contact,
             e.robot_reading.contact);
    }
    push(std::move(s));
}

void Crun_mcap::note(size_t i, Srobot_step& o, unsigned laps, double last_lap_s, bool wall, bool robot)
{
    // A lap, and the first step of each contact, as log lines.
    o.log.clear();
    // Wall and robot count as one contact: passing from one to the other without a free step
    // between adds no new line.
    const bool touching = wall || robot;
    if (i >= laps_.size())
        return;
    if (laps > laps_[i]) {
        char text[64];
        std::snprintf(text, sizeof text, "lap %u: %.3f s", laps, last_lap_s);
        o.log = text;
        o.level = 2;
    } else if (touching && !touching_[i]) {
        o.log = wall ? "wall contact" : "robot contact";
        o.level = 3;
    }
    // The highest count so far, so a count that falls back logs no lap until it passes it: after
    // 3, the next one logged is 4.
    laps_[i] = std::max(laps_[i], laps);
    touching_[i] = touching;
}

void Crun_mcap::work()
{
    for (;;) {
        Sstep s;
        {
            // The lock covers only the taking of a step; formatting and writing go on without it,
            // so the run can queue more meanwhile.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
            // Empty after the wait means closing. Testing the queue rather than the flag gets the
            // steps still waiting written first.
            if (queue_.empty())
                return;
            s = std::move(queue_.front());
            queue_.pop_front();
        }
        changed_.notify_all();
        write(s);
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(s));
    }
}

void Crun_mcap::write(const Sstep& s)
{
    const unsigned now = s.now;
    // Widened before the multiplication: in 32 bits the nanoseconds would overflow from 4295 ms
    // on.
    const std::uint64_t ns = static_cast<std::uint64_t>(now) * 1000000u;
    std::string& t = text_;
    for (size_t i = 0; i < s.robots.size(); ++i) {
        const Srobot_step& o = s.robots[i];
        const std::string& frame = frames_[i];
        t = "{";
        stamp(t, now);
        t += R"(,"parent_frame_id":"map","child_frame_id":")" + frame + R"(","translation":{"x":)";
        number(t, o.x, 4);
        t += ",\"y\":";
        number(t, o.y, 4);
        t += R"(,"z":0},"rotation":{"x":0,"y":0,"z":)";
        number(t, std::sin(o.yaw / 2), 6);
        t += ",\"w\":";
        number(t, std::cos(o.yaw / 2), 6);
        t += "}}";
        file_.message(tf_, ns, t);
        t = "{";
        stamp(t, now);
        t += R"(,"frame_id":"map","pose":{)";
        pose(t, o.x, o.y, 0, o.yaw);
        t += "}}";
        file_.message(pose_[i], ns, t);
        if (scan_[i] && !o.scan.empty()) {
            // In the car's frame, counter-clockwise from its forward: the beams right to left.
            t = "{";
            stamp(t, now);
            t += R"(,"frame_id":")" + frame + R"(","pose":{)";
            // The scanner's place on the robot, in the robot's own frame; the transform sent above
            // puts it on the map.
            pose(t, scan_pose_[0][i], scan_pose_[1][i], scan_up_[i], 0);
            t += R"(},"start_angle":)";
            number(t, scan_start_[i], 6);
            t += R"(,"end_angle":)";
            number(t, scan_end_[i], 6);
            t += R"(,"ranges":[)";
            // Backwards, to match the start and end angles. The test comes before the decrement,
            // so the unsigned `k` ends cleanly after 0: readings 1000, 2000, 3000 give
            // 3.000,2.000,1.000.
            for (size_t k = o.scan.size(); k-- > 0;) {
                number(t, o.scan[k] / 1000.0, 3);
                if (k)
                    t += ',';
            }
            t += R"(],"intensities":[]})";
            file_.message(scan_[i], ns, t);
        }
        // Its chassis as a box in the scene.
        t = R"({"deletions":[],"entities":[{)";
        stamp(t, now);
        // The id is the same at every step, so the new box replaces the last one instead of adding
        // to it.
        t += R"(,"frame_id":")" + frame + R"(","id":")" + frame + R"(","lifetime":{"sec":0,"nsec":0},"frame_locked":true,"metadata":[],"arrows":[],"cubes":[{"pose":{)";
        pose(t, 0, 0, box_[i][3], 0);
        t += R"(},"size":{"x":)";
        number(t, box_[i][0], 3);
        t += R"(,"y":)";
        number(t, box_[i][1], 3);
        t += R"(,"z":)";
        number(t, box_[i][2], 3);
        t += R"(},"color":{"r":)" + colour_[i] + R"(,"a":1}}],"spheres":[],"cylinders":[],"lines":[],"triangles":[],"texts":[],"models":[]}]})";
        file_.message(scene_, ns, t);
        // Each camera's picture taken this step, as its rows of red, green and blue bytes.
        for (const auto& [c, bytes] : o.pictures) {
            // Comes before `sizes_` is read, which open() filled in step with `cameras_`, so one
            // test covers both.
            if (i >= cameras_.size() || static_cast<size_t>(c) >= cameras_[i].size())
                continue;
            const auto [w, h] = sizes_[i][static_cast<size_t>(c)];
            t = "{";
            stamp(t, now);
            // `step` is the bytes in a row, three per pixel: 1920 for a width of 640.
            t += R"(,"frame_id":")" + frame + R"(","width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) +
                 R"(,"encoding":"rgb8","step":)" + std::to_string(3 * w) + R"(,"data":")";
            base64(t, bytes);
            t += "\"}";
            file_.message(cameras_[i][static_cast<size_t>(c)], ns, t);
        }
        if (!o.log.empty()) {
            t = "{";
            stamp(t, now);
            // The message goes in unescaped, which holds as long as note() makes texts without
            // quotes or backslashes.
            t += R"(,"level":)" + std::to_string(o.level) + R"(,"message":")" + o.log + R"(","name":")" + frame +
                 R"(","file":"","line":0})";
            file_.message(log_, ns, t);
        }
    }
}
