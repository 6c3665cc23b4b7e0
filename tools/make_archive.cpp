// Writes the resource archive sim.pk3: track meshes, textures, bitmap fonts and settings.
// Usage: make_archive OUTPUT.pk3 [FONT.ttf], or a track of one's own (see `usage`).

#include "font_raster.h"
#include "line_circuit.h"
#include "occupancy_map.h"
#include "stl_writer.h"
#include "track_model.h"
#include "base/console_text.h"
#include "sim/robot_description.h"
#include "world/centre_line.h"
#include "world/stl_loader.h"
#include "world/track_elements.h"

#include <irrlicht.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <list>
#include <string>
#include <vector>

using namespace irr;

namespace {

// Request::font starts with this path, so a run without a font argument depends on the file being
// there; add_resources reports a font it cannot rasterise and the run ends without an archive.
const char* const default_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Encodes an image with the engine's own writers, chosen by the name's extension.
bool encode_image(video::IVideoDriver* driver, io::IFileSystem* fs, video::IImage* image,
                  const char* name, std::string& out)
{
    const core::dimension2du d = image->getDimension();
    // The memory file writes into this fixed buffer and cannot grow it, so the size has to cover
    // the encoded image: four bytes a pixel plus 64 KiB for headers. A 16 x 16 image gets 66560
    // bytes. A larger format or a writer that adds more overhead needs more room here.
    std::vector<char> buffer(d.Width * d.Height * 4 + 65536);
    // The final false leaves the buffer with the vector; with true the file would free memory it
    // does not own when dropped.
    io::IWriteFile* file = fs->createMemoryWriteFile(buffer.data(), static_cast<s32>(buffer.size()), name, false);
    if (!file)
        return false;
    const bool ok = driver->writeImageToFile(image, file);
    // The file's position after writing is the length of the encoded data, so it has to be read
    // before the file is dropped. The unused rest of the buffer is left behind.
    out.assign(buffer.data(), static_cast<size_t>(file->getPos()));
    file->drop();
    return ok && !out.empty();
}

// The caller owns the returned image and must drop it, as add_resources does once it is encoded.
video::IImage* solid_colour(video::IVideoDriver* driver, video::SColor c)
{
    video::IImage* img = driver->createImage(video::ECF_R8G8B8, core::dimension2du(16, 16));
    img->fill(c);
    return img;
}

// Tileable value noise: a lattice of random values, smoothly interpolated, wrapping at `period`.
class Value_noise {
public:
    // The lattice holds period x period values drawn from the seed alone, so the same seed gives
    // the same texture, and so the same pixels, on every run.
    Value_noise(int period, unsigned seed) : period_(period), values_(period * period)
    {
        unsigned s = seed;
        for (float& v : values_) {
            // Unsigned arithmetic wraps by definition, which this generator relies on. The value
            // is taken from bits 8 to 23, because the lowest bits of such a generator repeat after
            // very few steps; dividing by 65535 maps them to 0 to 1, both ends included.
            s = s * 1664525u + 1013904223u;
            v = static_cast<float>((s >> 8) & 0xFFFF) / 65535.0f;
        }
    }
    float at(float x, float y) const
    {
        // Floor, not a plain cast, finds the lower lattice corner for negative coordinates too: x
        // = -0.25 gives xi = -1 and a fraction of 0.75, where a cast would give 0 and a fraction
        // below zero.
        const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
        const float fx = smooth(x - xi), fy = smooth(y - yi);
        const float a = cell(xi, yi), b = cell(xi + 1, yi), c = cell(xi, yi + 1), d = cell(xi + 1, yi + 1);
        // Blends the two corners along x on the lower and the upper row, then the two results
        // along y. Since the weights stay in 0 to 1, the result does too, and the shading in
        // polished_concrete counts on that range.
        return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
    }

private:
    // The curve has zero slope at 0 and at 1, so neighbouring lattice cells meet without a visible
    // crease. For t = 0.25 it gives 0.0625 * 2.5 = 0.15625.
    static float smooth(float t) { return t * t * (3 - 2 * t); }
    float cell(int x, int y) const
    {
        // The remainder of a negative number is negative in C++, hence the second step: with
        // period 4, x = -1 gives -1, then 3, then 3, and x = 4 gives 0. The last column thereby
        // joins the first, and the index stays inside values_.
        x = ((x % period_) + period_) % period_;
        y = ((y % period_) + period_) % period_;
        return values_[y * period_ + x];
    }
    int period_;
    std::vector<float> values_;
};

// Polished concrete: pale warm grey, soft cloudy mottling, darker trowel patches, fine
// aggregate speckles. Tiles seamlessly.
video::IImage* polished_concrete(video::IVideoDriver* driver)
{
    const int size = 512;
    video::IImage* img = driver->createImage(video::ECF_R8G8B8, core::dimension2du(size, size));
    // Each noise is sampled below at u and v times its own period, so the image spans exactly one
    // period and its opposite edges meet. Changing a period here without its multiplier there
    // would leave a seam.
    const Value_noise n4(4, 11), n8(8, 23), n16(16, 37), n64(64, 51), n256(256, 73);
    unsigned s = 12345;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float u = static_cast<float>(x) / size, v = static_cast<float>(y) / size;
            // The four weights add up to 1, which keeps cloud in 0 to 1 and the base brightness
            // below in 115 to 185.
            const float cloud = 0.45f * n4.at(u * 4, v * 4) + 0.3f * n8.at(u * 8, v * 8) +
                                0.15f * n16.at(u * 16, v * 16) + 0.1f * n64.at(u * 64, v * 64);
            // The shift makes the patches fall elsewhere than the clouds made from the same
            // lattice. It does not harm the tiling, as a shifted periodic pattern keeps its
            // period.
            const float patch = n8.at(u * 8 + 3.7f, v * 8 + 1.3f);
            float l = 150.0f + (cloud - 0.5f) * 70.0f;
            // The darkening starts from zero at the threshold, so a patch has no hard edge; at the
            // highest noise value it takes off 0.38 * 90 = 34.2.
            if (patch > 0.62f)
                l -= (patch - 0.62f) * 90.0f;
            l += (n256.at(u * 256, v * 256) - 0.5f) * 14.0f;
            s = s * 1103515245u + 12345u;
            // Ten bits give 0 to 1023, so about 6 pixels in 1024 turn dark and another 6 bright.
            // The speckles need no wrapping: each is a single pixel.
            const unsigned r = (s >> 16) & 0x3FF;
            if (r < 6)
                l -= 45.0f;       // dark aggregate
            else if (r < 12)
                l += 30.0f;       // bright grain
            // Limits the value before the cast, since converting a negative float to an unsigned
            // integer is undefined. With the present constants the channels stay between about 25
            // and 228, so this matters when the constants change.
            auto clamp = [](float f) { return static_cast<u32>(f < 0 ? 0 : f > 255 ? 255 : f); };
            img->setPixel(x, y, video::SColor(255, clamp(l + 6), clamp(l + 3), clamp(l - 4)));
        }
    }
    return img;
}

