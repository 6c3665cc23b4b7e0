/*
 * Reads a randomisation text into factor ranges and groups of obstacles, and draws from it an
 * episode that depends on nothing but the seed and the drawer's own data. The text is parsed,
 * checked against the robot, and given to a Cepisode_drawer with the centre line and corridor. The
 * drawn episode then yields a changed robot description, a noise factor and a JSON text. Factors
 * carry no names of their own: factor k belongs to range k, so an episode must be used with the
 * randomisation that it was drawn from.
 */
#include "sim/episodes.h"

#include "base/description_words.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double pi = 3.14159265358979323846;

// SplitMix64: a stream of 64-bit numbers from one seed, the same on every platform.
struct Cstream {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and divides by 2^53, so each result is exact in a double and 1 is
    // never reached.
    double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; } // [0, 1)
    // A range with equal ends still uses up one number, so narrowing a range to a point does not
    // shift the draws after it.
    double between(double low, double high) { return low + (high - low) * uniform(); }
};

bool sliding(const Srobot_description& robot) { return robot.motion_kind == "single_track"; }

// `v` with `decimals` decimals, trailing zeros dropped: 1.5, -5.3653, 0.
std::string trimmed(double v, int decimals)
{
    // Zeros are stripped only behind a decimal point, so 100 with no decimals stays 100. A tiny
    // negative such as -0.00001 at four decimals prints as -0.0000, shrinks to -0 and is returned
    // as 0.
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    std::string t = text;
    if (t.find('.') != std::string::npos) {
        while (t.back() == '0')
            t.pop_back();
        if (t.back() == '.')
            t.pop_back();
    }
    return t == "-0" ? "0" : t;
}

} // namespace

// The words a range line may start with. Cepisode_drawer::robot has a branch for each; a name
// added here alone would be parsed and drawn but change nothing.
const std::vector<std::string>& random_range_names()
{
    static const std::vector<std::string> names = {"mass", "friction", "cornering", "motor", "drag", "noise"};
    return names;
}

