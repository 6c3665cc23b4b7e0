// The motion models a robot file chooses from with `motion WORD`. The design's is the
// animator's own arithmetic; another kind brings its words, its step and its trace columns.
#pragma once

#include <irrlicht.h>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct Srobot_description;
struct Smotion_state;

struct Smotion_kind {
    const char* word; ///< `motion WORD` in a robot file
    /// Its own words in a robot file, each standing once.
    std::vector<const char*> words;
    /// Reads the values of line `words` (its first is one of `words`) from `at` on into
    /// `robot`. `number` reads the next value within [min, max] (above min when `open`) or
    /// says why not; `fail` refuses the line with a reason. False when refused.
    using Number = std::function<bool(const char* what, double min, double max, bool open, double& value)>;
    bool (*read)(const std::vector<std::string>& words, std::size_t& at, Srobot_description& robot,
                 const Number& number, const std::function<bool(const std::string&)>& fail) = nullptr;
    /// One step of dt seconds (whole milliseconds, exact in a double): the commands in
    /// `state`, the pose moved (null: the design's arithmetic in `Crobot_animator`).
    void (*step)(const Srobot_description& robot, Smotion_state& state, irr::core::vector3df& position,
                 irr::core::vector3df& rotation, double dt) = nullptr;
    /// Trace columns of its own (after the design's), and their values for `state`.
    std::vector<const char*> columns;
    void (*column_values)(const Smotion_state& state, double* out) = nullptr;
    /// The front wheels' angle in radians, to the right (null: they follow the smoothed steering).
    double (*wheel_angle)(const Smotion_state& state) = nullptr;
    /// Its values for the autopilot link's hello (`motion`, after `model`).
    void (*hello)(const Srobot_description& robot, nlohmann::json& motion) = nullptr;
    /// The whole description once read: false, with the reason in `why`, for values it cannot
    /// run (null: every value read is fine).
    bool (*check)(const Srobot_description& robot, std::string& why) = nullptr;
};

/// Every kind; the design's first.
const std::vector<const Smotion_kind*>& motion_kinds();
/// The kind of that word, or null.
const Smotion_kind* motion_kind(const std::string& word);