const char* const settings_xml =
    "<?xml version=\"1.0\"?>\n"
    "<!-- Joystick that drives the robot: device index, steering axis, throttle axis (0-5). -->\n"
    "<joystick>\n"
    "\t<setting name=\"device\" value=\"0\"/>\n"
    "\t<setting name=\"direction\" value=\"0\"/>\n"
    "\t<setting name=\"throttle\" value=\"1\"/>\n"
    "</joystick>\n";

// Where the design puts each node: an archive whose track fits these needs no placement file.
struct Pose {
    // The position is in millimetres and the rotation in degrees about the vertical. A positive
    // rotation turns the node's local x toward -z, while headings run from +x toward +z, which is
    // why several poses below negate the heading.
    double x, y, z, rotation_y;
};
const Pose design_robot_pose{8600, 25, -5000, 0};
const Pose design_arch{2600, 20, -4410, 90};
const Pose design_green{8500, 2, -4510, 90};
const Pose design_red{2600, 2, -4510, 90};

double normalised(double degrees)
{
    // Brings an angle into the range above -180 up to and including 180. The remainder lies
    // between -360 and 360, so one correction is enough: 270 becomes -90, and -180 becomes 180.
    double d = std::fmod(degrees, 360.0);
    if (d <= -180)
        d += 360;
    if (d > 180)
        d -= 360;
    // Rounding noise and negative zero become a plain 0, so that they do not show up as -0.000 in
    // the placement text.
    return std::fabs(d) < 1e-9 ? 0 : d;
}

// The node pose that shows a mesh built for the design's node (whose centre lies `ahead` mm
// along the node's local x from it) at `at` across a track heading `heading` degrees.
Pose pose_across(const zurido_assets::Vec2& at, double heading, double y, double ahead)
{
    // Traced with the design's arch: at (2600, -5000), heading 180, ahead 590, phi is 90, its
    // cosine 0 and its sine 1, which gives x = 2600 and z = -5000 + 590 = -4410, exactly
    // design_arch. The green line comes out of the same sum with 490.
    const double phi = normalised(270 - heading);
    const double r = phi * 3.14159265358979323846 / 180;
    // A point `ahead` along local x lands at (ahead * cos, -ahead * sin) from the turned node.
    // Taking that away from `at` moves the node back so that the mesh's centre, not the node,
    // stands on the track.
    return {at.x - ahead * std::cos(r), y, at.z + ahead * std::sin(r), phi};
}

bool same(const Pose& a, const Pose& b)
{
    // The tolerance matches the three decimals placement_xml writes. Rotations are compared by
    // their normalised difference, so that 180 and -180, or 0 and 360, count as the same pose.
    return std::fabs(a.x - b.x) < 1e-3 && std::fabs(a.y - b.y) < 1e-3 && std::fabs(a.z - b.z) < 1e-3 &&
           std::fabs(normalised(a.rotation_y - b.rotation_y)) < 1e-3;
}

std::string placement_xml(const Pose& robot, const Pose& arch, const Pose& green, const Pose& red)
{
    auto element = [](const char* name, const Pose& p) {
        char text[200];
        std::snprintf(text, sizeof text, "\t<%s x=\"%.3f\" y=\"%.3f\" z=\"%.3f\" rotation=\"%.3f\"/>\n", name, p.x, p.y,
                      p.z, p.rotation_y);
        return std::string(text);
    };
    return "<?xml version=\"1.0\"?>\n<placement>\n" + element("robot", robot) + element("arch", arch) +
           element("start_line", green) + element("finish_line", red) + "</placement>\n";
}

