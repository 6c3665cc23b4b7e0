#include "sim/plane_geometry.h"

#include "sim/simd.h"
#include "world/bvh_selector.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace irr;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr unsigned leaf_cuts = 32; ///< the most cuts a leaf of the walls' hierarchy holds

// Largest value over ranges of beams, kept as beams get nearer: a part of the walls whose
// beams all see something nearer than it need not be looked at.
class Max_tree {
public:
    void reset(int n, f32 value)
    {
        pending_lo_ = INT_MAX;
        pending_hi_ = -1;
        // Every scan starts alike: the first one's fresh tree is copied.
        if (n == fresh_n_ && value == fresh_value_) {
            nodes_ = fresh_;
            return;
        }
        size_ = 1;
        while (size_ < n)
            size_ *= 2;
        nodes_.assign(2 * static_cast<size_t>(size_), value);
        for (int i = n; i < size_; ++i)
            nodes_[static_cast<size_t>(size_ + i)] = -FLT_MAX;
        for (int i = size_ - 1; i >= 1; --i)
            nodes_[static_cast<size_t>(i)] = std::max(nodes_[2 * static_cast<size_t>(i)], nodes_[2 * static_cast<size_t>(i) + 1]);
        fresh_ = nodes_;
        fresh_n_ = n;
        fresh_value_ = value;
    }
    /// Beams lo..hi have read nearer: brought up to date by the next `refresh()`.
    void touch(int lo, int hi)
    {
        pending_lo_ = std::min(pending_lo_, lo);
        pending_hi_ = std::max(pending_hi_, hi);
    }
    /// Brings the maxima above the beams touched since the last time up to date.
    void refresh(const f32* values)
    {
        if (pending_lo_ <= pending_hi_)
            refresh(pending_lo_, pending_hi_, values);
        pending_lo_ = INT_MAX;
        pending_hi_ = -1;
    }
    /// Over beams lo..hi (inclusive, within range).
    f32 max(int lo, int hi) const
    {
        f32 m = -FLT_MAX;
        for (size_t l = static_cast<size_t>(lo + size_), r = static_cast<size_t>(hi + size_) + 1; l < r; l /= 2, r /= 2) {
            if (l & 1)
                m = std::max(m, nodes_[l++]);
            if (r & 1)
                m = std::max(m, nodes_[--r]);
        }
        return m;
    }
    f32 all() const { return nodes_[1]; }

private:
    /// Takes beams lo..hi from `values` and brings the maxima above them up to date.
    void refresh(int lo, int hi, const f32* values)
    {
        size_t l = static_cast<size_t>(lo + size_), r = static_cast<size_t>(hi + size_);
        for (size_t k = l; k <= r; ++k)
            nodes_[k] = values[k - static_cast<size_t>(size_)];
        // A level where no maximum changed leaves the levels above as they are.
        for (l /= 2, r /= 2; l >= 1; l /= 2, r /= 2) {
            bool changed = false;
            for (size_t k = l; k <= r; ++k) {
                const f32 m = std::max(nodes_[2 * k], nodes_[2 * k + 1]);
                changed = changed || m != nodes_[k];
                nodes_[k] = m;
            }
            if (!changed)
                break;
        }
    }
    int size_ = 1;
    std::vector<f32> nodes_, fresh_;
    int fresh_n_ = -1;
    f32 fresh_value_ = 0;
    int pending_lo_ = INT_MAX, pending_hi_ = -1;
};

// A direction's place on the turn without trigonometry: 0 to 4 counter-clockwise from +x as
// the angle goes, a quarter turn a unit (the "diamond angle"). Only its order matters here.
double diamond(double x, double y)
{
    if (y >= 0)
        return x >= 0 ? (x + y > 0 ? y / (x + y) : 0) : 1 - x / (-x + y);
    return x < 0 ? 2 - y / (-x - y) : 3 + x / (x - y);
}

// Which beams point into an arc of directions: a table over the diamond angle, from beam 0 on.
class Cscan_beam_index {
public:
    static constexpr int bins = 8192;
    static constexpr double width = 4.0 / bins;

    explicit Cscan_beam_index(const std::vector<core::vector2df>& directions)
    {
        q0_ = directions.empty() ? 0 : diamond(directions[0].X, directions[0].Y);
        std::vector<double> q;
        for (const core::vector2df& d : directions)
            q.push_back(shifted(diamond(d.X, d.Y)));
        q[0] = 0;
        first_.resize(bins + 2);
        size_t i = 0;
        for (int b = 0; b <= bins + 1; ++b) {
            while (i < q.size() && q[i] < b * width)
                ++i;
            first_[static_cast<size_t>(b)] = static_cast<int>(i);
        }
    }

    // The beams whose diamond angle lies in [lo, lo + len] (len below 2), and maybe a few
    // neighbours: the exact tests decide. At most two ranges; returns their count.
    int ranges(double lo, double len, int (&k)[3][2]) const
    {
        const double a = shifted(lo), b = a + len;
        int n = 0;
        if (b < 4) {
            n += range(a, b, k[n]);
        } else {
            n += range(a, 4, k[n]);
            n += range(0, b - 4, k[n]);
        }
        return n;
    }

private:
    double shifted(double q) const
    {
        double s = q - q0_;
        if (s < 0)
            s += 4;
        return s >= 4 ? s - 4 : s;
    }
    int range(double a, double b, int (&k)[2]) const
    {
        // A millionth of a unit each way: the directions' own rounding, far below a bin.
        const int ba = std::max(0, std::min(bins, static_cast<int>((a - 1e-6) / width)));
        const int bb = std::max(0, std::min(bins, static_cast<int>((b + 1e-6) / width) + 1));
        k[0] = first_[static_cast<size_t>(ba)];
        k[1] = first_[static_cast<size_t>(bb)] - 1;
        return k[0] <= k[1] ? 1 : 0;
    }

    double q0_;
    std::vector<int> first_; ///< per bin: the first beam at or past the bin's start
};

