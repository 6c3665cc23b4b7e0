#include "track_model.h"
#include "mesh_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace zurido_assets {

namespace {

// Turtle that lays straights and arcs; heading angle measured from +X toward +Z, so a
// right-hand bend (the robot's right) decreases it.
class Path {
public:
    Path(double x, double z, double heading, double max_step)
        : x_(x), z_(z), h_(heading), max_step_(max_step)
    {
        emit();
    }

    void straight(double length)
    {
        const int steps = max_step_ > 0 ? std::max(1, static_cast<int>(std::ceil(length / max_step_))) : 1;
        const double x0 = x_, z0 = z_;
        for (int i = 1; i <= steps; ++i) {
            x_ = x0 + std::cos(h_) * length * i / steps;
            z_ = z0 + std::sin(h_) * length * i / steps;
            emit();
        }
        length_ += length;
    }

    // Positive degrees turn left, negative right.
    void arc(double radius, double degrees)
    {
        const double side = degrees > 0 ? 1.0 : -1.0;
        const double total = std::fabs(degrees) * pi / 180.0;
        const double cx = x_ - side * radius * std::sin(h_);
        const double cz = z_ + side * radius * std::cos(h_);
        int steps = static_cast<int>(std::ceil(std::fabs(degrees) / 3.0));
        if (max_step_ > 0)
            steps = std::max(steps, static_cast<int>(std::ceil(radius * total / max_step_)));
        const double h0 = h_;
        for (int i = 1; i <= steps; ++i) {
            h_ = h0 + side * total * i / steps;
            x_ = cx + side * radius * std::sin(h_);
            z_ = cz - side * radius * std::cos(h_);
            emit();
        }
        length_ += radius * total;
    }

    Track_layout finish(double width, double thickness, double height)
    {
        Track_layout t;
        // The path closes on its first sample; drop the duplicate.
        points_.pop_back();
        normals_.pop_back();
        lines_.pop_back();
        t.centre = points_;
        t.left_normal = normals_;
        t.sample_line = lines_;
        t.corridor_width = width;
        t.wall_thickness = thickness;
        t.wall_height = height;
        t.length = length_;
        return t;
    }

private:
    void emit()
    {
        points_.push_back({x_, z_});
        normals_.push_back({-std::sin(h_), std::cos(h_)});
        lines_.push_back(line_);
    }

public:
    int line_ = 0;
    double heading() const { return h_; }
    Vec2 at() const { return {x_, z_}; }

private:

    double x_, z_, h_;
    double max_step_;
    double length_ = 0;
    std::vector<Vec2> points_, normals_;
    std::vector<int> lines_;
};

Vec2 offset(const Track_layout& t, size_t i, double d)
{
    return {t.centre[i].x + t.left_normal[i].x * d, t.centre[i].z + t.left_normal[i].z * d};
}

} // namespace

namespace {

// Where along the closed centre line `at` (mm from the start) lies, and the heading there.
void point_along(const Track_layout& t, double at, Vec2& where, double& heading)
{
    const size_t n = t.centre.size();
    double run = 0;
    for (size_t i = 0; i < n; ++i) {
        const Vec2 a = t.centre[i], b = t.centre[(i + 1) % n];
        const double seg = std::hypot(b.x - a.x, b.z - a.z);
        if (run + seg >= at || i + 1 == n) {
            const double f = seg > 0 ? std::min(1.0, std::max(0.0, (at - run) / seg)) : 0;
            where = {a.x + (b.x - a.x) * f, a.z + (b.z - a.z) * f};
            heading = std::atan2(b.z - a.z, b.x - a.x) * 180 / pi;
            return;
        }
        run += seg;
    }
}

} // namespace