std::string read_all(const std::string& path, bool& ok)
{
    std::error_code ec;
    // A folder is caught first, because opening one as a stream can succeed on some systems and
    // fail only at reading. With ok false the returned text is the reason, which callers print
    // after the path instead of using it as content.
    if (std::filesystem::is_directory(path, ec)) {
        ok = false;
        return "it is a folder, not a file";
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Copying an empty file sets the fail state of `text`, not of `in`, so an empty file still
    // counts as read and it is left to the parsers to judge it.
    ok = static_cast<bool>(in);
    return text.str();
}

const char* const usage =
    "usage: make_archive OUTPUT.pk3 [FONT.ttf]                       the shipped circuit\n"
    "       make_archive --track FILE --output PATH [--font FONT.ttf]    a described circuit\n"
    "       make_archive --border WALLS.stl [--arch ARCH.stl] --start X,Z,HEADING [--up z|y]\n"
    "                    --output PATH [--font FONT.ttf]                 walls from CAD\n"
    "       make_archive --centre-line LINE.csv [--race-line RACE.csv] [--wall H,T] --output PATH\n"
    "                                                                    a circuit from its centre line\n"
    "       make_archive --map MAP.yaml (--start X,Y,YAW | --centre-line LINE.csv) [--race-line RACE.csv]\n"
    "                    [--wall H,T] --output PATH                      an occupancy-grid map\n"
    "       either of these with --lap-arch: an arch over the lap line\n"
    "       any of these with --robot FILE: the robot FILE describes drives there, and with\n"
    "       --obstacles FILE: boxes and cylinders on the track\n"
    "       make_archive --robot FILE --output PATH                      the shipped circuit\n";

// CAD walls: the user's triangles, read by the simulator's own loader, in world millimetres.
bool read_cad(scene::ISceneManager* smgr, CLargeBinarySTLMeshFileLoader& loader, const std::string& path, bool z_up,
              std::vector<zurido_assets::Stl_triangle>& out, const Pose& node)
{
    // The loader keeps its last reason between files, so without this the arch's refusal could be
    // reported with the words meant for the walls.
    loader.last_refusal.clear();
    scene::IAnimatedMesh* animated = smgr->getMesh(path.c_str());
    scene::IMesh* mesh = animated ? animated->getMesh(0) : nullptr;
    size_t count = 0;
    const double r = node.rotation_y * 3.14159265358979323846 / 180, c = std::cos(r), s = std::sin(r);
    // A mesh that could not be loaded skips the loop and leaves count at 0, so it ends in the same
    // refusal as a file without triangles.
    for (u32 b = 0; mesh && b < mesh->getMeshBufferCount(); ++b) {
        const scene::IMeshBuffer* buf = mesh->getMeshBuffer(b);
        const u16* idx = buf->getIndices();
        for (u32 i = 0; i + 2 < buf->getIndexCount(); i += 3) {
            zurido_assets::Stl_vec3 v[3];
            for (int k = 0; k < 3; ++k) {
                // The loader gave (x, y, -z) of the file: a right-handed file with Y up, read as the
                // simulator reads every STL file. A right-handed file with Z up is that file turned
                // a quarter about x: (x, y, z) with Z up is (x, z, -y) with Y up.
                const core::vector3df p = buf->getPosition(idx[i + k]);
                // With Z up, a file point (1000, 2000, 150) arrives from the loader as (1000,
                // 2000, -150) and becomes the world point (1000, 150, 2000): the file's height is
                // now y and its second axis is the world's z.
                const double wx = p.X, wy = z_up ? -p.Z : p.Y, wz = z_up ? p.Y : p.Z;
                // World to the node's file coordinates, as the loader and the node will undo it.
                const double dx = wx - node.x, dy = wy - node.y, dz = wz - node.z;
                // This is the inverse of the node's turn, applied after its position has been
                // taken off, so the order of the two steps matters. When the node is placed again,
                // its turn and position cancel these and the walls stand where the CAD file had
                // them.
                const double lx = dx * c - dz * s, lz = dx * s + dz * c;
                // The z is negated because the loader negates it again on reading. For the walls,
                // whose node stands 10 up, a corner at world height 150 is written at 140.
                v[k] = {static_cast<float>(lx), static_cast<float>(dy), static_cast<float>(-lz)};
            }
            zurido_assets::Stl_triangle t;
            t.normal = {0, 0, 0};
            // The normal is left zero, so which way the face looks rests on the order of its
            // corners. Taking them as 1, 0, 2 reverses the order the loaded mesh gave.
            t.v1 = v[1];
            t.v2 = v[0];
            t.v3 = v[2];
            out.push_back(t);
            ++count;
        }
    }
    if (!count) {
        const std::string why = loader.last_refusal.empty() ? "it holds no triangles" : loader.last_refusal;
        std::fprintf(stderr, "make_archive: %s: refused: %s\n", console_text(path, 200).c_str(), why.c_str());
        return false;
    }
    return true;
}

// What the command line asks for.
struct Request {
    // An empty string means that the option was not given. read_request refuses an empty value for
    // an option, so the two cases cannot be mixed up there.
    std::string output, font = default_font, track, border, arch_file, start, robot_file;
    std::string map, centre_line, race_line, wall, obstacles;
    bool z_up = true;
    bool lap_arch = false; ///< a real circuit's lap line under an arch
    // A map and a centre line count as one source, as they may be given together; make_archive
    // sends both to add_real_circuit.
    bool real() const { return !map.empty() || !centre_line.empty(); }
};

// Entry name and bytes; the list keeps the buffers alive until the zip is closed.
using Entries = std::list<std::pair<std::string, std::string>>;

// The placements an archive gives: the design's unless its track says otherwise.
struct Placements {
    // The builders overwrite what their track decides, and what they leave alone keeps the
    // design's pose. make_archive compares the result with these same constants to decide whether
    // a placement entry is needed.
    Pose robot = design_robot_pose, arch = design_arch, green = design_green, red = design_red;
    std::vector<Sobstacle> obstacles; ///< a description's own
    double walls[4] = {0, 0, 0, 0};   ///< where the walls lie: min x, min z, max x, max z
};

// The walls' extent on the floor, from their triangles (in the walls' node's file coordinates).
void walls_extent(const std::vector<zurido_assets::Stl_triangle>& walls, double (&out)[4])
{
    // Starting from the infinities lets the first corner set all four bounds. Without triangles
    // they stay inverted, with each minimum above its maximum.
    out[0] = out[1] = INFINITY;
    out[2] = out[3] = -INFINITY;
    for (const zurido_assets::Stl_triangle& t : walls)
        for (const zurido_assets::Stl_vec3& v : {t.v1, t.v2, t.v3}) {
            // The loader negates z; the walls' node does not turn.
            out[0] = std::min(out[0], double(v.x)), out[2] = std::max(out[2], double(v.x));
            // The bounds are the world's, so the sign is turned before comparing: a corner at z =
            // 5000 in the file counts as -5000 here.
            out[1] = std::min(out[1], double(-v.z)), out[3] = std::max(out[3], double(-v.z));
        }
}

// The description's obstacles and the --obstacles file's, each within the walls and off the
// start; packed as the archive's obstacles. 0, or the exit code of a refusal (its line said).
int add_obstacles(const Request& r, const Placements& at, Entries& entries)
{
    // The track's builder has to run first, since it fills in the walls' extent, the robot's start
    // and the description's obstacles. Those come first in the list, and the check below relies on
    // that order to name the right file.
    std::vector<Sobstacle> all = at.obstacles;
    if (!r.obstacles.empty()) {
        bool read = false;
        const std::string text = read_all(r.obstacles, read);
        std::vector<Sobstacle> more;
        std::string error;
        if (!read) {
            std::fprintf(stderr, "make_archive: cannot read %s%s%s\n", console_text(r.obstacles).c_str(),
                         text.empty() ? "" : ": ", text.c_str());
            return 1;
        }
        if (!parse_obstacles(text, r.obstacles, more, error)) {
            std::fprintf(stderr, "make_archive: %s\n", console_text(error, 300).c_str());
            return 1;
        }
        all.insert(all.end(), more.begin(), more.end());
    }
    if (all.empty())
        return 0;
    const Srobot_description chassis; // the design's, where the robot starts
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string why = obstacle_misplaced(all[i], at.walls, at.robot.x, at.robot.z, -at.robot.rotation_y,
                                                   chassis.length, chassis.width);
        if (!why.empty()) {
            // With 3 obstacles in the description, indices 0 to 2 belong to the track file and 3
            // onward to the --obstacles file; the line number said is that file's own.
            const std::string& file = i < at.obstacles.size() ? r.track : r.obstacles;
            std::fprintf(stderr, "make_archive: %s, line %d: %s\n", console_text(file).c_str(), all[i].line, why.c_str());
            return 1;
        }
    }
    // Reached once every obstacle has passed, so a refusal packs none of them. A track without
    // obstacles gets no entry at all.
    entries.push_back({archive_entry::obstacles, obstacles_text(all)});
    return 0;
}