// Where the level plane at height `y` cuts a triangle: two points (x, z), false when it does
// not (a triangle lying in the plane is not cut: beams run along it, as the engine's test says).
bool plane_cut(const core::triangle3df& t, f32 y, double* px, double* pz)
{
    const core::vector3df* v[3] = {&t.pointA, &t.pointB, &t.pointC};
    const double d[3] = {static_cast<double>(t.pointA.Y) - y, static_cast<double>(t.pointB.Y) - y,
                         static_cast<double>(t.pointC.Y) - y};
    if ((d[0] > 0 && d[1] > 0 && d[2] > 0) || (d[0] < 0 && d[1] < 0 && d[2] < 0))
        return false;
    if (d[0] == 0 && d[1] == 0 && d[2] == 0)
        return false;
    int n = 0;
    for (int i = 0; i < 3 && n < 3; ++i) {
        const int j = (i + 1) % 3;
        if (d[i] == 0) {
            px[n] = v[i]->X;
            pz[n++] = v[i]->Z;
        }
        if ((d[i] < 0 && d[j] > 0) || (d[i] > 0 && d[j] < 0)) {
            const double s = d[i] / (d[i] - d[j]);
            px[n] = v[i]->X + (static_cast<double>(v[j]->X) - v[i]->X) * s;
            pz[n++] = v[i]->Z + (static_cast<double>(v[j]->Z) - v[i]->Z) * s;
        }
    }
    return n >= 2; // a single point: it only touches the plane
}

struct Plane_scan {
    Max_tree* tree; // the maxima over the beams' readings, kept as they get nearer
    const std::vector<core::vector2df>* directions;
    std::vector<f32>* nearest; // per beam, geometric
    core::vector2df origin, ax, az; // the scanner on the ground and its level axes in the world
    f32 y;
    f32 range;
    const Cscan_beam_index* index;
    int beams;

    core::vector2df local(f32 x, f32 z) const
    {
        const core::vector2df d(x - origin.X, z - origin.Y);
        return core::vector2df(d.X * ax.X + d.Y * ax.Y, d.X * az.X + d.Y * az.Y);
    }

    int ranges_between(double lo, double len, int (&k)[3][2]) const { return index->ranges(lo, len, k); }

    // The smallest arc holding the directions of the points (local, none at the origin).
    static void arc(const core::vector2df* p, int n, double& lo, double& len)
    {
        const double a0 = diamond(p[0].X, p[0].Y);
        double mn = 0, mx = 0;
        for (int i = 1; i < n; ++i) {
            double d = diamond(p[i].X, p[i].Y) - a0;
            if (d > 2)
                d -= 4;
            else if (d <= -2)
                d += 4;
            mn = std::min(mn, d);
            mx = std::max(mx, d);
        }
        lo = a0 + mn;
        len = mx - mn;
    }

    // The beams toward a box, as beams_toward() gives them, and the box's gap; n is -1 when not
    // worked out (the scanner then may stand in the box).
    struct Toward {
        int n = -1;
        f32 gap = 0;
        int k[3][2] = {};
    };

    // A cut of the walls in the scanner's frame, ready to be met by beams.
    struct Cut {
        double ux0, uz0, ex, ez;
        double closest; ///< no beam meets it nearer
        double lo, len;  ///< the arc of directions toward it
    };

    // A cut of the walls: points (c[0], c[1]) and (c[2], c[3]). False when no beam can meet it
    // nearer than `limit` or than the range, or the scanner stands on its line.
    bool prepare(const double* c, f32 limit, Cut& cut) const
    {
        const double px[2] = {c[0], c[2]}, pz[2] = {c[1], c[3]};
        // In the scanner's frame, in double: beams meet the cut where the engine's ray meets the
        // triangle.
        double ux[2], uz[2];
        for (int i = 0; i < 2; ++i) {
            const double x = px[i] - origin.X, z = pz[i] - origin.Y;
            ux[i] = x * ax.X + z * ax.Y;
            uz[i] = x * az.X + z * az.Y;
        }
        const double ex = ux[1] - ux[0], ez = uz[1] - uz[0];
        // The cut's nearest point to the scanner: no beam meets it nearer. A beam that already
        // reads less is not met again. A millionth less covers rounding and the directions'
        // lengths, which float leaves a few ten-millionths off one.
        const double len2 = ex * ex + ez * ez;
        const double along = len2 > 0 ? std::min(1.0, std::max(0.0, -(ux[0] * ex + uz[0] * ez) / len2)) : 0.0;
        const double cx = ux[0] + along * ex, cz = uz[0] + along * ez;
        const double closest = std::sqrt(cx * cx + cz * cz) * (1 - 1e-6);
        if (closest >= range || closest >= limit)
            return false;
        const core::vector2df ends[2] = {core::vector2df(static_cast<f32>(ux[0]), static_cast<f32>(uz[0])),
                                         core::vector2df(static_cast<f32>(ux[1]), static_cast<f32>(uz[1]))};
        if ((ends[0].X == 0 && ends[0].Y == 0) || (ends[1].X == 0 && ends[1].Y == 0))
            return false;
        arc(ends, 2, cut.lo, cut.len);
        if (cut.len >= 2)
            return false; // the scanner stands on the cut's line
        cut.ux0 = ux[0];
        cut.uz0 = uz[0];
        cut.ex = ex;
        cut.ez = ez;
        cut.closest = closest;
        return true;
    }

    // Beam i against a prepared cut; true when it now reads nearer.
    bool meet(const Cut& cut, int i)
    {
        if ((*nearest)[static_cast<size_t>(i)] <= cut.closest)
            return false;
        const core::vector2df& dir = (*directions)[static_cast<size_t>(i)];
        const double dx = dir.X, dz = dir.Y;
        const double den = dx * cut.ez - dz * cut.ex;
        if (den == 0)
            return false;
        const double t_hit = (cut.ux0 * cut.ez - cut.uz0 * cut.ex) / den;
        if (t_hit <= 0 || t_hit >= range)
            return false;
        // Where along the cut, 0 to 1. A quotient between 0 and 1 rounds to one: comparing
        // its terms tells without dividing; only outside may the rounding still bring it in.
        const double along = cut.ux0 * dz - cut.uz0 * dx;
        if (den > 0 ? !(along >= 0 && along <= den) : !(along <= 0 && along >= den)) {
            const double s = along / den;
            if (s < 0 || s > 1)
                return false;
        }
        const f32 g = static_cast<f32>(t_hit);
        f32& best = (*nearest)[static_cast<size_t>(i)];
        if (!(g < best))
            return false;
        best = g;
        return true;
    }

    // A prepared cut met with each beam toward it.
    void meet_all(const Cut& cut)
    {
        int k[3][2];
        const int ranges = ranges_between(cut.lo, cut.len, k);
        for (int r = 0; r < ranges; ++r) {
            bool nearer = false;
            for (int i = k[r][0]; i <= k[r][1]; ++i)
                nearer = meet(cut, i) || nearer;
            if (nearer)
                tree->touch(k[r][0], k[r][1]);
        }
    }

