/*
 * Turns text into a closed polyline and answers two opposite questions about it: which position
 * lies at a given distance, and which distance belongs to a given position. The points and their
 * running distances sit in parallel arrays, with one more distance than there are points, so
 * segment k always runs from along_[k] to along_[k + 1]. Both queries rely on that extra entry,
 * which parse adds only once every point has passed, so they are meant for a line whose parse
 * returned true.
 */
#include "world/centre_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool Ccentre_line::parse(const std::string& text, std::string& error, bool with_speed)
{
    x_.clear();
    z_.clear();
    speed_.clear();
    along_.clear();
    size_t line_number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the text.
        ++line_number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        double v[3] = {0, 0, 0};
        const int count = with_speed ? 3 : 2;
        const char* p = line.c_str();
        for (int k = 0; k < count; ++k) {
            char* next = nullptr;
            v[k] = std::strtod(p, &next);
            // strtod leaves next at p when it finds no number, which also catches a line that ends
            // early or has a comma between its numbers.
            if (next == p || !std::isfinite(v[k]) || std::fabs(v[k]) > max_coordinate || (k == 2 && v[k] < 0)) {
                error = "line " + std::to_string(line_number) +
                        (with_speed ? ": not x z within 1000000 mm and a speed of 0 or more" : ": not two numbers within 1000000 mm");
                return false;
            }
            p = next;
        }
        if (std::string(p).find_first_not_of(" \t\r") != std::string::npos) {
            error = "line " + std::to_string(line_number) + (with_speed ? ": more than three numbers" : ": more than two numbers");
            return false;
        }
        if (x_.size() == max_points) {
            error = "more than " + std::to_string(max_points) + " points";
            return false;
        }
        x_.push_back(v[0]);
        z_.push_back(v[1]);
        if (with_speed)
            speed_.push_back(v[2]);
    }
    if (x_.size() < 3) {
        error = "fewer than 3 points";
        return false;
    }
    along_.push_back(0);
    const size_t n = x_.size();
    // The wrap to point 0 adds the closing segment. Points (0,0), (3,0), (3,4) give distances 0,
    // 3, 7 and 12, where 12 is the whole length.
    for (size_t i = 0; i < n; ++i) {
        const size_t j = (i + 1) % n;
        along_.push_back(along_.back() + std::hypot(x_[j] - x_[i], z_[j] - z_[i]));
    }
    if (!(length() > 1)) {
        error = "a line of no length";
        return false;
    }
    return true;
}

std::string Ccentre_line::text(const std::vector<double>& x, const std::vector<double>& z)
{
    std::string out = "# centre line: x z in mm, from the start in the direction of travel; the last point joins the first\n";
    char line[64];
    for (size_t i = 0; i < x.size() && i < z.size(); ++i) {
        std::snprintf(line, sizeof line, "%.3f %.3f\n", x[i], z[i]);
        out += line;
    }
    return out;
}

void Ccentre_line::point_at(double along, double& x, double& z, double& speed) const
{
    const size_t n = x_.size();
    x = z = speed = 0;
    if (n == 0)
        return;
    // The segment that holds `along`: the last point at or before it.
    const size_t i = static_cast<size_t>(std::upper_bound(along_.begin(), along_.end() - 1, along) - along_.begin()) - 1;
    const size_t k = i < n ? i : n - 1, j = (k + 1) % n;
    const double span = along_[k + 1] - along_[k];
    // With distances 0, 3, 7, 12, along = 5 gives k = 1 and f = 0.5, and along = 12 gives k = 2
    // and f = 1, the first point again. A repeated point makes a zero span, where f stays 0 rather
    // than dividing by it.
    const double f = span > 0 ? std::min(1.0, std::max(0.0, (along - along_[k]) / span)) : 0;
    x = x_[k] + f * (x_[j] - x_[k]);
    z = z_[k] + f * (z_[j] - z_[k]);
    speed = this->speed(k) + f * (this->speed(j) - this->speed(k));
}

double Ccentre_line::locate(double x, double z, int& hint, double* side) const
{
    const int n = static_cast<int>(x_.size());
    if (side)
        *side = 0;
    if (n == 0)
        return 0;
    double best = INFINITY, best_along = 0, best_side = 0;
    int best_segment = 0;
    auto look = [&](int i) {
        const int j = (i + 1) % n;
        const double dx = x_[j] - x_[i], dz = z_[j] - z_[i];
        const double span = dx * dx + dz * dz;
        // Projects the point onto the segment; the clamp below keeps the foot between the
        // segment's ends.
        double t = span > 0 ? ((x - x_[i]) * dx + (z - z_[i]) * dz) / span : 0;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        const double ex = x_[i] + t * dx - x, ez = z_[i] + t * dz - z;
        const double d = ex * ex + ez * ez;
        if (d < best) {
            best = d;
            best_segment = i;
            // The point's offset across the segment: to the left of travel is positive.
            best_side = span > 0 ? (ex * dz - ez * dx) / std::sqrt(span) : 0;
            best_along = along_[static_cast<size_t>(i)] + t * (along_[static_cast<size_t>(i) + 1] - along_[static_cast<size_t>(i)]);
        }
    };
    // Near the last place first; the whole line when that finds nothing close (a reset, a
    // first call, a line of few long segments).
    constexpr int window = 8;
    constexpr double near_enough = 1500.0 * 1500.0;
    // The double remainder wraps negative indices: hint 2 with k = -8 and 100 points looks at
    // segment 94.
    if (hint >= 0 && hint < n)
        for (int k = -window; k <= window; ++k)
            look(((hint + k) % n + n) % n);
    // Distances are compared squared. A window that comes within 1500 mm is accepted even if a
    // segment elsewhere is nearer, so where two stretches run close together the result stays on
    // the hinted one.
    if (!(best <= near_enough) || hint < 0 || hint >= n)
        for (int i = 0; i < n; ++i)
            look(i);
    hint = best_segment;
    if (side)
        *side = best_side;
    // The end of the closing segment is the first point, so it is reported as 0 and not as a full
    // lap.
    return best_along >= length() ? 0 : best_along;
}