// 0 and the request, or the exit code of a bad command line (its line said).
int read_request(int argc, char** argv, Request& r)
{
    // Without any argument this test fails, the loop below has nothing to read, and the empty
    // output then leads to the usage text.
    if (argc >= 2 && argv[1][0] != '-') { // the build's own form: OUTPUT [FONT]
        r.output = argv[1];
        if (argc > 2)
            r.font = argv[2];
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop goes on with the next option.
        // The value may itself begin with a minus sign, which --start needs for a position such as
        // -8600,-5000,0. It returns false only after saying why.
        auto value = [&](std::string& field) {
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fprintf(stderr, "make_archive: %s needs a value\n%s", console_text(a).c_str(), usage);
                return false;
            }
            field = argv[++i];
            return true;
        };
        std::string up;
        // This option takes no value, so it has to leave the loop's body before the chain below,
        // which would treat it as unknown.
        if (a == "--lap-arch") {
            r.lap_arch = true;
            continue;
        }
        // Each branch is true when it fails: a missing value through the negated call, an unknown
        // option through the comma expression, which prints and then yields true. An option given
        // twice keeps its last value.
        if (a == "--output" ? !value(r.output)
            : a == "--track" ? !value(r.track)
            : a == "--font"  ? !value(r.font)
            : a == "--border" ? !value(r.border)
            : a == "--arch"  ? !value(r.arch_file)
            : a == "--start" ? !value(r.start)
            : a == "--up"    ? !value(up)
            : a == "--robot" ? !value(r.robot_file)
            : a == "--map"   ? !value(r.map)
            : a == "--centre-line" || a == "--center-line" ? !value(r.centre_line)
            : a == "--race-line" ? !value(r.race_line)
            : a == "--wall"  ? !value(r.wall)
            : a == "--obstacles" ? !value(r.obstacles)
                             : (std::fprintf(stderr, "make_archive: unknown option '%s'\n%s", console_text(a).c_str(), usage), true))
            return 2;
        if (a == "--up") {
            if (up != "z" && up != "y") {
                std::fprintf(stderr, "make_archive: --up is z or y, not '%s'\n", console_text(up).c_str());
                return 2;
            }
            r.z_up = up == "z";
        }
    }
    if (!r.arch_file.empty() && r.border.empty()) {
        std::fprintf(stderr, "make_archive: --arch is for walls from CAD (--border); a track description places its "
                             "arch with its 'arch' line\n");
        return 2;
    }
    // Booleans add up as 0 or 1. No source at all is allowed and means the shipped circuit; --map
    // with --centre-line is one source through real(), while --track with --border makes two and
    // is refused.
    const int sources = !r.track.empty() + !r.border.empty() + r.real();
    const bool needs_start = !r.border.empty() || (!r.map.empty() && r.centre_line.empty());
    // The last comparison refuses in both directions: a start that is missing where CAD walls or a
    // map alone need it, and one that is given where the track already has its own. The builders
    // can therefore rely on it being there.
    if (r.output.empty() || sources > 1 || needs_start != !r.start.empty()) {
        if (!r.start.empty() && !r.centre_line.empty())
            std::fprintf(stderr, "make_archive: --start goes with --map alone: the centre line gives the start\n");
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    if ((!r.race_line.empty() || !r.wall.empty() || r.lap_arch) && !r.real()) {
        std::fprintf(stderr, "make_archive: --race-line, --wall and --lap-arch go with --centre-line or --map\n%s", usage);
        return 2;
    }
    return 0;
}