namespace {

// `close R`: the straight, the bend of radius R and the straight that take the end of the
// centre line to its start, heading as it starts. False with the reason when none does.
bool closing_pieces(const Track_description& d, std::vector<Track_segment>& added, std::string& why)
{
    Path p(d.start_x, d.start_z, d.start_heading * pi / 180, 0);
    for (const Track_segment& s : d.segments) {
        if (s.kind == Track_segment::STRAIGHT)
            p.straight(s.length);
        else
            p.arc(s.radius, s.degrees);
    }
    const double he = p.heading(), hs = d.start_heading * pi / 180, r = d.close_radius;
    double turn = std::remainder(hs - he, 2 * pi); // -pi..pi, positive to the left
    const Vec2 e = p.at();
    const Vec2 d1{std::cos(he), std::sin(he)}, n1{-std::sin(he), std::cos(he)}, d2{std::cos(hs), std::sin(hs)};
    auto piece = [&](Track_segment::Kind kind, double length, double radius, double degrees) {
        Track_segment s;
        s.kind = kind;
        s.length = length;
        s.radius = radius;
        s.degrees = degrees;
        s.line = d.close_line;
        added.push_back(s);
    };
    if (std::fabs(turn) < 1e-9) {
        // Heading as the start already: only a straight can close it.
        const double along = (d.start_x - e.x) * d1.x + (d.start_z - e.z) * d1.z;
        const double across = (d.start_x - e.x) * n1.x + (d.start_z - e.z) * n1.z;
        if (std::fabs(across) > 0.5 || along < 0) {
            why = "'close' cannot close it: the line already heads as it starts, and the start lies " +
                  number_text(std::fabs(across)) + " mm to the side (" + number_text(along) + " mm ahead)";
            return false;
        }
        if (along > 0.001)
            piece(Track_segment::STRAIGHT, along, 0, 0);
        return true;
    }
    const double across_all = (d.start_x - e.x) * n1.x + (d.start_z - e.z) * n1.z;
    // A half turn goes to whichever side the start lies.
    const bool half = std::fabs(std::fabs(turn) - pi) < 1e-9;
    const double side = half ? (across_all >= 0 ? 1 : -1) : turn > 0 ? 1 : -1, a = std::fabs(turn);
    // The bend's own displacement, ahead and to the left of where it begins.
    const double ahead = r * std::sin(a), left = side * r * (1 - std::cos(a));
    const double bx = d.start_x - e.x - ahead * d1.x - left * n1.x;
    const double bz = d.start_z - e.z - ahead * d1.z - left * n1.z;
    double first = 0, last = 0;
    const double det = d1.x * d2.z - d1.z * d2.x;
    if (std::fabs(det) > 1e-9) {
        first = (bx * d2.z - bz * d2.x) / det;
        last = (d1.x * bz - d1.z * bx) / det;
    } else {
        // A half turn: the start must lie exactly one bend's width to the side.
        const double across = bx * n1.x + bz * n1.z, along = bx * d1.x + bz * d1.z;
        if (std::fabs(across) > 0.5) {
            why = "'close' cannot close it with a half turn of radius " + number_text(r) + ": the start lies " +
                  number_text(std::fabs(across_all)) + " mm to the side, so only 'close " +
                  number_text(std::fabs(across_all) / 2) + "' does";
            return false;
        }
        (along >= 0 ? first : last) = std::fabs(along);
    }
    if (first < -0.001 || last < -0.001) {
        why = "'close' cannot close it with a bend of radius " + number_text(r) + ": the straights would run backwards";
        if (std::fabs(det) > 1e-9) {
            // Both straights are linear in the radius: the radii that close it form an interval.
            const double ux = std::sin(a) * d1.x + side * (1 - std::cos(a)) * n1.x;
            const double uz = std::sin(a) * d1.z + side * (1 - std::cos(a)) * n1.z;
            const double dx = d.start_x - e.x, dz = d.start_z - e.z;
            const double f0 = (dx * d2.z - dz * d2.x) / det, f1 = (ux * d2.z - uz * d2.x) / det;
            const double l0 = (d1.x * dz - d1.z * dx) / det, l1 = (d1.x * uz - d1.z * ux) / det;
            double lo = d.corridor / 2 + d.wall_thickness, hi = std::numeric_limits<double>::infinity();
            for (const auto& c : {std::make_pair(f0, f1), std::make_pair(l0, l1)}) {
                // c.first - R c.second >= 0
                if (c.second > 0)
                    hi = std::min(hi, c.first / c.second);
                else if (c.second < 0)
                    lo = std::max(lo, c.first / c.second);
                else if (c.first < 0)
                    hi = -1;
            }
            if (hi > lo && hi > 0)
                why += std::isinf(hi) ? "; a radius of " + number_text(lo) + " or more closes it"
                                      : "; a radius from " + number_text(lo) + " to " + number_text(hi) + " closes it";
            else
                why += "; no single bend closes it: change the last pieces";
        }
        return false;
    }
    if (first > 0.001)
        piece(Track_segment::STRAIGHT, first, 0, 0);
    piece(Track_segment::ARC, 0, r, side * a * 180 / pi);
    if (last > 0.001)
        piece(Track_segment::STRAIGHT, last, 0, 0);
    return true;
}

} // namespace