// Stops at the first bad line with its number, counted from 1 with blank lines included. `out` is
// emptied at the start and filled as lines pass, so after a failure it holds the lines before the
// bad one and should not be used.
bool parse_randomisation(const std::string& text, const std::string& name, Srandomisation& out, std::string& error)
{
    out = Srandomisation();
    const auto lines = description_lines(text);
    int drawn = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::vector<std::string>& w = lines[n];
        if (w.empty())
            continue;
        const int line = static_cast<int>(n + 1);
        std::string reason;
        auto fail = [&] {
            error = name + ", line " + std::to_string(line) + ": " + reason;
            return false;
        };
        if (w[0] == "obstacles") {
            Srandom_obstacles o;
            o.line = line;
            double count = 0;
            if (!read_ranged_number(w, 1, {"a count", 0, randomise_limits::obstacles, true}, w[0], count, reason))
                return fail();
            if (count != std::floor(count)) {
                reason = "a count is a whole number, not " + quoted_word(w[1]);
                return fail();
            }
            o.count = static_cast<int>(count);
            // Each count is within the limit by itself, but several lines can exceed it together,
            // so the sum is checked too.
            drawn += o.count;
            if (drawn > randomise_limits::obstacles) {
                reason = "more than " + std::to_string(randomise_limits::obstacles) + " obstacles drawn in all";
                return fail();
            }
            // The placement's own options out; the rest is an obstacle's line without its place.
            std::vector<std::string> shape;
            // Two zeros stand where an obstacle's place would be, and draw() fills in the real
            // one. `obstacles 3 box 200 gap 500 100` leaves the shape words box 0 0 200 100 and
            // sets the gap to 500, so options may stand between the shape's own words.
            if (w.size() > 2)
                shape = {w[2], "0", "0"};
            bool said[4] = {false, false, false, false};
            for (size_t at = 3; at < w.size(); ++at) {
                const char* const words[4] = {"gap", "margin", "clear", "turn"};
                // k picks the same entry in words, said, field and need, so the four must keep one
                // order. The extra step of `at` further down passes over the option's number,
                // which would otherwise be taken for a shape word.
                int k = 0;
                while (k < 4 && w[at] != words[k])
                    ++k;
                if (k == 4) {
                    shape.push_back(w[at]);
                    continue;
                }
                if (said[k]) {
                    reason = "a second '" + w[at] + "'";
                    return fail();
                }
                said[k] = true;
                double* const field[4] = {&o.gap, &o.margin, &o.clear, &o.turn};
                const Snumber_need need[4] = {{"a gap in mm", 0, 100000, false},
                                              {"a margin in mm", 0, 10000, false},
                                              {"a distance in mm", 0, 1000000, false},
                                              {"a turn in degrees", 0, 180, false}};
                if (!read_ranged_number(w, at + 1, need[k], w[at], *field[k], reason))
                    return fail();
                ++at;
            }
            if (shape.empty()) {
                reason = "'obstacles' needs a shape: box, cylinder or cone";
                return fail();
            }
            if (!parse_obstacle_words(shape, o.shape, reason))
                return fail();
            out.obstacles.push_back(o);
            continue;
        }
        const auto& names = random_range_names();
        if (std::find(names.begin(), names.end(), w[0]) == names.end()) {
            reason = "unknown word " + quoted_word(w[0]) + " (a line is obstacles, or a range of mass, friction, "
                                                            "cornering, motor, drag or noise)";
            return fail();
        }
        for (const Srandom_range& r : out.ranges)
            if (r.name == w[0]) {
                reason = "a second '" + w[0] + "'";
                return fail();
            }
        Srandom_range r;
        r.name = w[0];
        r.line = line;
        const bool noise = r.name == "noise";
        const Snumber_need need{"a factor", 0, randomise_limits::factor, !noise};
        if (!read_ranged_number(w, 1, need, w[0], r.low, reason) || !read_ranged_number(w, 2, need, w[0], r.high, reason))
            return fail();
        if (w.size() > 3) {
            reason = "'" + w[0] + "' takes two factors, low and high; " + quoted_word(w[3]) + " is one too many";
            return fail();
        }
        if (r.low > r.high) {
            reason = "the range of '" + w[0] + "' goes from " + number_text(r.low) + " up to " + number_text(r.high) +
                     ": its low end is above its high end";
            return fail();
        }
        out.ranges.push_back(r);
    }
    return true;
}

// Mass, friction and cornering scale constants of the single-track motion, so for another motion
// they are refused with the line to blame instead of being drawn to no effect. The first such
// range ends the check.
bool randomisation_fits(const Srandomisation& r, const Srobot_description& robot, const std::string& name,
                        std::string& error)
{
    for (const Srandom_range& range : r.ranges)
        if ((range.name == "mass" || range.name == "friction" || range.name == "cornering") && !sliding(robot)) {
            error = name + ", line " + std::to_string(range.line) + ": '" + range.name + "' needs a robot whose motion has it (motion single_track); '" +
                    robot.name + "' moves by the design's motion";
            return false;
        }
    return true;
}

Cepisode_drawer::Cepisode_drawer(Srandomisation r, std::shared_ptr<const Ccentre_line> line, Scorridor corridor,
                                 double start_along)
    : r_(std::move(r)), line_(std::move(line)), corridor_(std::move(corridor)), start_(start_along)
{
}

// A pure function of the seed, so a run of episodes can be repeated from its first one. The seed
// is altered before use so that the next seed is not simply the first number draw() takes from
// this one.
std::uint64_t Cepisode_drawer::next_seed(std::uint64_t seed) { return Cstream{seed ^ 0x5DEECE66Dull}.next(); }