// A robot description is checked as the simulator will read it, and packed as written.
int add_robot(const Request& r, Entries& entries)
{
    if (r.robot_file.empty())
        return 0;
    Srobot_description robot_description;
    std::string error;
    // The parsed description serves the check alone and is then dropped; what goes into the
    // archive is the file's text, with its comments and layout.
    if (!load_robot_description(r.robot_file, robot_description, error)) {
        std::fprintf(stderr, "make_archive: %s\n", console_text(error).c_str());
        return 1;
    }
    bool read = false;
    entries.push_back({archive_entry::robot, read_all(r.robot_file, read)});
    return 0;
}

// A described circuit (the shipped one without --track): its meshes, centre line and places.
int add_described_track(const Request& r, Entries& entries, Placements& at)
{
    const std::string path = r.track.empty() ? zurido_assets::shipped_track_path() : r.track;
    bool read = false;
    const std::string text = read_all(path, read);
    zurido_assets::Track_description d;
    zurido_assets::Track_layout layout;
    std::string error;
    if (!read) {
        std::fprintf(stderr, "make_archive: cannot read %s%s%s\n", console_text(path).c_str(), text.empty() ? "" : ": ",
                     text.c_str());
        return 1;
    }
    // The layout is attempted only once the description has parsed, and both steps put their
    // reason into the same string, so one message serves for either.
    if (!zurido_assets::parse_track_description(text, path, d, error) ||
        !zurido_assets::make_layout(d, path, 0, layout, error)) {
        std::fprintf(stderr, "make_archive: %s\n", console_text(error).c_str());
        return 1;
    }
    if (!layout.closed_with.empty())
        std::printf("make_archive: %s closed with: %s\n", console_text(path).c_str(), layout.closed_with.c_str());
    const zurido_assets::Track_meshes meshes = zurido_assets::build_track_meshes(layout);
    entries.push_back({archive_entry::walls, zurido_assets::write_binary_stl(meshes.border, "ZURido track border, mm")});
    walls_extent(meshes.border, at.walls);
    at.obstacles = d.obstacles;
    if (layout.lines) {
        entries.push_back({archive_entry::black_line, zurido_assets::write_binary_stl(meshes.black_line, "ZURido black line, mm")});
        entries.push_back({archive_entry::white_lines, zurido_assets::write_binary_stl(meshes.white_line, "ZURido white lines, mm")});
    }
    entries.push_back({archive_entry::arch, zurido_assets::write_binary_stl(meshes.arch, "ZURido lap arch, mm")});
    entries.push_back({archive_entry::start_finish_line, zurido_assets::write_binary_stl(meshes.line, "ZURido start/finish line, mm")});
    // The centre line, for the progress a robot makes round the lap.
    std::vector<double> xs, zs;
    for (const zurido_assets::Vec2& c : layout.centre) {
        xs.push_back(c.x);
        zs.push_back(c.z);
    }
    entries.push_back({archive_entry::centre_line, Ccentre_line::text(xs, zs)});
    // The robot's rotation is its heading plus half a turn: heading 180 gives 0, the design's own
    // rotation, and heading 0 gives 180. The other two builders follow the same rule.
    at.robot = {layout.start.x, 25, layout.start.z, normalised(layout.start_heading + 180)};
    // The arch and the red line share one point on the track and differ in how far each mesh's
    // centre lies from its node, 590 against 490 mm. Rebuilding either mesh with another centre
    // means changing its number here.
    at.arch = pose_across(layout.arch, layout.arch_heading, 20, 590);
    at.green = pose_across(layout.green, layout.green_heading, 2, 490);
    at.red = pose_across(layout.arch, layout.arch_heading, 2, 490);
    return 0;
}

// Walls from CAD: read with the simulator's own loader, which refuses what it cannot read.
int add_cad_walls(const Request& r, IrrlichtDevice* device, Entries& entries, Placements& at)
{
    scene::ISceneManager* smgr = device->getSceneManager();
    CLargeBinarySTLMeshFileLoader* loader = new CLargeBinarySTLMeshFileLoader();
    loader->quiet = true; // its reason goes into our one line on standard error
    smgr->addExternalMeshLoader(loader);
    // The scene manager took its own reference when the loader was added, so this gives up ours
    // and the pointer stays valid while the device lives, as read_cad needs.
    loader->drop();
    double sx = 0, sz = 0, heading = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "0,0,90" converts 3 items and is accepted, "0,0,90x"
    // converts 4 and is refused. The finite checks are there because %lf also reads "inf" and
    // "nan".
    if (std::sscanf(r.start.c_str(), "%lf,%lf,%lf%c", &sx, &sz, &heading, &extra) != 3 || !std::isfinite(sx) ||
        !std::isfinite(sz) || !std::isfinite(heading)) {
        std::fprintf(stderr, "make_archive: --start is X,Z,HEADING in mm and degrees, not '%s'\n", console_text(r.start).c_str());
        return 2;
    }
    std::vector<zurido_assets::Stl_triangle> walls, gate;
    // Each mesh is written relative to the pose given here. The arch's, 20 up and not turned, has
    // to equal the at.arch set below, or the arch would stand off from where the CAD file has it.
    if (!read_cad(smgr, *loader, r.border, r.z_up, walls, {0, 10, 0, 0}) ||
        (!r.arch_file.empty() && !read_cad(smgr, *loader, r.arch_file, r.z_up, gate, {0, 20, 0, 0})))
        return 1;
    entries.push_back({archive_entry::walls, zurido_assets::write_binary_stl(walls, "ZURido track border from CAD, mm")});
    walls_extent(walls, at.walls);
    if (!gate.empty())
        entries.push_back({archive_entry::arch, zurido_assets::write_binary_stl(gate, "ZURido lap arch from CAD, mm")});
    // No line mesh is packed for CAD walls, and green and red keep the design's poses. The arch's
    // pose differs from the design's, so such an archive does get a placement entry.
    at.robot = {sx, 25, sz, normalised(heading + 180)};
    at.arch = {0, 20, 0, 0};
    return 0;
}