    // The cuts of a leaf, nearest first: a beam's first reading is then mostly its last. (A
    // reading is the least of what every cut gives it, in any order.)
    void leaf(const double* c, u32 count, f32 limit)
    {
        Cut cut[leaf_cuts];
        u64 order[leaf_cuts]; ///< the distance's bits (a float's order for positive ones), then the cut
        u32 n = 0;
        for (u32 j = 0; j < count && j < leaf_cuts; ++j)
            if (prepare(&c[4 * j], limit, cut[n])) {
                const f32 closest = static_cast<f32>(cut[n].closest);
                u32 bits;
                std::memcpy(&bits, &closest, sizeof bits);
                order[n] = static_cast<u64>(bits) << 32 | n;
                ++n;
            }
        std::sort(order, order + n);
        for (u32 o = 0; o < n; ++o)
            meet_all(cut[order[o] & 0xffffffffu]);
    }

    // How far the box x0, z0, x1, z1 is from the scanner on the ground (0 when it stands in it).
    f32 gap_to(f32 x0, f32 z0, f32 x1, f32 z1) const
    {
        const f32 gx = std::max(0.0f, std::max(x0 - origin.X, origin.X - x1));
        const f32 gz = std::max(0.0f, std::max(z0 - origin.Y, origin.Y - z1));
        return std::sqrt(gx * gx + gz * gz);
    }

    // The beams that may point into the box (the scanner outside it): at most two ranges.
    int beams_toward(f32 x0, f32 z0, f32 x1, f32 z1, int (&k)[3][2]) const
    {
        // The two corners the box's outline turns at, as seen from the scanner: the other two
        // lie between them.
        const f32 ox = origin.X, oz = origin.Y;
        core::vector2df corners[2];
        if (ox < x0) {
            corners[0] = local(x0, oz > z1 ? z0 : z1);
            corners[1] = oz < z0 ? local(x1, z0) : oz > z1 ? local(x1, z1) : local(x0, z0);
        } else if (ox > x1) {
            corners[0] = local(x1, oz > z1 ? z0 : z1);
            corners[1] = oz < z0 ? local(x0, z0) : oz > z1 ? local(x0, z1) : local(x1, z0);
        } else {
            const f32 z = oz < z0 ? z0 : z1;
            corners[0] = local(x0, z);
            corners[1] = local(x1, z);
        }
        double lo, len;
        arc(corners, 2, lo, len);
        return ranges_between(lo, len, k);
    }

    // The cuts of a part of the walls (its box x0, z0, x1, z1) that only a few beams point at,
    // as finely split walls far off are: each such beam against each cut. Most cuts have both
    // ends on one side of a beam, which two products tell; a cut a beam crosses is met as
    // meet_all() meets it. False (nothing done) when more beams point at the part.
    bool few_beams(f32 x0, f32 z0, f32 x1, f32 z1, const double* c, u32 count, f32 limit, const Toward& toward)
    {
        constexpr int few = 16;
        constexpr u32 most = leaf_cuts;
        if (toward.n < 0 || count > most)
            return false;
        const f32 gap = toward.gap;
        const auto& k = toward.k;
        const int n = toward.n;
        int beams = 0;
        for (int r = 0; r < n; ++r)
            beams += k[r][1] - k[r][0] + 1;
        if (beams > few)
            return false;
        // The ends from the scanner, on the ground's axes, side by side, and the rounding slack
        // of a side: a billionth of the ends' coordinates, at most the box's far corner's
        // (a larger slack only leaves more cuts to the exact test).
        // The same sides are first told in floats, four cuts at a time, with a slack that covers
        // the floats' rounding many times over: a cut they put clearly on one side is so in
        // doubles too, and any other goes on to the test in doubles. Places past the last cut
        // read 0 and are masked off.
        double px0[most], pz0[most], px1[most], pz1[most];
#ifdef ZURIDO_SSE2
        alignas(16) float fx0[most], fz0[most], fx1[most], fz1[most];
#endif
        const u32 padded = (count + 3) & ~3u;
        for (u32 j = 0; j < padded; ++j) {
            const bool in = j < count;
            px0[j] = in ? c[4 * j] - origin.X : 0;
            pz0[j] = in ? c[4 * j + 1] - origin.Y : 0;
            px1[j] = in ? c[4 * j + 2] - origin.X : 0;
            pz1[j] = in ? c[4 * j + 3] - origin.Y : 0;
#ifdef ZURIDO_SSE2
            fx0[j] = static_cast<float>(px0[j]);
            fz0[j] = static_cast<float>(pz0[j]);
            fx1[j] = static_cast<float>(px1[j]);
            fz1[j] = static_cast<float>(pz1[j]);
#endif
        }
        const u32 present = count >= 32 ? ~0u : (1u << count) - 1;
        const double far_x = std::max(std::fabs(static_cast<double>(x0) - origin.X), std::fabs(static_cast<double>(x1) - origin.X));
        const double far_z = std::max(std::fabs(static_cast<double>(z0) - origin.Y), std::fabs(static_cast<double>(z1) - origin.Y));
        const double slack = 2e-9 * (far_x + far_z);
#ifdef ZURIDO_SSE2
        const __m128 above = _mm_set1_ps(static_cast<float>(4e-6 * (far_x + far_z)));
        const __m128 below = _mm_sub_ps(_mm_setzero_ps(), above);
#endif
        Cut cut[most];
        signed char state[most] = {}; // 0 not prepared, 1 prepared, -1 no beam can meet it
        for (int r = 0; r < n; ++r) {
            bool nearer = false;
            for (int i = k[r][0]; i <= k[r][1]; ++i) {
                // Nothing in the box is nearer than its gap.
                if ((*nearest)[static_cast<size_t>(i)] <= gap)
                    continue;
                const double dx = (*directions)[static_cast<size_t>(i)].X, dz = (*directions)[static_cast<size_t>(i)].Y;
                // Which side of the beam's line a point lies: the cross product of the beam and
                // the point in the scanner's frame, taken on the ground's axes.
                const double wx = dx * az.X - dz * ax.X, wz = dx * az.Y - dz * ax.Y;
                // The cuts whose ends are not both clearly on one side of the beam's line (where
                // they are, the beam's s is outside 0..1).
                u32 crossed = 0;
#ifdef ZURIDO_SSE2
                const __m128 fwx = _mm_set1_ps(static_cast<float>(wx)), fwz = _mm_set1_ps(static_cast<float>(wz));
                u32 unsure = 0;
                for (u32 j = 0; j < padded; j += 4) {
                    const __m128 s0 = _mm_add_ps(_mm_mul_ps(fwx, _mm_load_ps(fx0 + j)), _mm_mul_ps(fwz, _mm_load_ps(fz0 + j)));
                    const __m128 s1 = _mm_add_ps(_mm_mul_ps(fwx, _mm_load_ps(fx1 + j)), _mm_mul_ps(fwz, _mm_load_ps(fz1 + j)));
                    const __m128 apart = _mm_or_ps(_mm_and_ps(_mm_cmpgt_ps(s0, above), _mm_cmpgt_ps(s1, above)),
                                                   _mm_and_ps(_mm_cmplt_ps(s0, below), _mm_cmplt_ps(s1, below)));
                    unsure |= static_cast<u32>(~_mm_movemask_ps(apart) & 0xF) << j;
                }
                unsure &= present;
#else
                u32 unsure = present;
#endif
                for (; unsure; unsure &= unsure - 1) {
                    const u32 j = static_cast<u32>(__builtin_ctz(unsure));
                    const double s0 = wx * px0[j] + wz * pz0[j], s1 = wx * px1[j] + wz * pz1[j];
                    const bool apart = ((s0 > slack) & (s1 > slack)) | ((s0 < -slack) & (s1 < -slack));
                    crossed |= static_cast<u32>(!apart) << j;
                }
                for (; crossed; crossed &= crossed - 1) {
                    const u32 j = static_cast<u32>(__builtin_ctz(crossed));
                    // Most beams cross cuts behind what they already see: meet()'s own numbers
                    // tell, and only a cut that would give a nearer reading is prepared.
                    const double ux0 = px0[j] * ax.X + pz0[j] * ax.Y, uz0 = px0[j] * az.X + pz0[j] * az.Y;
                    const double ex = (px1[j] * ax.X + pz1[j] * ax.Y) - ux0, ez = (px1[j] * az.X + pz1[j] * az.Y) - uz0;
                    const double den = dx * ez - dz * ex;
                    if (den == 0)
                        continue;
                    // The hit's distance times |den|, without dividing: behind the scanner, or a
                    // millionth or more beyond the reading (far more than the division's and the
                    // reading's rounding), the beam cannot read nearer here.
                    const double reach_t = (ux0 * ez - uz0 * ex) * (den > 0 ? 1 : -1);
                    if (reach_t <= 0 || reach_t >= (*nearest)[static_cast<size_t>(i)] * (1 + 1e-6) * std::fabs(den))
                        continue;
                    if (state[j] == 0)
                        state[j] = prepare(&c[4 * j], limit, cut[j]) ? 1 : -1;
                    if (state[j] > 0)
                        nearer = meet(cut[j], i) || nearer;
                }
            }
            if (nearer)
                tree->touch(k[r][0], k[r][1]);
        }
        return true;
    }

