// A circuit's centre line, closed, from the start in the direction of travel: where along it a
// point lies, for the progress a robot has made round the lap. A race line is read the same
// way, with a speed at each point.
#pragma once

#include "base/archive_entries.h"

#include <string>
#include <vector>

class Ccentre_line {
public:
    /// The most points a line may have, and how far from the origin one may lie (mm).
    static constexpr std::size_t max_points = 200000;
    static constexpr double max_coordinate = archive_reach_mm;

    /// Reads "x z" lines (mm; '#' starts a comment), "x z speed" (mm/s, 0 or more) `with_speed`.
    /// False with a one-line reason for anything else: a bad number, fewer than 3 points, too
    /// many, or a line of no length.
    bool parse(const std::string& text, std::string& error, bool with_speed = false);
    /// The text `parse` reads, for these points.
    static std::string text(const std::vector<double>& x, const std::vector<double>& z);

    double length() const { return along_.empty() ? 0 : along_.back(); }
    /// How far along the line (mm, from 0 up to the length) the point nearest (x, z) lies.
    /// `hint` is the segment found last time for the same robot (-1: none), and is updated:
    /// a robot moves little in a step, so the search looks near it first.
    /// `side`, when given, gets how far (mm) the point lies to the left of the line (negative:
    /// to its right).
    double locate(double x, double z, int& hint, double* side = nullptr) const;

    std::size_t size() const { return x_.size(); }
    double x(std::size_t i) const { return x_[i]; }
    double z(std::size_t i) const { return z_[i]; }
    /// mm/s; 0 for a line read without speeds.
    double speed(std::size_t i) const { return i < speed_.size() ? speed_[i] : 0; }
    /// Where the line is `along` mm from its first point (0 up to its length), and its speed there.
    void point_at(double along, double& x, double& z, double& speed) const;

private:
    std::vector<double> x_, z_, speed_;
    std::vector<double> along_; ///< at each point; the last entry is the closed line's length
};