bool make_layout(const Track_description& given, const std::string& name, double max_step, Track_layout& out,
                 std::string& error)
{
    auto fail = [&](int line, const std::string& why) {
        error = name + ", line " + std::to_string(line) + ": " + why;
        return false;
    };
    Track_description d = given;
    std::string closed_with;
    if (d.close_radius > 0) {
        std::vector<Track_segment> added;
        std::string why;
        if (!closing_pieces(d, added, why))
            return fail(d.close_line, why);
        for (const Track_segment& s : added) {
            // As lines to paste into the description, in place of 'close'.
            auto exact = [](double v) {
                char text[48];
                std::snprintf(text, sizeof text, "%.6f", v);
                std::string t = text;
                t.erase(t.find_last_not_of('0') + 1);
                if (t.back() == '.')
                    t.pop_back();
                return t;
            };
            const std::string text = s.kind == Track_segment::STRAIGHT
                                         ? "straight " + exact(s.length)
                                         : "arc " + exact(s.radius) + " " + exact(std::fabs(s.degrees)) +
                                               (s.degrees > 0 ? " left" : " right");
            closed_with += (closed_with.empty() ? "" : " / ") + text;
        }
        d.segments.insert(d.segments.end(), added.begin(), added.end());
        d.close_radius = 0;
    }
    if (!closed_with.empty() || given.close_radius > 0) {
        if (!make_layout(d, name, max_step, out, error))
            return false;
        out.closed_with = closed_with;
        return true;
    }
    // The checks look at the description's own samples; finer ones are the same walls.
    if (max_step > 0) {
        if (!make_layout(d, name, 0, out, error))
            return false;
        const Track_layout coarse = out;
        Path fine(d.start_x, d.start_z, d.start_heading * pi / 180, max_step);
        for (const Track_segment& s : d.segments) {
            fine.line_ = s.line;
            if (s.kind == Track_segment::STRAIGHT)
                fine.straight(s.length);
            else
                fine.arc(s.radius, s.degrees);
        }
        out = fine.finish(d.corridor, d.wall_thickness, d.wall_height);
        out.start = coarse.start;
        out.start_heading = coarse.start_heading;
        out.arch = coarse.arch;
        out.arch_heading = coarse.arch_heading;
        out.arch_width = coarse.arch_width;
        out.arch_height = coarse.arch_height;
        out.green = coarse.green;
        out.green_heading = coarse.green_heading;
        out.lines = coarse.lines;
        return true;
    }
    const double half = d.corridor / 2;
    // The inner wall's back face folds once the radius is less than half the corridor and
    // the wall's thickness.
    const double smallest = half + d.wall_thickness;
    Path p(d.start_x, d.start_z, d.start_heading * pi / 180, max_step);
    for (const Track_segment& s : d.segments) {
        p.line_ = s.line;
        if (s.kind == Track_segment::STRAIGHT) {
            p.straight(s.length);
        } else {
            if (s.radius < smallest)
                return fail(s.line, "radius " + number_text(s.radius) + " is less than half the corridor and the wall's thickness (" +
                                        number_text(smallest) + "), the smallest that keeps the inner wall whole");
            p.arc(s.radius, s.degrees);
        }
    }
    const int last = d.segments.back().line;
    const Vec2 end = p.at();
    const double miss = std::hypot(end.x - d.start_x, end.z - d.start_z);
    double end_heading = std::fmod(p.heading() * 180 / pi, 360.0);
    if (end_heading < 0)
        end_heading += 360;
    if (end_heading >= 359.995) // a full turn that prints as 360
        end_heading -= 360;
    double turn = std::fmod(std::fabs(end_heading - d.start_heading), 360.0);
    turn = std::min(turn, 360 - turn);
    if (miss > 1 || turn > 0.01) {
        // Where it ends, and the gap along and across the direction of travel there: what a
        // last straight or a change of the pieces would have to make up.
        const double h = p.heading();
        const double dx = d.start_x - end.x, dz = d.start_z - end.z;
        const double along = dx * std::cos(h) + dz * std::sin(h);
        const double left = -dx * std::sin(h) + dz * std::cos(h);
        char why[400];
        std::snprintf(why, sizeof why,
                      "the centre line does not close: it ends at x %s, z %s heading %s degrees; the start (x %s, z %s "
                      "heading %s) lies %s mm %s and %s mm to the %s, and the heading is %s degrees off",
                      number_text(end.x).c_str(), number_text(end.z).c_str(), number_text(end_heading).c_str(),
                      number_text(d.start_x).c_str(), number_text(d.start_z).c_str(),
                      number_text(d.start_heading).c_str(), number_text(std::fabs(along)).c_str(), along < 0 ? "behind" : "ahead",
                      number_text(std::fabs(left)).c_str(),
                      number_text(std::fabs(left)) == "0" ? "side" : left > 0 ? "left" : "right", number_text(turn).c_str());
        return fail(last, why);
    }
    out = p.finish(d.corridor, d.wall_thickness, d.wall_height);

    // The walls' faces, both sides: no face may cross another. A face between samples i and
    // i + 1 belongs to the piece that laid sample i + 1 (the closing face to the last piece).
    const size_t n = out.centre.size();
    auto face_line = [&](size_t i) { return i + 1 < n ? out.sample_line[i + 1] : last; };
    struct Edge {
        Vec2 a, b;
        size_t i;
    };
    std::vector<Edge> edges;
    for (double side : {1.0, -1.0})
        for (double off : {half, half + d.wall_thickness})
            for (size_t i = 0; i < n; ++i)
                edges.push_back({offset(out, i, side * off), offset(out, (i + 1) % n, side * off), i});
    const double ground = track_limits::ground; // the floor follows the circuit, within a kilometre
    for (const Edge& e : edges)
        for (const Vec2& q : {e.a, e.b})
            if (std::fabs(q.x) > ground || std::fabs(q.z) > ground)
                return fail(face_line(e.i), "the track leaves the ground (1 km from the origin) near x " +
                                                number_text(q.x) + ", z " + number_text(q.z));
    // Neighbouring samples share ends; only faces apart from each other can cross.
    for (size_t k = 0; k < edges.size(); ++k)
        for (size_t m = k + 1; m < edges.size(); ++m) {
            const size_t gap = edges[k].i > edges[m].i ? edges[k].i - edges[m].i : edges[m].i - edges[k].i;
            if (std::min(gap, n - gap) <= 1)
                continue;
            const Vec2 &a = edges[k].a, &b = edges[k].b, &c = edges[m].a, &e = edges[m].b;
            if (std::max(a.x, b.x) < std::min(c.x, e.x) || std::max(c.x, e.x) < std::min(a.x, b.x) ||
                std::max(a.z, b.z) < std::min(c.z, e.z) || std::max(c.z, e.z) < std::min(a.z, b.z))
                continue;
            Vec2 at{0, 0};
            if (segments_cross(a, b, c, e, at)) {
                const int l1 = std::min(face_line(edges[k].i), face_line(edges[m].i));
                const int l2 = std::max(face_line(edges[k].i), face_line(edges[m].i));
                const std::string whose = l1 == l2 ? "the walls of this line cross each other"
                                                   : "the walls of lines " + std::to_string(l1) + " and " +
                                                         std::to_string(l2) + " cross";
                return fail(l2, whose + " near x " + number_text(at.x) + ", z " + number_text(at.z));
            }
        }

    out.start = {d.start_x, d.start_z};
    out.start_heading = d.start_heading;
    const int arch_line = d.arch_line ? d.arch_line : d.last_line;
    if (d.arch_at > out.length)
        return fail(arch_line, "the arch stands beyond the end of the centre line (" + number_text(out.length) + " mm)");
    const double span = d.corridor + 2 * d.wall_thickness;
    out.arch_width = d.arch_width > 0 ? d.arch_width : span + 80;
    if (out.arch_width < span)
        return fail(arch_line, "the arch does not span the corridor: its width " + number_text(out.arch_width) +
                                   " is less than the corridor and walls (" + number_text(span) + ")");
    if (d.arch_height <= d.wall_height || d.arch_height > 3000)
        return fail(arch_line, "the arch's height must be above the walls (" + number_text(d.wall_height) +
                                   ") and at most 3000");
    out.arch_height = d.arch_height;
    point_along(out, d.arch_at, out.arch, out.arch_heading);
    point_along(out, 100, out.green, out.green_heading);
    out.lines = d.lines;
    return true;
}