    // A lower bound of what a part of the walls can give the beams toward it, or infinity when
    // every beam toward it already sees something nearer.
    // `far` is set to the farthest reading among those beams (an upper bound of what a cut
    // there must beat).
    f32 bound(f32 x0, f32 z0, f32 x1, f32 z1, f32& far, Toward& toward) const
    {
        far = FLT_MAX;
        toward.n = -1;
        const f32 gap = gap_to(x0, z0, x1, z1);
        if (gap >= range)
            return FLT_MAX;
        if (gap <= 0)
            return 0;
        // Every beam already sees something nearer: no need to know which point at it.
        if (tree->all() <= gap)
            return FLT_MAX;
        auto& k = toward.k;
        toward.gap = gap;
        const int n = toward.n = beams_toward(x0, z0, x1, z1, k);
        far = -FLT_MAX;
        for (int r = 0; r < n; ++r)
            far = std::max(far, tree->max(k[r][0], k[r][1]));
        return far <= gap ? FLT_MAX : gap;
    }
};

// The cuts of the walls by one level plane, with what is known of each.
struct Cut_list {
    std::vector<double> at;          ///< x0, z0, x1, z1 per cut, as the plane cuts the world triangles
    std::vector<double> slack;       ///< how far a joined cut's points may stray from its line
    std::vector<signed char> facing; ///< 1: its triangle faces right of (x0, z0) to (x1, z1); -1 left; 0 unknown

    u32 size() const { return static_cast<u32>(slack.size()); }
    void add(const double* c, signed char f)
    {
        at.insert(at.end(), c, c + 4);
        slack.push_back(0);
        facing.push_back(f);
    }
    const double* point(u32 id) const { return &at[4 * static_cast<size_t>(id / 2) + 2 * (id % 2)]; }
    // Only the cuts marked alive, in their order.
    void keep(const std::vector<char>& alive)
    {
        u32 kept = 0;
        for (u32 c = 0; c < size(); ++c)
            if (alive[c]) {
                std::copy(&at[4 * static_cast<size_t>(c)], &at[4 * static_cast<size_t>(c)] + 4, &at[4 * static_cast<size_t>(kept)]);
                slack[kept] = slack[c];
                facing[kept] = facing[c];
                ++kept;
            }
        at.resize(4 * static_cast<size_t>(kept));
        slack.resize(kept);
        facing.resize(kept);
    }
};

constexpr double grid = 1e4;      // ends are matched on a ten-thousandth of a millimetre
constexpr double straight = 1e-7; // and joined when that straight

long long grid_key(double v) { return static_cast<long long>(std::llround(v * grid)); }

