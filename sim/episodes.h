// Randomised episodes: what varies from one episode to the next (factors on the robot's
// constants, obstacles placed along the centre line), drawn for each robot at each reset from
// the reset's seed, so that the same seed draws the same episode.
#pragma once

#include "sim/robot_description.h"
#include "world/centre_line.h"
#include "world/obstacles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// `NAME LOW HIGH`: the robot file's value of NAME times a factor drawn uniformly in [LOW, HIGH].
struct Srandom_range {
    std::string name;
    double low = 1, high = 1;
    int line = 0;
};

/// `obstacles COUNT SHAPE SIZE... [its options] [gap G] [margin M] [clear C] [turn D]`:
/// COUNT obstacles (a box, cylinder or cone as an obstacle line gives it, without its place)
/// somewhere along the centre line, each within the corridor by `margin` mm, at least `gap`
/// mm from the others' centres, none within `clear` mm of the start along the line; a box's
/// heading follows the line, plus its own, plus up to `turn` degrees either way.
struct Srandom_obstacles {
    int count = 0;
    Sobstacle shape;
    double gap = 2000, margin = 100, clear = 3000, turn = 0;
    int line = 0;
};

struct Srandomisation {
    std::vector<Srandom_range> ranges;
    std::vector<Srandom_obstacles> obstacles;
    bool empty() const { return ranges.empty() && obstacles.empty(); }
};

namespace randomise_limits {
constexpr double factor = 100;       ///< a range's ends, above 0 (noise: from 0)
constexpr int obstacles = 100;       ///< drawn per robot, all lines together
constexpr int tries = 200;           ///< places tried for each obstacle
} // namespace randomise_limits

/// The names a range may have, in the order a message lists them.
const std::vector<std::string>& random_range_names();

/// Reads a randomisation file (`#` comments). False with "NAME, line N: reason".
bool parse_randomisation(const std::string& text, const std::string& name, Srandomisation& out, std::string& error);
/// Whether every range names a constant `robot` has ("mass" needs a model with a mass); false
/// with "NAME, line N: reason".
bool randomisation_fits(const Srandomisation& r, const Srobot_description& robot, const std::string& name,
                        std::string& error);

/// What one episode drew.
struct Sepisode {
    std::uint64_t seed = 0;
    std::vector<double> factors;      ///< one per range, in order
    std::vector<Sobstacle> obstacles; ///< placed, in the lines' order
    int missing = 0;                  ///< obstacles that found no place
};

/// The episode `r` drew as a JSON object, for observations and the trace's side file:
/// {"seed":7,"motor":1.05,"obstacles":[[x_m,z_m,heading_deg,line],…],"missing":0}, the factors
/// to six decimals, places to a tenth of a millimetre and headings to a thousandth of a degree,
/// as drawn.
std::string episode_json(const Srandomisation& r, const Sepisode& e);

/// How far the corridor reaches on each side of the centre line, every `step` mm along it
/// (mm to the first wall or obstacle; 0 where the line itself stands in one).
struct Scorridor {
    double step = 250;
    std::vector<double> left, right;
};

class Cepisode_drawer {
public:
    /// `start_along`: where robot 0 starts along `line` (mm).
    Cepisode_drawer(Srandomisation r, std::shared_ptr<const Ccentre_line> line, Scorridor corridor, double start_along);
    const Srandomisation& randomisation() const { return r_; }
    /// The episode seed `seed` draws: the same seed, the same episode.
    Sepisode draw(std::uint64_t seed) const;
    /// The seed an unseeded reset draws from after an episode of `seed`.
    static std::uint64_t next_seed(std::uint64_t seed);
    /// `base` with the episode's factors applied.
    Srobot_description robot(const Srobot_description& base, const Sepisode& e) const;
    /// The factor on every sensor's noise (1 without a "noise" range).
    double noise_factor(const Sepisode& e) const;

private:
    Srandomisation r_;
    std::shared_ptr<const Ccentre_line> line_;
    Scorridor corridor_;
    double start_;
};