// A file of the user's, whole; false with its line said. Larger than `limit` bytes: refused
// before it is read.
bool read_input(const std::string& path, std::uintmax_t limit, std::string& bytes)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // When the size cannot be found, as for a missing file or a folder, the check is passed over
    // and the read below supplies the reason. The shift turns bytes into MB: a limit of 64 << 20
    // is shown as 64.
    if (!ec && size > limit) {
        std::fprintf(stderr, "make_archive: %s: larger than %ju MB\n", console_text(path).c_str(), limit >> 20);
        return false;
    }
    bool read = false;
    bytes = read_all(path, read);
    if (!read) {
        const std::string why = std::filesystem::is_directory(path, ec) ? bytes
                                : std::filesystem::exists(path, ec)     ? "it cannot be read"
                                                                        : "no such file";
        std::fprintf(stderr, "make_archive: cannot read %s: %s\n", console_text(path).c_str(), why.c_str());
        return false;
    }
    return true;
}

// "A,B" or "A,B,C" as numbers; false for anything else.
bool numbers(const std::string& text, std::vector<double>& out, size_t count)
{
    out.assign(count, 0);
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t comma = text.find(',', at);
        // A comma has to follow every field but the last. With count 2, "150,60" passes, "150"
        // fails at the first field for want of one, and "1,2,3" fails at the second for having
        // one.
        if ((comma == std::string::npos) != (i + 1 == count))
            return false;
        const std::string field = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        out[i] = std::strtod(field.c_str(), &end);
        // strtod stops at the first character it cannot use, so the end must be the field's end:
        // "60mm" is refused. An empty field needs its own test, because there the start and the
        // end are the same place.
        if (field.empty() || end != field.c_str() + field.size() || !std::isfinite(out[i]))
            return false;
        // After the last field comma is npos and this wraps to 0, which does no harm as the loop
        // ends there.
        at = comma + 1;
    }
    return true;
}