// Fewer cuts, the same readings: the cuts of one flat face (its triangles') are joined into one
// where they meet on a line. Joined points stray from the line by no more than a ten-millionth
// of a millimetre, so a beam meets the joined cut where it met the parts.
void join_faces(Cut_list& list)
{
    const u32 n = list.size();
    struct End {
        long long x, z;
        u32 id; ///< 2 × cut + which end
    };
    std::vector<End> ends;
    ends.reserve(2 * static_cast<size_t>(n));
    for (u32 c = 0; c < n; ++c)
        for (u32 e = 0; e < 2; ++e) {
            const double* q = list.point(2 * c + e);
            if (std::fabs(q[0]) < 1e12 && std::fabs(q[1]) < 1e12)
                ends.push_back({grid_key(q[0]), grid_key(q[1]), 2 * c + e});
        }
    auto before = [](const End& a, const End& b) { return a.x != b.x ? a.x < b.x : a.z != b.z ? a.z < b.z : a.id < b.id; };
    std::sort(ends.begin(), ends.end(), before);
    const u32 none = ~0u;
    std::vector<u32> partner(2 * static_cast<size_t>(n), none);
    for (size_t i = 0; i < ends.size();) {
        size_t j = i + 1;
        while (j < ends.size() && ends[j].x == ends[i].x && ends[j].z == ends[i].z)
            ++j;
        // Two ends alone at a point, of two cuts: maybe one face's.
        if (j - i == 2 && ends[i].id / 2 != ends[i + 1].id / 2) {
            partner[ends[i].id] = ends[i + 1].id;
            partner[ends[i + 1].id] = ends[i].id;
        }
        i = j;
    }
    std::vector<char> alive(n, 1);
    for (u32 c = 0; c < n; ++c) {
        if (!alive[c])
            continue;
        for (u32 e = 0; e < 2; ++e) {
            for (u32 p = partner[2 * c + e]; p != none; p = partner[2 * c + e]) {
                const u32 d = p / 2;
                const double* s0 = list.point(2 * c + e);
                const double* s1 = list.point(p);
                const double* a = list.point(2 * c + 1 - e);
                const double* b = list.point(p ^ 1u);
                const double abx = b[0] - a[0], abz = b[1] - a[1];
                const double ab = std::sqrt(abx * abx + abz * abz);
                const double along = (s0[0] - a[0]) * abx + (s0[1] - a[1]) * abz;
                const double off = ab > 0 ? std::fabs((s0[0] - a[0]) * abz - (s0[1] - a[1]) * abx) / ab : HUGE_VAL;
                const double apart = std::hypot(s1[0] - s0[0], s1[1] - s0[1]);
                const double strays = std::max(list.slack[c], list.slack[d]) + off + apart;
                if (!(along > 0 && along < ab * ab && strays <= straight))
                    break;
                // Which way the walls face the joined cut: both parts' way, unknown when they differ.
                const double* d0 = list.point(2 * d);
                const double* d1 = list.point(2 * d + 1);
                const double* c0 = list.point(2 * c);
                const double* c1 = list.point(2 * c + 1);
                const double same = ((c1[0] - c0[0]) * (d1[0] - d0[0]) + (c1[1] - c0[1]) * (d1[1] - d0[1])) *
                                    list.facing[c] * list.facing[d];
                if (!(same > 0))
                    list.facing[c] = 0;
                // c now runs on over d to d's far end.
                double* end = &list.at[4 * static_cast<size_t>(c) + 2 * e];
                end[0] = b[0];
                end[1] = b[1];
                list.slack[c] = strays;
                alive[d] = 0;
                const u32 next = partner[p ^ 1u];
                partner[2 * c + e] = next;
                if (next != none)
                    partner[next] = 2 * c + e;
            }
        }
    }
    list.keep(alive);
}

// A cut that repeats another (where two blocks of wall touch, each has its face) is kept once:
// the same two ends, either way round.
void drop_repeats(Cut_list& list)
{
    const u32 n = list.size();
    struct Twin {
        long long k[4];
        u32 cut;
    };
    std::vector<Twin> twins;
    for (u32 c = 0; c < n; ++c) {
        const double* q = &list.at[4 * static_cast<size_t>(c)];
        if (!(std::fabs(q[0]) < 1e12 && std::fabs(q[1]) < 1e12 && std::fabs(q[2]) < 1e12 && std::fabs(q[3]) < 1e12))
            continue;
        long long k[4] = {grid_key(q[0]), grid_key(q[1]), grid_key(q[2]), grid_key(q[3])};
        if (std::make_pair(k[2], k[3]) < std::make_pair(k[0], k[1])) {
            std::swap(k[0], k[2]);
            std::swap(k[1], k[3]);
        }
        twins.push_back({{k[0], k[1], k[2], k[3]}, c});
    }
    std::sort(twins.begin(), twins.end(), [](const Twin& a, const Twin& b) {
        return std::lexicographical_compare(a.k, a.k + 4, b.k, b.k + 4) || (std::equal(a.k, a.k + 4, b.k) && a.cut < b.cut);
    });
    std::vector<char> alive(n, 1);
    for (size_t i = 1; i < twins.size(); ++i) {
        if (!std::equal(twins[i].k, twins[i].k + 4, twins[i - 1].k))
            continue;
        // The same to rounding, not just to the grid: then it adds nothing.
        const double* q = &list.at[4 * static_cast<size_t>(twins[i].cut)];
        for (size_t j = i; j-- > 0 && std::equal(twins[j].k, twins[j].k + 4, twins[i].k);) {
            if (!alive[twins[j].cut])
                continue;
            const double* r = &list.at[4 * static_cast<size_t>(twins[j].cut)];
            const double same = std::max(std::hypot(q[0] - r[0], q[1] - r[1]), std::hypot(q[2] - r[2], q[3] - r[3]));
            const double crossed = std::max(std::hypot(q[0] - r[2], q[1] - r[3]), std::hypot(q[2] - r[0], q[3] - r[1]));
            if (std::min(same, crossed) + list.slack[twins[i].cut] + list.slack[twins[j].cut] <= straight) {
                alive[twins[i].cut] = 0;
                break;
            }
        }
    }
    list.keep(alive);
}

// The faces between two blocks of wall that touch: no beam from outside the blocks reaches
// them before it meets the blocks' outer faces. Each cut is turned so that its walls lie on its
// left (by its triangle's facing, times `turn`); following each cut's end the cut that turns
// most to the left traces a block's outline. A face is hidden when it and its twin (the same
// two ends the other way round, nothing else there) each lie on such an outline, closed, simple
// and counter-clockwise, and the two outlines differ: then both sides of it are inside a block,
// and a beam from outside every such block crosses an outline, at a face that is not hidden,
// before it gets there. Returns the hidden cuts and the outlines that hold them.
struct Hidden_faces {
    std::vector<char> hidden;
    std::vector<std::vector<double>> outlines; ///< x, z of each corner
};

