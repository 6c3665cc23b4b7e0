// A circuit's centre line, closed, from the start in the direction of travel: where along it a
// point lies, for the progress a robot has made round the lap.
#pragma once

#include "base/archive_entries.h"

#include <string>
#include <vector>

class Ccentre_line {
public:
    /// The most points a line may have, and how far from the origin one may lie (mm).
    static constexpr std::size_t max_points = 200000;
    static constexpr double max_coordinate = archive_reach_mm;

    /// Reads "x z" lines (mm; '#' starts a comment). False with a one-line reason for anything
    /// else: a bad number, fewer than 3 points, too many, or a line of no length.
    bool parse(const std::string& text, std::string& error);
    /// The text `parse` reads, for these points.
    static std::string text(const std::vector<double>& x, const std::vector<double>& z);

    double length() const { return along_.empty() ? 0 : along_.back(); }
    /// How far along the line (mm, from 0 up to the length) the point nearest (x, z) lies.
    /// `hint` is the segment found last time for the same robot (-1: none), and is updated:
    /// a robot moves little in a step, so the search looks near it first.
    double locate(double x, double z, int& hint) const;

private:
    std::vector<double> x_, z_;
    std::vector<double> along_; ///< at each point; the last entry is the closed line's length
};