// A circuit from the files teams have: an occupancy-grid map, a centre line, a race line.
// The map gives the walls where there is one, else the centre line does; the centre line
// gives the start, the lap line and the progress, else --start does and the lap line stands
// across the track there.
int add_real_circuit(const Request& r, Entries& entries, Placements& at)
{
    zurido_assets::Wall_shape shape;
    std::vector<double> v;
    if (!r.wall.empty()) {
        // The values are looked at only after numbers() has succeeded. They size every wall built
        // below, from the centre line or from the map, and the arch's height as well.
        if (!numbers(r.wall, v, 2) || !(v[0] > 0) || v[0] > 3000 || !(v[1] > 0) || v[1] > 2000) {
            std::fprintf(stderr, "make_archive: --wall is HEIGHT,THICKNESS in mm (above 0, at most 3000 and 2000), not '%s'\n",
                         console_text(r.wall).c_str());
            return 2;
        }
        shape.height = v[0];
        shape.thickness = v[1];
    }
    std::string text;
    zurido_assets::Line_circuit line;
    std::string error;
    if (!r.centre_line.empty()) {
        std::vector<zurido_assets::Centre_point> points;
        if (!read_input(r.centre_line, 64u << 20, text))
            return 1;
        if (!zurido_assets::parse_centre_line_csv(text, r.centre_line, points, error) ||
            !zurido_assets::build_line_circuit(points, shape, r.centre_line, line, error)) {
            std::fprintf(stderr, "make_archive: %s\n", console_text(error, 300).c_str());
            return 1;
        }
    }
    std::vector<zurido_assets::Race_point> race;
    if (!r.race_line.empty()) {
        if (!read_input(r.race_line, 64u << 20, text))
            return 1;
        if (!zurido_assets::parse_race_line_csv(text, r.race_line, race, error)) {
            std::fprintf(stderr, "make_archive: %s\n", console_text(error, 300).c_str());
            return 1;
        }
    }
    // With both files given, the map's walls replace these further down, while the start, the lap
    // line and the centre still come from the centre line.
    std::vector<zurido_assets::Stl_triangle> walls = line.walls;
    if (!r.map.empty()) {
        zurido_assets::Map_yaml map;
        zurido_assets::Grey_image image;
        if (!read_input(r.map, 1u << 20, text))
            return 1;
        if (!zurido_assets::parse_map_yaml(text, r.map, map, error)) {
            std::fprintf(stderr, "make_archive: %s\n", console_text(error, 300).c_str());
            return 1;
        }
        // The image is looked for beside the YAML file, not in the working folder. An absolute
        // path in the YAML replaces the folder altogether, as the path's / operator does.
        const std::filesystem::path image_path = std::filesystem::path(r.map).parent_path() / map.image;
        if (!read_input(image_path.string(), 512u << 20, text))
            return 1;
        // A large map takes a while: its stages on a terminal (decoding, its cells, its walls).
        Cprogress progress("make_archive: map", 3, "stages");
        progress.show(0);
        if (!zurido_assets::decode_map_image(text, image_path.string(), image, error)) {
            progress.done();
            std::fprintf(stderr, "make_archive: %s\n", console_text(error, 300).c_str());
            return 1;
        }
        progress.show(1);
        const std::vector<zurido_assets::Cell> cells = zurido_assets::classify(image, map);
        progress.show(2);
        const zurido_assets::Map_walls made = zurido_assets::map_walls(cells, image, map, shape.height, shape.thickness);
        progress.done();
        if (made.segments == 0) {
            std::fprintf(stderr, "make_archive: %s: the map has no free cells: no track, no walls\n",
                         console_text(r.map).c_str());
            return 1;
        }
        if (made.cell_m > map.resolution)
            std::printf("make_archive: %s: the walls are laid on cells of %g m (%zu pieces): the map's %g m would take more than %zu\n",
                        console_text(r.map).c_str(), made.cell_m, made.segments, map.resolution, zurido_assets::max_map_segments);
        walls = made.triangles;
        // Here read_request has made sure that --start is present.
        if (r.centre_line.empty()) {
            // The start in the map's metres and radians; the lap line across the free cells there.
            if (!numbers(r.start, v, 3) || std::fabs(v[0]) > 1000 || std::fabs(v[1]) > 1000) {
                std::fprintf(stderr, "make_archive: --start is X,Y,YAW in the map's metres and radians, not '%s'\n",
                             console_text(r.start).c_str());
                return 2;
            }
            int column = 0, row = 0;
            // cell_at comes first, so that column and row are used as an index only when the point
            // lies on the map. Cells are stored row by row: row 3, column 25 of a map 400 wide is
            // index 1225.
            if (!zurido_assets::cell_at(image, map, v[0], v[1], column, row) ||
                cells[static_cast<size_t>(row) * image.width + column] != zurido_assets::Cell::free) {
                std::fprintf(stderr, "make_archive: --start %s is not on a free cell of %s\n", console_text(r.start).c_str(),
                             console_text(r.map).c_str());
                return 1;
            }
            // Metres become millimetres and the map's y becomes the world's z. Start and lap line
            // are one point here, while a centre line puts the start some way behind the line.
            line.start = line.gate_at = {v[0] * 1000, v[1] * 1000};
            line.start_heading = line.gate_heading = v[2] * 180 / 3.14159265358979323846;
            // This measures how far the free cells reach to the left and right of the start, and
            // has to run before the meshes, which are built to those widths. line.centre stays
            // empty, so no centre line is packed for a map alone.
            zurido_assets::free_reach(cells, image, map, line.start, line.start_heading, line.gate_left, line.gate_right);
            zurido_assets::lap_line_meshes(line.gate_at, line.gate_heading, line.gate_left, line.gate_right, line.gate,
                                           line.line);
        }
    }
    // The pose that lap_line_meshes assumes for the gate when it is given no node: on the lap
    // line, at height 0, turned by minus the heading. If one changes, the other has to follow;
    // with --lap-arch both are replaced below.
    at.arch = {line.gate_at.x, 0, line.gate_at.z, normalised(-line.gate_heading)};
    entries.push_back({archive_entry::walls, zurido_assets::write_binary_stl(walls, "ZURido track walls, mm")});
    walls_extent(walls, at.walls);
    if (r.lap_arch) {
        // The described tracks' arch over the lap line, spanning its wider side; the gate's
        // box then stands in the arch's node, where the placement puts both.
        zurido_assets::Track_layout l;
        // A minimal layout, filled in just far enough to have the usual builder make its arch; the
        // other meshes of the result are dropped.
        l.centre = {{0, 0}, {1000, 0}, {0, 1000}};
        l.left_normal = {{0, 1}, {0, 1}, {0, 1}};
        // gate_right is negative, so its sign is turned before comparing. With 1100 to the left
        // and -900 to the right the arch spans 2200, which reaches the farther edge on either
        // side.
        l.corridor_width = 2 * std::max(line.gate_left, -line.gate_right);
        l.wall_thickness = shape.thickness;
        l.arch_width = 0;
        // The arch is at least 440 high and otherwise stands 100 above the walls: walls of 150
        // give 440, walls of 500 give 600.
        l.arch_height = std::max(440.0, shape.height + 100);
        entries.push_back({archive_entry::arch, zurido_assets::write_binary_stl(zurido_assets::build_track_meshes(l).arch,
                                                                                "ZURido lap arch, mm")});
        at.arch = pose_across(line.gate_at, line.gate_heading, 20, 590);
        const double node[3] = {at.arch.x, at.arch.y, at.arch.z};
        std::vector<zurido_assets::Stl_triangle> painted;
        // The gate has to be built again because its node has just moved to the arch's pose. The
        // painted line stands in another node and is already right, so its second copy goes into
        // `painted` and is dropped.
        zurido_assets::lap_line_meshes(line.gate_at, line.gate_heading, line.gate_left, line.gate_right, line.gate,
                                       painted, node, at.arch.rotation_y);
    }
    entries.push_back({archive_entry::lap_gate, zurido_assets::write_binary_stl(line.gate, "ZURido lap line's gate, mm")});
    entries.push_back({archive_entry::start_finish_line, zurido_assets::write_binary_stl(line.line, "ZURido lap line, mm")});
    if (!line.centre.empty()) {
        std::vector<double> xs, zs;
        for (const zurido_assets::Vec2& c : line.centre) {
            xs.push_back(c.x);
            zs.push_back(c.z);
        }
        entries.push_back({archive_entry::centre_line, Ccentre_line::text(xs, zs)});
    }
    if (!race.empty()) {
        std::string out = "# race line: x z in mm and the speed in mm/s, in the direction of travel; the last point joins the first\n";
        char row[96];
        for (const zurido_assets::Race_point& p : race) {
            // Metres and metres per second become mm and mm/s: x 12.5, y -3.25 at 8 m/s is written
            // as "12500.000 -3250.000 8000.0". The other fields of the race line are not packed.
            std::snprintf(row, sizeof row, "%.3f %.3f %.1f\n", p.x * 1000, p.y * 1000, p.vx * 1000);
            out += row;
        }
        entries.push_back({archive_entry::race_line, out});
    }
    at.robot = {line.start.x, 25, line.start.z, normalised(line.start_heading + 180)};
    at.green = {line.start.x, 2, line.start.z, normalised(-line.start_heading)};
    // The painted lap line stands in this node, so the pose has to match the one lap_line_meshes
    // builds it for: on the gate's point, 2 up, turned by minus the heading. The green line marks
    // the robot's start in the same way.
    at.red = {line.gate_at.x, 2, line.gate_at.z, normalised(-line.gate_heading)};
    return 0;
}