Hidden_faces hidden_faces(const Cut_list& list, int turn)
{
    const u32 n = list.size();
    const u32 none = ~0u;
    Hidden_faces out;
    out.hidden.assign(n, 0);
    // Tail and head of each cut as turned.
    auto tail = [&](u32 c) { return list.point(2 * c + (list.facing[c] * turn > 0 ? 0 : 1)); };
    auto head = [&](u32 c) { return list.point(2 * c + (list.facing[c] * turn > 0 ? 1 : 0)); };
    struct Tail {
        long long x, z;
        u32 cut;
    };
    std::vector<Tail> tails;
    for (u32 c = 0; c < n; ++c) {
        const double* t = tail(c);
        const double* h = head(c);
        if (list.facing[c] != 0 && std::fabs(t[0]) < 1e12 && std::fabs(t[1]) < 1e12 && std::fabs(h[0]) < 1e12 &&
            std::fabs(h[1]) < 1e12)
            tails.push_back({grid_key(t[0]), grid_key(t[1]), c});
    }
    std::sort(tails.begin(), tails.end(), [](const Tail& a, const Tail& b) {
        return a.x != b.x ? a.x < b.x : a.z != b.z ? a.z < b.z : a.cut < b.cut;
    });
    // Per cut: its head's key, and the run of `tails` leaving its head and its tail.
    struct Runs {
        long long hx, hz;
        u32 out_first, out_end, own_first, own_end;
    };
    std::vector<Runs> runs(n);
    for (size_t i = 0; i < tails.size();) {
        size_t j = i + 1;
        while (j < tails.size() && tails[j].x == tails[i].x && tails[j].z == tails[i].z)
            ++j;
        for (size_t k = i; k < j; ++k) {
            runs[tails[k].cut].own_first = static_cast<u32>(i);
            runs[tails[k].cut].own_end = static_cast<u32>(j);
        }
        i = j;
    }
    for (const Tail& t : tails) {
        Runs& r = runs[t.cut];
        r.hx = grid_key(head(t.cut)[0]);
        r.hz = grid_key(head(t.cut)[1]);
        const Tail key = {r.hx, r.hz, 0};
        auto less = [](const Tail& a, const Tail& b) { return a.x != b.x ? a.x < b.x : a.z < b.z; };
        const auto leave = std::equal_range(tails.begin(), tails.end(), key, less);
        r.out_first = static_cast<u32>(leave.first - tails.begin());
        r.out_end = static_cast<u32>(leave.second - tails.begin());
    }
    auto near = [](const double* a, const double* b) { return std::hypot(a[0] - b[0], a[1] - b[1]) <= straight; };
    std::vector<u32> twin(n, none);
    for (const Tail& t : tails) {
        const u32 c = t.cut;
        const Runs& r = runs[c];
        u32 found = none;
        int count = 0;
        for (u32 o = r.out_first; o < r.out_end; ++o) {
            const u32 d = tails[o].cut;
            if (d != c && runs[d].hx == t.x && runs[d].hz == t.z) {
                found = d;
                ++count;
            }
        }
        // Another cut the same way round: not a plain pair.
        for (u32 o = r.own_first; o < r.own_end; ++o) {
            const u32 d = tails[o].cut;
            if (d != c && runs[d].hx == r.hx && runs[d].hz == r.hz)
                count += 2;
        }
        if (count == 1 && near(tail(found), head(c)) && near(head(found), tail(c)))
            twin[c] = found;
    }
    // The next cut of an outline: leaving the head, the one that turns most to the left, short
    // of turning back; none when that is not one clear cut.
    auto next = [&](u32 c) {
        const double* t = tail(c);
        const double* h = head(c);
        const double ix = h[0] - t[0], iz = h[1] - t[1];
        u32 best = none;
        double best_turn = -HUGE_VAL, second = -HUGE_VAL;
        for (u32 o = runs[c].out_first; o < runs[c].out_end; ++o) {
            const u32 d = tails[o].cut;
            if (d == twin[c])
                continue;
            const double* a = tail(d);
            const double* b = head(d);
            const double ox = b[0] - a[0], oz = b[1] - a[1];
            const double turn_by = std::atan2(ix * oz - iz * ox, ix * ox + iz * oz);
            if (turn_by > pi - 1e-9)
                continue;
            if (turn_by > best_turn) {
                second = best_turn;
                best_turn = turn_by;
                best = d;
            } else {
                second = std::max(second, turn_by);
            }
        }
        const bool clear = best_turn - second >= 1e-9;
        if (best == none || !clear || !near(h, tail(best)))
            return none;
        return best;
    };
    // Outlines of up to 64 cuts; -1 not looked at, -2 on none (or not known to be on one: that
    // only hides less).
    constexpr size_t longest = 64;
    std::vector<int> outline(n, -1);
    std::vector<u32> walked(n, none); ///< the start of the walk that last passed a cut
    std::vector<u32> path;
    for (const Tail& t : tails) {
        const u32 start = t.cut;
        if (outline[start] != -1 || twin[start] == none)
            continue;
        path.assign(1, start);
        walked[start] = start;
        bool closed = false;
        for (u32 c = next(start);; c = next(c)) {
            if (c == start) {
                closed = true;
                break;
            }
            if (c == none || path.size() >= longest || outline[c] != -1)
                break;
            if (walked[c] == start) {
                // Into a loop without the start: the cuts before it lead there, on none.
                path.resize(static_cast<size_t>(std::find(path.begin(), path.end(), c) - path.begin()));
                break;
            }
            walked[c] = start;
            path.push_back(c);
        }
        if (!closed) {
            for (const u32 c : path)
                outline[c] = -2;
            continue;
        }
        // Closed; now counter-clockwise and simple: no two sides meet but neighbours at their corner.
        const size_t k = path.size();
        double area = 0;
        for (size_t i = 0; i < k; ++i) {
            const double* a = tail(path[i]);
            const double* b = tail(path[(i + 1) % k]);
            area += a[0] * b[1] - b[0] * a[1];
        }
        bool simple = k >= 3 && area > 0;
        for (size_t i = 0; i < k && simple; ++i)
            for (size_t j = i + 1; j < k && simple; ++j) {
                if (j == i + 1 || (i == 0 && j == k - 1))
                    continue;
                const double* p = tail(path[i]);
                const double* q = head(path[i]);
                const double* r = tail(path[j]);
                const double* u = head(path[j]);
                // Apart when the ends of one lie clearly on one side of the other's line, or
                // their boxes are clearly apart.
                auto side = [](const double* a, const double* b, const double* c) {
                    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
                };
                const double lpq = std::hypot(q[0] - p[0], q[1] - p[1]), lru = std::hypot(u[0] - r[0], u[1] - r[1]);
                const double e1 = 1e-6 * lpq, e2 = 1e-6 * lru;
                const double s1 = side(p, q, r), s2 = side(p, q, u), s3 = side(r, u, p), s4 = side(r, u, q);
                const bool apart = (s1 > e1 && s2 > e1) || (s1 < -e1 && s2 < -e1) || (s3 > e2 && s4 > e2) ||
                                   (s3 < -e2 && s4 < -e2) ||
                                   std::max(p[0], q[0]) + 1e-6 < std::min(r[0], u[0]) ||
                                   std::max(r[0], u[0]) + 1e-6 < std::min(p[0], q[0]) ||
                                   std::max(p[1], q[1]) + 1e-6 < std::min(r[1], u[1]) ||
                                   std::max(r[1], u[1]) + 1e-6 < std::min(p[1], q[1]);
                simple = apart;
            }
        const int id = simple ? static_cast<int>(out.outlines.size()) : -2;
        for (const u32 c : path)
            outline[c] = id;
        if (simple) {
            std::vector<double> corners;
            for (const u32 c : path)
                corners.insert(corners.end(), {tail(c)[0], tail(c)[1]});
            out.outlines.push_back(std::move(corners));
        }
    }
    std::vector<char> used(out.outlines.size(), 0);
    for (u32 c = 0; c < n; ++c) {
        const u32 d = twin[c];
        if (d == none || twin[d] != c || outline[c] < 0 || outline[d] < 0 || outline[c] == outline[d])
            continue;
        out.hidden[c] = 1;
        used[static_cast<size_t>(outline[c])] = 1;
    }
    // Only the outlines that hide something matter to the scanner.
    std::vector<std::vector<double>> kept;
    for (size_t i = 0; i < used.size(); ++i)
        if (used[i])
            kept.push_back(std::move(out.outlines[i]));
    out.outlines.swap(kept);
    return out;
}