// Factors come from one stream in the order of the ranges. Obstacles take theirs from the seed and
// their own index, so adding or removing a range does not move them.
Sepisode Cepisode_drawer::draw(std::uint64_t seed) const
{
    Sepisode e;
    e.seed = seed;
    Cstream stream{seed};
    // Six decimals, as the episode tells them.
    for (const Srandom_range& r : r_.ranges)
        e.factors.push_back(std::round(stream.between(r.low, r.high) * 1e6) / 1e6);
    const double length = line_ ? line_->length() : 0;
    const size_t samples = corridor_.left.size();
    // The least reach of the corridor on each side within `reach` mm of `along`.
    auto least = [&](const std::vector<double>& side, double along, double reach) {
        if (samples == 0)
            return 0.0;
        // Rounded outward so that the samples cover the whole reach: with a step of 100, along 250
        // and reach 120 the samples are 1 to 4. The index wraps round the lap, and the second
        // remainder handles negatives: of 400 samples, -1 becomes 399.
        const long first = static_cast<long>(std::floor((along - reach) / corridor_.step));
        const long last = static_cast<long>(std::ceil((along + reach) / corridor_.step));
        double v = INFINITY;
        for (long k = first; k <= last; ++k)
            v = std::min(v, side[static_cast<size_t>(((k % static_cast<long>(samples)) + static_cast<long>(samples)) %
                                                     static_cast<long>(samples))]);
        return v;
    };
    // Each obstacle draws from a stream of its own, so that where one finds its place does not
    // move the next one's draws.
    int index = 0;
    for (const Srandom_obstacles& kind : r_.obstacles)
        for (int n = 0; n < kind.count; ++n, ++index) {
            // The index runs on across all groups, so changing one group's count moves the
            // obstacles of the groups after it. Adding 1 keeps the first obstacle from starting on
            // the bare seed, which the factors use.
            Cstream own{Cstream{seed ^ (0xA24BAED4963EE407ull * static_cast<std::uint64_t>(index + 1))}.next()};
            Sobstacle o = kind.shape;
            o.line = kind.line;
            // The circle round the footprint, so the obstacle fits however it is turned: a 300 by
            // 400 box counts as 250.
            const double radius = o.shape == Sobstacle::CYLINDER ? o.length / 2 : std::hypot(o.length, o.width) / 2;
            // Keeps `clear` free on both sides of the start. On a 20000 lap with 2000 clear the
            // span is 16000, from 2000 past the start to 2000 before it. If nothing is left, no
            // place is tried and the obstacle counts as missing.
            const double span = length - 2 * kind.clear;
            bool placed = false;
            for (int t = 0; t < randomise_limits::tries && !placed && span > 0 && samples > 0; ++t) {
                // All three are drawn before any test, so each try uses the same amount of the
                // stream whether or not it is rejected.
                const double u = own.uniform(), v = own.uniform(), w = own.uniform();
                const double along = std::fmod(start_ + kind.clear + u * span, length);
                // How far the centre may go to each side. Reaches of 900 left and 700 right,
                // radius 250 and margin 50 leave 600 and 400, so the offset runs from -400 to 600
                // and v = 0.5 gives 100. One side may be negative as long as the sum is not: the
                // obstacle then keeps to the other side.
                const double left = least(corridor_.left, along, radius) - radius - kind.margin;
                const double right = least(corridor_.right, along, radius) - radius - kind.margin;
                if (left + right < 0)
                    continue;
                const double offset = -right + v * (left + right); // to the left of travel
                double x = 0, z = 0, speed = 0, ax = 0, az = 0;
                line_->point_at(along, x, z, speed);
                line_->point_at(std::fmod(along + 100, length), ax, az, speed);
                // The direction of travel is taken from a point 100 further on. Its left is (-dz,
                // dx) / d, so travel along +x has its left toward +z. Two points that coincide
                // give no direction, and the try is dropped.
                const double dx = ax - x, dz = az - z, d = std::hypot(dx, dz);
                if (d <= 0)
                    continue;
                // A tenth of a millimetre, as the episode tells it: what it tells is what stands.
                const double cx = std::round((x - dz / d * offset) * 10) / 10;
                const double cz = std::round((z + dx / d * offset) * 10) / 10;
                // Compared centre to centre with everything placed so far, other groups' obstacles
                // included, using the gap of the group now being placed.
                bool apart = true;
                for (const Sobstacle& other : e.obstacles)
                    apart = apart && std::hypot(other.x - cx, other.z - cz) >= kind.gap;
                if (!apart)
                    continue;
                o.x = cx;
                o.z = cz;
                // A box follows the track's direction plus its own heading and up to `turn` either
                // way. With heading 0, a track at 170 degrees, w = 0.75 and turn 40 the sum is
                // 190, which remainder brings to -170. Three decimals match what episode_json
                // prints.
                if (o.shape == Sobstacle::BOX)
                    o.heading = std::round(std::remainder(kind.shape.heading + std::atan2(dz, dx) * 180 / pi +
                                                              (2 * w - 1) * kind.turn,
                                                          360.0) *
                                           1000) /
                                1000;
                placed = true;
            }
            // Placed and missing obstacles together always add up to the counts asked for.
            if (placed)
                e.obstacles.push_back(o);
            else
                ++e.missing;
        }
    return e;
}