// The textures, the fonts and the settings; false when one cannot be made (its line said).
bool add_resources(const Request& r, IrrlichtDevice* device, Entries& entries)
{
    video::IVideoDriver* driver = device->getVideoDriver();
    io::IFileSystem* fs = device->getFileSystem();
    bool ok = true;
    struct Named_image {
        const char* name;
        video::IImage* image;
    };
    // All five images are made here, and each is dropped in the loop after it has been encoded, so
    // leaving that loop early would leak the rest.
    const Named_image images[] = {
        {"black.bmp", solid_colour(driver, video::SColor(255, 10, 10, 10))},
        {"white.bmp", solid_colour(driver, video::SColor(255, 245, 245, 245))},
        {"green.bmp", solid_colour(driver, video::SColor(255, 20, 190, 40))},
        {"red.bmp", solid_colour(driver, video::SColor(255, 220, 20, 20))},
        {archive_entry::floor_texture, polished_concrete(driver)},
    };
    for (const Named_image& n : images) {
        std::string bytes;
        // The call stands before `&& ok` so that every image is still tried after one has failed.
        // An entry may then hold bad bytes, but make_archive does not write the zip when this
        // function returns false.
        ok = encode_image(driver, fs, n.image, n.name, bytes) && ok;
        n.image->drop();
        entries.push_back({n.name, bytes});
    }
    const struct {
        const char* name;
        int height;
    } fonts[] = {{"font20.png", 20}, {"font68.png", 68}};
    for (const auto& f : fonts) {
        std::string error;
        video::IImage* img = zurido_assets::rasterise_bitmap_font(driver, r.font.c_str(), f.height, error);
        if (!img) {
            std::fprintf(stderr, "make_archive: %s: %s\n", f.name, error.c_str());
            ok = false;
            // Goes on to the next size, so that one run reports every font that fails.
            continue;
        }
        std::string bytes;
        ok = encode_image(driver, fs, img, f.name, bytes) && ok;
        img->drop();
        entries.push_back({f.name, bytes});
    }
    entries.push_back({archive_entry::settings, settings_xml});
    return ok;
}

int write_zip(const std::string& output, const Entries& entries)
{
    int err = 0;
    // An existing archive is started afresh rather than added to, so entries from an earlier run
    // do not linger. The data is written out at zip_close, not as entries are added.
    zip_t* zip = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zip) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::fprintf(stderr, "make_archive: cannot create %s: %s\n", console_text(output).c_str(), zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return 1;
    }
    for (const auto& e : entries) {
        // The last argument, 0, tells libzip not to free the bytes: they belong to the entries,
        // which the caller keeps until this function has returned.
        zip_source_t* src = zip_source_buffer(zip, e.second.data(), e.second.size(), 0);
        if (!src || zip_file_add(zip, e.first.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            // Once zip_file_add succeeds the archive owns the source, so it is freed here only
            // when adding failed, and not when it was never created.
            if (src)
                zip_source_free(src);
            std::fprintf(stderr, "make_archive: cannot add %s: %s\n", e.first.c_str(), zip_strerror(zip));
            zip_discard(zip);
            return 1;
        }
    }
    if (zip_close(zip) != 0) {
        std::fprintf(stderr, "make_archive: cannot write %s: %s\n", console_text(output).c_str(), zip_strerror(zip));
        // A failed zip_close leaves the handle open, so it still has to be discarded; its error
        // text is read before that, while the handle exists.
        zip_discard(zip);
        return 1;
    }
    return 0;
}

// The track, then its placements (none for the design's: the shipped archive stays as it
// always was), the robot, the resources, in the order the archive has always held them.
int make_archive(const Request& r)
{
    // The robot is checked first, so a bad description is refused before the engine starts. Its
    // entry waits in a list of its own until its place in the archive's order comes.
    Entries robot;
    if (const int refused = add_robot(r, robot))
        return refused;
    // The null driver opens no window and needs no graphics hardware, yet it can still create,
    // fill and encode images and load meshes.
    IrrlichtDevice* device = createDevice(video::EDT_NULL);
    if (!device) {
        std::fprintf(stderr, "make_archive: cannot create the engine's null device\n");
        return 1;
    }
    device->getLogger()->setLogLevel(ELL_ERROR);
    Entries entries;
    Placements at;
    // read_request has let through at most one source, so the order of these tests decides nothing
    // between them; with neither a real circuit nor CAD walls the described track is built, the
    // shipped one by default.
    const int failed = r.real()             ? add_real_circuit(r, entries, at)
                       : r.border.empty() ? add_described_track(r, entries, at)
                                          : add_cad_walls(r, device, entries, at);
    if (failed) {
        device->drop();
        return failed;
    }
    if (const int refused = add_obstacles(r, at, entries)) {
        device->drop();
        return refused;
    }
    if (!same(at.robot, design_robot_pose) || !same(at.arch, design_arch) || !same(at.green, design_green) ||
        !same(at.red, design_red))
        entries.push_back({archive_entry::placement, placement_xml(at.robot, at.arch, at.green, at.red)});
    // Splicing moves the entry without copying its bytes and adds nothing when no robot was given.
    entries.splice(entries.end(), robot);
    const bool ok = add_resources(r, device, entries);
    // The images and the CAD meshes needed the device up to here. The entries hold plain bytes of
    // their own, so the zip can be written after it is gone.
    device->drop();
    if (!ok) {
        std::fprintf(stderr, "make_archive: could not build every resource\n");
        return 1;
    }
    return write_zip(r.output, entries);
}

} // namespace

int main(int argc, char** argv)
{
    // The exit code is 0 for an archive written, 2 for a bad command line or option value, and 1
    // when an input is refused or a resource or the output cannot be made.
    Request request;
    if (const int refused = read_request(argc, argv, request))
        return refused;
    return make_archive(request);
}