// The walls' cut by one level plane, laid once: the cuts on the ground and a hierarchy of
// their boxes. A scanner stays at its height, so every scan of a run meets the same cuts.
struct Plane_walls {
    struct Node {
        f32 x0, z0, x1, z1;
        u32 first; ///< first cut (leaf) or the right child (inner; the left one follows)
        u32 count; ///< 0 for an inner node
    };
    std::vector<double> cuts; ///< x0, z0, x1, z1 per cut
    std::vector<Node> nodes;

    explicit Plane_walls(std::vector<double> thinned) : cuts(std::move(thinned))
    {
        std::vector<u32> order(cuts.size() / 4);
        for (u32 i = 0; i < order.size(); ++i)
            order[i] = i;
        if (!order.empty())
            build(order, 0, static_cast<u32>(order.size()));
        // Leaves list their cuts in order: put the cuts in that order.
        std::vector<double> sorted(cuts.size());
        for (size_t i = 0; i < order.size(); ++i)
            std::copy(&cuts[4 * order[i]], &cuts[4 * order[i]] + 4, &sorted[4 * i]);
        cuts.swap(sorted);
    }

    u32 build(std::vector<u32>& order, u32 begin, u32 end)
    {
        const u32 index = static_cast<u32>(nodes.size());
        nodes.push_back({});
        double x0 = 1e300, z0 = 1e300, x1 = -1e300, z1 = -1e300;
        for (u32 i = begin; i < end; ++i) {
            const double* c = &cuts[4 * order[i]];
            x0 = std::min(x0, std::min(c[0], c[2]));
            x1 = std::max(x1, std::max(c[0], c[2]));
            z0 = std::min(z0, std::min(c[1], c[3]));
            z1 = std::max(z1, std::max(c[1], c[3]));
        }
        // A hundredth of a millimetre more: the box holds its cuts however they round.
        Node node = {static_cast<f32>(x0 - 0.01), static_cast<f32>(z0 - 0.01), static_cast<f32>(x1 + 0.01),
                     static_cast<f32>(z1 + 0.01), begin, end - begin};
        // Small leaves: a cut is met faster than a box is bounded.
        if (end - begin > leaf_cuts) {
            const bool along_x = x1 - x0 >= z1 - z0;
            const u32 middle = begin + (end - begin) / 2;
            std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end, [&](u32 a, u32 b) {
                const double* p = &cuts[4 * a];
                const double* q = &cuts[4 * b];
                return along_x ? p[0] + p[2] < q[0] + q[2] : p[1] + p[3] < q[1] + q[3];
            });
            build(order, begin, middle);
            node.first = build(order, middle, end);
            node.count = 0;
        }
        nodes[index] = node;
        return index;
    }

    // Nearest parts first; parts no beam still wanting points at are passed over.
    void search(Plane_scan& scan) const
    {
        if (nodes.empty())
            return;
        struct Item {
            u32 node;
            f32 bound;
            f32 far; ///< the farthest reading of the beams toward the node when it was bounded
            Plane_scan::Toward toward;
        };
        Item stack[128];
        int top = 0;
        auto bound = [&](u32 i, f32& far, Plane_scan::Toward& toward) {
            return scan.bound(nodes[i].x0, nodes[i].z0, nodes[i].x1, nodes[i].z1, far, toward);
        };
        f32 reach = std::min(scan.range, scan.tree->all());
        f32 far = FLT_MAX;
        Plane_scan::Toward toward;
        const f32 b0 = bound(0, far, toward);
        stack[top++] = {0, b0, far, toward};
        while (top) {
            // Read in place, field by field: a copy of the whole item, just pushed, would wait
            // for its stores to land.
            const Item& item = stack[--top];
            if (item.bound >= reach)
                continue;
            const Node& node = nodes[item.node];
            if (node.count) {
                // Readings only shrink: a cut no nearer than the farthest of them then is passed over.
                if (!scan.few_beams(node.x0, node.z0, node.x1, node.z1, &cuts[4 * node.first], node.count, item.far,
                                    item.toward))
                    scan.leaf(&cuts[4 * node.first], node.count, item.far);
                // The maxima once a leaf, before any part is bounded again.
                scan.tree->refresh(scan.nearest->data());
                reach = std::min(scan.range, scan.tree->all());
                continue;
            }
            // Pushing below overwrites the item: nothing of it is read after this.
            const u32 left = item.node + 1, right = node.first;
            f32 lf = FLT_MAX, rf = FLT_MAX;
            Plane_scan::Toward lt, rt;
            const f32 lb = bound(left, lf, lt), rb = bound(right, rf, rt);
            if (top + 2 > 128)
                continue; // deeper than any tree of 2^64 cuts
            if (lb <= rb) {
                stack[top++] = {right, rb, rf, rt};
                stack[top++] = {left, lb, lf, lt};
            } else {
                stack[top++] = {left, lb, lf, lt};
                stack[top++] = {right, rb, rf, rt};
            }
        }
    }
};

// The walls at one height, for a scanner there: every cut, and where blocks of wall touch, the
// cuts without the faces between them (see hidden_faces), for a scanner outside every block
// that hides one.
struct Level_walls_impl {
    std::unique_ptr<Plane_walls> all, seen;
    std::vector<std::vector<double>> outlines; ///< of the blocks that hide faces
    struct Box {
        double x0, z0, x1, z1;
        u32 first, count; ///< outlines (leaf) or the right child, 0 (inner; the left one follows)
    };
    std::vector<Box> boxes;
    std::vector<u32> order; ///< outlines in the leaves' order