Track_layout make_circuit(double max_step)
{
    const std::string path = shipped_track_path();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Track_description d;
    Track_layout t;
    std::string error;
    if (!in || !parse_track_description(text.str(), path, d, error) || !make_layout(d, path, max_step, t, error)) {
        std::fprintf(stderr, "%s\n", error.empty() ? ("cannot read " + path).c_str() : error.c_str());
        std::abort();
    }
    return t;
}

Track_meshes build_track_meshes(const Track_layout& t)
{
    Track_meshes m;
    const size_t n = t.centre.size();
    const double half = t.corridor_width / 2;

    {
        // Walls: one closed prism per sample interval on each side of the corridor.
        Mesh_builder b({{0, 10, 0}, 0});
        for (size_t i = 0; i < n; ++i) {
            const size_t j = (i + 1) % n;
            for (double side : {1.0, -1.0}) {
                const Vec2 quad[4] = {offset(t, i, side * half), offset(t, j, side * half),
                                      offset(t, j, side * (half + t.wall_thickness)),
                                      offset(t, i, side * (half + t.wall_thickness))};
                b.prism(quad, 0, t.wall_height);
            }
        }
        m.border = b.take();
    }
    {
        // Dashed black centre line.
        Mesh_builder b({{425, 2.5, -425}, 0});
        const double w = 12;
        double run = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t j = (i + 1) % n;
            const double seg = std::hypot(t.centre[j].x - t.centre[i].x, t.centre[j].z - t.centre[i].z);
            // Long straights are cut into dashes; bend samples alternate.
            const int pieces = std::max(1, static_cast<int>(seg / 300));
            for (int k = 0; k < pieces; ++k, ++run) {
                if (static_cast<long>(run) % 2)
                    continue;
                auto lerp = [&](double f, double d) {
                    const Vec2 a = offset(t, i, d), c = offset(t, j, d);
                    return Vec2{a.x + (c.x - a.x) * f, a.z + (c.z - a.z) * f};
                };
                const double f0 = double(k) / pieces, f1 = double(k + 1) / pieces;
                b.floor_quad(lerp(f0, w), lerp(f1, w), lerp(f1, -w), lerp(f0, -w), 2.5);
            }
        }
        m.black_line = b.take();
    }
    {
        // White edge lines just inside both walls.
        Mesh_builder b({{475, 2.5, -475}, 0});
        for (size_t i = 0; i < n; ++i) {
            const size_t j = (i + 1) % n;
            for (double side : {1.0, -1.0}) {
                const double d0 = side * (half - 90), d1 = side * (half - 50);
                b.floor_quad(offset(t, i, d0), offset(t, j, d0), offset(t, j, d1), offset(t, i, d1), 2.5);
            }
        }
        m.white_line = b.take();
    }
    {
        // The arch over the start straight at x = 2600: two posts on wide feet outside the
        // walls and a cross-beam. The feet make the gate 600 deep along the track, more than the
        // robot travels in one slow frame at top speed.
        Mesh_builder b({{2600, 20, -4410}, 90});
        const double y0 = 20;
        const double zc = -5000;
        // Built where the design's arch node expects it; a track that puts its arch elsewhere
        // moves the node (the archive's placement file), not the mesh.
        const double outer = t.arch_width > 0 ? t.arch_width / 2 : half + t.wall_thickness + 40;
        const double beam = t.arch_height > 0 ? t.arch_height : 440;
        for (double side : {-1.0, 1.0}) {
            const double z_in = zc + side * outer, z_out = zc + side * (outer + 100);
            const double za = std::min(z_in, z_out), zb = std::max(z_in, z_out);
            b.box(2300, 2900, y0, y0 + 20, za - 20, zb + 20);  // foot
            b.box(2560, 2640, y0 + 20, beam + 100, za, zb);    // post
        }
        b.box(2560, 2640, beam, beam + 100, zc - outer - 100, zc + outer + 100); // cross-beam
        m.arch = b.take();
    }
    {
        // Start/finish line across the corridor; the green node sits at x = 8500, the red one
        // at x = 2600 with the same rotation, so one mesh serves both.
        Mesh_builder b({{8500, 2, -4510}, 90});
        const double zc = -5000, y = 2;
        b.floor_quad({8475, zc - half}, {8525, zc - half}, {8525, zc + half}, {8475, zc + half}, y);
        m.line = b.take();
    }
    return m;
}

} // namespace zurido_assets