// Needs the randomisation the episode was drawn from, as factors are indexed by range without a
// check. Names come from the fixed list and need no escaping. The obstacles and missing fields
// appear whenever obstacles were asked for, even if none found a place.
std::string episode_json(const Srandomisation& r, const Sepisode& e)
{
    // Written by hand: a batch tells every reset robot's at once.
    std::string j;
    char number[64];
    std::snprintf(number, sizeof number, "{\"seed\":%llu", static_cast<unsigned long long>(e.seed));
    j = number;
    for (size_t k = 0; k < r.ranges.size(); ++k) {
        std::snprintf(number, sizeof number, ",\"%s\":%s", r.ranges[k].name.c_str(), trimmed(e.factors[k], 6).c_str());
        j += number;
    }
    if (!r.obstacles.empty()) {
        j += ",\"obstacles\":[";
        for (size_t k = 0; k < e.obstacles.size(); ++k) {
            const Sobstacle& o = e.obstacles[k];
            // Metres with four decimals are exactly the tenths of a millimetre draw() rounded to:
            // -5365.3 is told as -5.3653. The last number is the text line that asked for the
            // obstacle.
            std::snprintf(number, sizeof number, "%s[%s,%s,%s,%d]", k ? "," : "", trimmed(o.x / 1000, 4).c_str(),
                          trimmed(o.z / 1000, 4).c_str(), trimmed(o.heading, 3).c_str(), o.line);
            j += number;
        }
        std::snprintf(number, sizeof number, "],\"missing\":%d", e.missing);
        j += number;
    }
    j += '}';
    return j;
}

// Scales a copy, so `base` must be the undrawn description each time; passing an earlier result
// would multiply the factors up. Motor and drag change both sets of motion constants, so they work
// whichever motion the robot has.
Srobot_description Cepisode_drawer::robot(const Srobot_description& base, const Sepisode& e) const
{
    Srobot_description d = base;
    for (size_t k = 0; k < r_.ranges.size() && k < e.factors.size(); ++k) {
        const std::string& name = r_.ranges[k].name;
        const double f = e.factors[k];
        Ssingle_track_constants& st = d.single_track;
        if (name == "mass") {
            st.mass *= f;
            st.inertia *= f; // the same shape, heavier
        } else if (name == "friction") {
            st.friction *= f;
        } else if (name == "cornering") {
            // Front and rear take the same factor, so the balance between the axles stays as
            // described.
            st.cornering_front *= f;
            st.cornering_rear *= f;
            st.tire_front.b *= f; // the tires' stiffness at small slip is B·C·D
            st.tire_rear.b *= f;
        } else if (name == "motor") {
            st.accel_max *= f;
            d.motion.drive = static_cast<float>(d.motion.drive * f);
        } else if (name == "drag") {
            st.drag *= f;
            d.motion.drag = static_cast<float>(d.motion.drag * f);
            d.motion.cubic_drag = static_cast<float>(d.motion.cubic_drag * f);
        } else if (name == "noise") {
            for (Sbeam_description& b : d.beams)
                b.noise *= f;
            for (Sscanner_description& s : d.scanners)
                s.noise *= f;
        }
    }
    return d;
}

// The same factor that robot() puts into the beams and scanners, for use without building a
// description. It is 1, no change, when no noise range was given.
double Cepisode_drawer::noise_factor(const Sepisode& e) const
{
    for (size_t k = 0; k < r_.ranges.size() && k < e.factors.size(); ++k)
        if (r_.ranges[k].name == "noise")
            return e.factors[k];
    return 1;
}