    Level_walls_impl(const CBVHTriangleSelector& selector, f32 y)
    {
        Cut_list cuts;
        const core::aabbox3df plane(-1e9f, y, -1e9f, 1e9f, y, 1e9f);
        selector.visit_near(
            plane, 0, [](const core::aabbox3df&, const CBVHTriangleSelector::Flat_bounds&, f32) { return 0.0f; },
            [&](const core::triangle3df& t) {
                double px[3], pz[3];
                if (!plane_cut(t, y, px, pz))
                    return FLT_MAX;
                // Which side of the cut the triangle faces, by its normal on the ground.
                const core::vector3d<double> a(t.pointA.X, t.pointA.Y, t.pointA.Z), b(t.pointB.X, t.pointB.Y, t.pointB.Z),
                    c(t.pointC.X, t.pointC.Y, t.pointC.Z);
                const core::vector3d<double> normal = (b - a).crossProduct(c - a);
                const double nx = normal.X, nz = normal.Z, dx = px[1] - px[0], dz = pz[1] - pz[0];
                const double side = dx * nz - dz * nx;
                const double scale = std::hypot(dx, dz) * std::hypot(nx, nz);
                const signed char facing = std::hypot(nx, nz) > 1e-6 * normal.getLength() && std::fabs(side) > 1e-6 * scale
                                               ? (side < 0 ? 1 : -1)
                                               : 0;
                const double cut[4] = {px[0], pz[0], px[1], pz[1]};
                cuts.add(cut, facing);
                return FLT_MAX;
            });
        join_faces(cuts);
        Cut_list every = cuts;
        drop_repeats(every);
        all.reset(new Plane_walls(std::move(every.at)));
        // The triangles' normals say outward as the loader keeps them; blocks made the other
        // way round show as blocks when the cuts are turned the other way. Each way's hidden
        // faces lie inside its blocks, so both ways' together do.
        std::vector<char> alive(cuts.size(), 1);
        for (const int turn : {1, -1}) {
            Hidden_faces h = hidden_faces(cuts, turn);
            for (size_t i = 0; i < alive.size(); ++i)
                alive[i] = alive[i] && !h.hidden[i];
            for (std::vector<double>& o : h.outlines)
                outlines.push_back(std::move(o));
        }
        if (outlines.empty())
            return;
        cuts.keep(alive);
        // Where hidden faces met the outer ones, these now join.
        join_faces(cuts);
        drop_repeats(cuts);
        seen.reset(new Plane_walls(std::move(cuts.at)));
        order.resize(outlines.size());
        for (u32 i = 0; i < order.size(); ++i)
            order[i] = i;
        build(0, static_cast<u32>(order.size()));
    }

    u32 build(u32 begin, u32 end)
    {
        const u32 index = static_cast<u32>(boxes.size());
        boxes.push_back({1e300, 1e300, -1e300, -1e300, begin, end - begin});
        Box box = boxes.back();
        for (u32 i = begin; i < end; ++i) {
            const std::vector<double>& o = outlines[order[i]];
            for (size_t k = 0; k < o.size(); k += 2) {
                box.x0 = std::min(box.x0, o[k]);
                box.x1 = std::max(box.x1, o[k]);
                box.z0 = std::min(box.z0, o[k + 1]);
                box.z1 = std::max(box.z1, o[k + 1]);
            }
        }
        if (end - begin > 4) {
            const bool along_x = box.x1 - box.x0 >= box.z1 - box.z0;
            const u32 middle = begin + (end - begin) / 2;
            std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end, [&](u32 a, u32 b) {
                return along_x ? outlines[a][0] < outlines[b][0] : outlines[a][1] < outlines[b][1];
            });
            build(begin, middle);
            box.first = build(middle, end);
            box.count = 0;
        }
        boxes[index] = box;
        return index;
    }

    // Whether (x, z) lies in a block that hides faces, or within a hundredth of a millimetre
    // of one: from there a beam may see them.
    bool inside_a_block(double x, double z) const
    {
        constexpr double margin = 0.01;
        u32 stack[128];
        int top = 0;
        if (!boxes.empty())
            stack[top++] = 0;
        while (top) {
            const u32 at = stack[--top];
            const Box& box = boxes[at];
            if (x < box.x0 - margin || x > box.x1 + margin || z < box.z0 - margin || z > box.z1 + margin)
                continue;
            if (box.count == 0) {
                if (top + 2 > 128)
                    return true; // deeper than any tree of 2^64 blocks
                stack[top++] = at + 1;
                stack[top++] = box.first;
                continue;
            }
            for (u32 i = box.first; i < box.first + box.count; ++i)
                if (in_outline(outlines[order[i]], x, z, margin))
                    return true;
        }
        return false;
    }

    static bool in_outline(const std::vector<double>& o, double x, double z, double margin)
    {
        const size_t n = o.size() / 2;
        bool in = false;
        for (size_t i = 0; i < n; ++i) {
            const double ax = o[2 * i], az = o[2 * i + 1], bx = o[2 * ((i + 1) % n)], bz = o[2 * ((i + 1) % n) + 1];
            // Near a side: counted as in.
            const double ex = bx - ax, ez = bz - az, len2 = ex * ex + ez * ez;
            const double t = len2 > 0 ? std::min(1.0, std::max(0.0, ((x - ax) * ex + (z - az) * ez) / len2)) : 0.0;
            if (std::hypot(x - ax - t * ex, z - az - t * ez) <= margin)
                return true;
            if ((az > z) != (bz > z) && x < ax + (z - az) * ex / ez)
                in = !in;
        }
        return in;
    }

    void search(Plane_scan& scan) const
    {
        if (seen && !inside_a_block(scan.origin.X, scan.origin.Y))
            seen->search(scan);
        else
            all->search(scan);
    }
};

} // namespace

struct Clevel_walls::Simpl {
    Level_walls_impl walls;
    Simpl(const CBVHTriangleSelector& selector, f32 y) : walls(selector, y) {}
};

Clevel_walls::Clevel_walls(const CBVHTriangleSelector& selector, f32 y) : impl_(new Simpl(selector, y)) {}

Clevel_walls::~Clevel_walls() = default;

struct Cplane_scanner::Simpl {
    std::vector<core::vector2df> directions;
    Cscan_beam_index index;
    Max_tree tree;
    Plane_scan scan;
    explicit Simpl(const std::vector<core::vector2df>& d) : directions(d), index(directions) {}
};

Cplane_scanner::Cplane_scanner(const std::vector<core::vector2df>& directions) : impl_(new Simpl(directions)) {}

Cplane_scanner::~Cplane_scanner() = default;

void Cplane_scanner::begin(std::vector<f32>& nearest, core::vector2df origin, f32 y, core::vector2df ax,
                           core::vector2df az, f32 range)
{
    Simpl& p = *impl_;
    const int n = static_cast<int>(p.directions.size());
    nearest.assign(static_cast<size_t>(n), FLT_MAX);
    Plane_scan& scan = p.scan;
    scan = Plane_scan();
    scan.tree = &p.tree;
    scan.directions = &p.directions;
    scan.nearest = &nearest;
    scan.origin = origin;
    scan.y = y;
    scan.ax = ax;
    scan.az = az;
    scan.range = range;
    scan.beams = n;
    scan.index = &p.index;
    p.tree.reset(n, FLT_MAX);
}

void Cplane_scanner::search(const Clevel_walls& walls) { walls.impl_->walls.search(impl_->scan); }
