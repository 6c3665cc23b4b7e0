#include "sim/wall_contact.h"
#include "sim/simd.h"

#include "world/bvh_selector.h"

#include <algorithm>
#include <cfloat>
#include <limits>
#include <cmath>

using namespace irr;
using core::vector2df;

namespace {

f32 cross(const vector2df& o, const vector2df& a, const vector2df& b)
{
    return (a.X - o.X) * (b.Y - o.Y) - (a.Y - o.Y) * (b.X - o.X);
}

// A segment from `a`, along `ab`, with its squared length: worked out once for many points.
struct Segment {
    vector2df a, ab;
    f32 len;
    Segment(const vector2df& from, const vector2df& to) : a(from), ab(to - from), len(ab.X * ab.X + ab.Y * ab.Y) {}
};

f32 point_segment_sq(const vector2df& p, const Segment& s)
{
    const vector2df ap = p - s.a;
    const f32 along = ap.X * s.ab.X + ap.Y * s.ab.Y;
    // Beyond either end the quotient would only be clamped there: no need to divide.
    f32 t = 0;
    if (s.len > 0 && along > 0)
        t = along >= s.len ? 1.0f : std::min(1.0f, along / s.len);
    const vector2df d = ap - s.ab * t;
    return d.X * d.X + d.Y * d.Y;
}

f32 point_segment_sq(const vector2df& p, const vector2df& a, const vector2df& b) { return point_segment_sq(p, Segment(a, b)); }

bool segments_cross(const vector2df& a, const vector2df& b, const vector2df& c, const vector2df& d)
{
    const f32 d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Inside or on the boundary of a convex polygon with area (either orientation).
bool contains(const vector2df* poly, int n, f32 area, const vector2df& p)
{
    if (n < 3 || area == 0)
        return false;
    for (int i = 0; i < n; ++i) {
        const f32 c = cross(poly[i], poly[i + 1 == n ? 0 : i + 1], p);
        if (area > 0 ? c < 0 : c > 0)
            return false;
    }
    return true;
}

f32 signed_area(const vector2df* poly, int n)
{
    f32 a = 0;
    for (int i = 1; i + 1 < n; ++i)
        a += cross(poly[0], poly[i], poly[i + 1]);
    return a;
}

// Edges of a polygon of n points: a segment has one, a point one of length zero.
int edge_count(int n) { return n <= 2 ? 1 : n; }

// Convex hull of the points, counter-clockwise, in place; returns the count.
int hull(vector2df* p, int n)
{
    std::sort(p, p + n, [](const vector2df& a, const vector2df& b) { return a.X < b.X || (a.X == b.X && a.Y < b.Y); });
    vector2df h[16];
    int k = 0;
    for (int i = 0; i < n; ++i) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    for (int i = n - 2, lower = k + 1; i >= 0; --i) {
        while (k >= lower && cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    if (k > 1)
        --k; // the last point repeats the first
    std::copy(h, h + k, p);
    return k;
}

// The part of a triangle between two heights, seen from above: at most five points.
int clip_to_band(const core::triangle3df& t, f32 low, f32 high, vector2df* out)
{
    core::vector3df a[6] = {t.pointA, t.pointB, t.pointC}, b[6];
    int n = 3;
    auto clip = [](const core::vector3df* in, int count, core::vector3df* res, f32 level, bool keep_above) {
        int m = 0;
        for (int i = 0; i < count; ++i) {
            const core::vector3df& p = in[i];
            const core::vector3df& q = in[(i + 1) % count];
            const bool pin = keep_above ? p.Y >= level : p.Y <= level;
            const bool qin = keep_above ? q.Y >= level : q.Y <= level;
            if (pin)
                res[m++] = p;
            if (pin != qin) {
                const f32 s = (level - p.Y) / (q.Y - p.Y);
                res[m++] = core::vector3df(p.X + (q.X - p.X) * s, level, p.Z + (q.Z - p.Z) * s);
            }
        }
        return m;
    };
    n = clip(a, n, b, low, true);
    n = clip(b, n, a, high, false);
    // A vertical face seen from above is a segment: drop the points that repeat.
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const vector2df p(a[i].X, a[i].Z);
        bool seen = false;
        for (int j = 0; j < m && !seen; ++j)
            seen = std::fabs(out[j].X - p.X) < 1e-3f && std::fabs(out[j].Y - p.Y) < 1e-3f;
        if (!seen)
            out[m++] = p;
    }
    return m;
}

// The box's outline seen from above, counter-clockwise. A box standing on one of its faces
// (the usual case) shows that face; any other shows the hull of all eight corners.
int outline(const core::vector3df* corners, vector2df* out)
{
    // getEdges numbers the corners by bits: 1 = max Y, 2 = max Z, 4 = max X of the local box.
    const core::vector3df axes[3] = {corners[4] - corners[0], corners[2] - corners[0], corners[1] - corners[0]};
    for (int a = 0; a < 3; ++a) {
        const core::vector3df& u = axes[a];
        if (std::fabs(u.X) > 1e-4f * std::fabs(u.Y) || std::fabs(u.Z) > 1e-4f * std::fabs(u.Y))
            continue;
        const core::vector3df& p = axes[(a + 1) % 3];
        const core::vector3df& q = axes[(a + 2) % 3];
        const core::vector3df& o = corners[0];
        out[0].set(o.X, o.Z);
        out[1].set(o.X + p.X, o.Z + p.Z);
        out[2].set(o.X + p.X + q.X, o.Z + p.Z + q.Z);
        out[3].set(o.X + q.X, o.Z + q.Z);
        if ((p.X * q.Z - p.Z * q.X) < 0)
            std::swap(out[1], out[3]);
        return 4;
    }
    for (int c = 0; c < 8; ++c)
        out[c].set(corners[c].X, corners[c].Z);
    return hull(out, 8);
}

} // namespace

int box_outline(const core::vector3df* corners, vector2df* out) { return outline(corners, out); }

f32 convex_distance(const vector2df* a, int na, const vector2df* b, int nb)
{
    if (na <= 0 || nb <= 0)
        return Cwall_contact::beyond_range;
    const int ea = edge_count(na), eb = edge_count(nb);
    // Overlap is only possible where the bounds meet; elsewhere the vertex-to-edge distances
    // alone give the answer.
    vector2df alo = a[0], ahi = a[0], blo = b[0], bhi = b[0];
    for (int i = 1; i < na; ++i) {
        alo.set(std::min(alo.X, a[i].X), std::min(alo.Y, a[i].Y));
        ahi.set(std::max(ahi.X, a[i].X), std::max(ahi.Y, a[i].Y));
    }
    for (int i = 1; i < nb; ++i) {
        blo.set(std::min(blo.X, b[i].X), std::min(blo.Y, b[i].Y));
        bhi.set(std::max(bhi.X, b[i].X), std::max(bhi.Y, b[i].Y));
    }
    if (alo.X <= bhi.X && blo.X <= ahi.X && alo.Y <= bhi.Y && blo.Y <= ahi.Y) {
        if (contains(a, na, signed_area(a, na), b[0]) || contains(b, nb, signed_area(b, nb), a[0]))
            return 0;
        for (int i = 0; i < ea; ++i)
            for (int j = 0; j < eb; ++j)
                if (segments_cross(a[i], a[i + 1 == na ? 0 : i + 1], b[j], b[j + 1 == nb ? 0 : j + 1]))
                    return 0;
    }
    f32 best = Cwall_contact::beyond_range;
    best *= best;
    // Every point of each polygon against every edge of the other; each edge's terms once.
    auto against_edges = [&best](const vector2df* points, int np, const vector2df* poly, int n) {
        for (int j = 0; j < edge_count(n); ++j) {
            const Segment edge(poly[j], poly[j + 1 == n ? 0 : j + 1]);
            for (int i = 0; i < np; ++i)
                best = std::min(best, point_segment_sq(points[i], edge));
        }
    };
    against_edges(a, na, b, nb);
    against_edges(b, nb, a, na);
    return std::sqrt(best);
}

Cwall_contact::Cwall_contact(const CBVHTriangleSelector* border, f32 range)
    : Cwall_contact(std::vector<const CBVHTriangleSelector*>{border}, range)
{
}

Cwall_contact::Cwall_contact(const std::vector<const CBVHTriangleSelector*>& walls, f32 range)
    : range_(range), parts_(), outlines_(), part_count_(0), last_part_(-1)
{
    for (const CBVHTriangleSelector* w : walls)
        if (w)
            walls_.push_back(w);
}

bool Cwall_contact::add_part(const scene::ISceneNode* node)
{
    if (!node || part_count_ == max_parts)
        return false;
    parts_[part_count_++] = node;
    return true;
}

namespace {

/// The largest square whose rounded root is at most `r`.
f32 largest_square_within(f32 r)
{
    if (!(r < Cwall_contact::beyond_range))
        return Cwall_contact::beyond_range;
    f32 t = r * r;
    while (t > 0 && std::sqrt(t) > r)
        t = std::nextafter(t, 0.0f);
    while (std::sqrt(std::nextafter(t, Cwall_contact::beyond_range)) <= r)
        t = std::nextafter(t, Cwall_contact::beyond_range);
    return t;
}

// Four floats at a time, each lane computed as the scalar code would: `max` and `min` answer
// as std::max and std::min do, equal values and all.
#ifdef ZURIDO_SSE2
struct Lanes {
    __m128 v;
    explicit Lanes(__m128 x) : v(x) {}
    explicit Lanes(f32 x) : v(_mm_set1_ps(x)) {}
    explicit Lanes(const f32* aligned) : v(_mm_load_ps(aligned)) {}
    Lanes(f32 a, f32 b, f32 c, f32 d) : v(_mm_setr_ps(a, b, c, d)) {}
    void store(f32* aligned) const { _mm_store_ps(aligned, v); }
    Lanes operator+(Lanes o) const { return Lanes(_mm_add_ps(v, o.v)); }
    Lanes operator-(Lanes o) const { return Lanes(_mm_sub_ps(v, o.v)); }
    Lanes operator*(Lanes o) const { return Lanes(_mm_mul_ps(v, o.v)); }
    Lanes operator<(Lanes o) const { return Lanes(_mm_cmplt_ps(v, o.v)); }
    Lanes operator<=(Lanes o) const { return Lanes(_mm_cmple_ps(v, o.v)); }
    Lanes operator|(Lanes o) const { return Lanes(_mm_or_ps(v, o.v)); }
    Lanes operator&(Lanes o) const { return Lanes(_mm_and_ps(v, o.v)); }
    /// Set where `a` is and `b` is not.
    static Lanes but(Lanes a, Lanes b) { return Lanes(_mm_andnot_ps(b.v, a.v)); }
    static bool any(Lanes m) { return _mm_movemask_ps(m.v) != 0; }
    static Lanes max(Lanes a, Lanes b) { return Lanes(_mm_max_ps(b.v, a.v)); }
    static Lanes min(Lanes a, Lanes b) { return Lanes(_mm_min_ps(b.v, a.v)); }
    static Lanes abs(Lanes a) { return Lanes(_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)); }
    /// `yes` where the mask is set, `no` elsewhere.
    static Lanes pick(Lanes mask, Lanes yes, Lanes no)
    {
        return Lanes(_mm_or_ps(_mm_and_ps(mask.v, yes.v), _mm_andnot_ps(mask.v, no.v)));
    }
    f32 least() const
    {
        alignas(16) f32 x[4];
        _mm_store_ps(x, v);
        return std::min(std::min(x[0], x[1]), std::min(x[2], x[3]));
    }
};
#else
struct Lanes {
    f32 v[4];
    Lanes() = default;
    explicit Lanes(f32 x) : v{x, x, x, x} {}
    explicit Lanes(const f32* p) : v{p[0], p[1], p[2], p[3]} {}
    Lanes(f32 a, f32 b, f32 c, f32 d) : v{a, b, c, d} {}
    void store(f32* p) const { std::copy(v, v + 4, p); }
    template <class F>
    static Lanes each(F f)
    {
        Lanes r;
        for (int i = 0; i < 4; ++i)
            r.v[i] = f(i);
        return r;
    }
    static f32 mask(bool b) { return b ? 1.0f : 0.0f; }
    Lanes operator+(Lanes o) const { return each([&](int i) { return v[i] + o.v[i]; }); }
    Lanes operator-(Lanes o) const { return each([&](int i) { return v[i] - o.v[i]; }); }
    Lanes operator*(Lanes o) const { return each([&](int i) { return v[i] * o.v[i]; }); }
    Lanes operator<(Lanes o) const { return each([&](int i) { return mask(v[i] < o.v[i]); }); }
    Lanes operator<=(Lanes o) const { return each([&](int i) { return mask(v[i] <= o.v[i]); }); }
    Lanes operator|(Lanes o) const { return each([&](int i) { return mask(v[i] != 0 || o.v[i] != 0); }); }
    Lanes operator&(Lanes o) const { return each([&](int i) { return mask(v[i] != 0 && o.v[i] != 0); }); }
    static Lanes but(Lanes a, Lanes b) { return each([&](int i) { return mask(a.v[i] != 0 && b.v[i] == 0); }); }
    static bool any(Lanes m) { return m.v[0] != 0 || m.v[1] != 0 || m.v[2] != 0 || m.v[3] != 0; }
    static Lanes max(Lanes a, Lanes b) { return each([&](int i) { return std::max(a.v[i], b.v[i]); }); }
    static Lanes min(Lanes a, Lanes b) { return each([&](int i) { return std::min(a.v[i], b.v[i]); }); }
    static Lanes abs(Lanes a) { return each([&](int i) { return std::fabs(a.v[i]); }); }
    static Lanes pick(Lanes m, Lanes yes, Lanes no) { return each([&](int i) { return m.v[i] != 0 ? yes.v[i] : no.v[i]; }); }
    f32 least() const { return std::min(std::min(v[0], v[1]), std::min(v[2], v[3])); }
};
#endif

// A box's eight corners as getEdges numbers them, placed by `m`: the same sums, in the same
// order, as transforming each corner, four corners at a time. Corners 0 to 3 share their x,
// as do 4 to 7; y alternates, z goes in pairs.
void placed_corners(const core::aabbox3df& box, const core::matrix4& m, core::vector3df* out)
{
    const core::vector3df middle = box.getCenter();
    const core::vector3df diag = middle - box.MaxEdge;
    const f32 y_plus = middle.Y + diag.Y, y_minus = middle.Y - diag.Y;
    const f32 z_plus = middle.Z + diag.Z, z_minus = middle.Z - diag.Z;
    const Lanes cy(y_plus, y_minus, y_plus, y_minus), cz(z_plus, z_plus, z_minus, z_minus);
    alignas(16) f32 x[8], y[8], z[8];
    for (int half = 0; half < 8; half += 4) {
        const Lanes cx(half ? middle.X - diag.X : middle.X + diag.X);
        (((cx * Lanes(m[0]) + cy * Lanes(m[4])) + cz * Lanes(m[8])) + Lanes(m[12])).store(x + half);
        (((cx * Lanes(m[1]) + cy * Lanes(m[5])) + cz * Lanes(m[9])) + Lanes(m[13])).store(y + half);
        (((cx * Lanes(m[2]) + cy * Lanes(m[6])) + cz * Lanes(m[10])) + Lanes(m[14])).store(z + half);
    }
    for (int c = 0; c < 8; ++c)
        out[c].set(x[c], y[c], z[c]);
}

// Distance from p to a triangle seen from above (0 inside it); a vertical face is a segment.
f32 point_triangle_2d(const vector2df& p, const vector2df& a, const vector2df& b, const vector2df& c)
{
    const f32 area = cross(a, b, c);
    if (area != 0) {
        const f32 d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
        if (area > 0 ? (d1 >= 0 && d2 >= 0 && d3 >= 0) : (d1 <= 0 && d2 <= 0 && d3 <= 0))
            return 0;
    }
    return std::sqrt(std::min(point_segment_sq(p, a, b), std::min(point_segment_sq(p, b, c), point_segment_sq(p, c, a))));
}

// Exact squared Euclidean distance transform of one row or column (Felzenszwalb and
// Huttenlocher): f holds 0 or a large value, d gets the squared distance in cells.
void distance_1d(const f32* f, int n, f32* d, int* v, f32* z)
{
    int k = 0;
    v[0] = 0;
    z[0] = -std::numeric_limits<f32>::infinity();
    z[1] = std::numeric_limits<f32>::infinity();
    for (int q = 1; q < n; ++q) {
        // z[0] is minus infinity: the parabola of v[0] is never dropped past.
        f32 s = ((f[q] + static_cast<f32>(q) * q) - (f[v[k]] + static_cast<f32>(v[k]) * v[k])) / (2.0f * (q - v[k]));
        while (s <= z[k]) {
            --k;
            s = ((f[q] + static_cast<f32>(q) * q) - (f[v[k]] + static_cast<f32>(v[k]) * v[k])) / (2.0f * (q - v[k]));
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = std::numeric_limits<f32>::infinity();
    }
    k = 0;
    for (int q = 0; q < n; ++q) {
        while (z[k + 1] < q)
            ++k;
        const f32 dq = static_cast<f32>(q - v[k]);
        d[q] = dq * dq + f[v[k]];
    }
}

} // namespace

void Cwall_contact::share_field(Cwall_contact& other)
{
    if (&other == this || other.walls_ != walls_ || walls_.empty())
        return;
    if (!other.field_tried_ && other.part_count_ > 0) {
        const core::matrix4& chassis = other.parts_[0]->getAbsoluteTransformation();
        vector2df forward(chassis[0], chassis[2]);
        if (forward.getLengthSQ() == 0)
            forward.set(1, 0);
        forward.normalize();
        const Extent rough = other.rough_extent(forward, vector2df(-forward.Y, forward.X), vector2df(chassis[12], chassis[14]));
        other.build_field(rough.y_low, rough.y_high);
    }
    if (!other.field_tried_)
        return;
    field_ = other.field_;
    cells_ = other.cells_;
    blocks_ = other.blocks_;
    field_w_ = other.field_w_;
    field_h_ = other.field_h_;
    field_x0_ = other.field_x0_;
    field_z0_ = other.field_z0_;
    cell_ = other.cell_;
    field_y_low_ = other.field_y_low_;
    field_y_high_ = other.field_y_high_;
    field_tried_ = true;
}

void Cwall_contact::build_field(f32 y_low, f32 y_high)
{
    field_tried_ = true;
    // Walls a little above and below the robot count too: its heights may change a little.
    const f32 low = y_low - 50, high = y_high + 50;
    const core::aabbox3df everything(-1e9f, low, -1e9f, 1e9f, high, 1e9f);
    auto all = [](const core::aabbox3df&, const CBVHTriangleSelector::Flat_bounds&, f32) { return 0.0f; };
    auto in_band = [&](const core::triangle3df& t) {
        return std::max(t.pointA.Y, std::max(t.pointB.Y, t.pointC.Y)) >= low &&
               std::min(t.pointA.Y, std::min(t.pointB.Y, t.pointC.Y)) <= high;
    };
    vector2df lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
    for (const CBVHTriangleSelector* walls : walls_) {
        walls->visit_near(everything, 0, all, [&](const core::triangle3df& t) {
            if (in_band(t))
                for (const core::vector3df& p : {t.pointA, t.pointB, t.pointC}) {
                    lo.set(std::min(lo.X, p.X), std::min(lo.Y, p.Z));
                    hi.set(std::max(hi.X, p.X), std::max(hi.Y, p.Z));
                }
            return FLT_MAX;
        });
    }
    if (!(lo.X <= hi.X) || !std::isfinite(lo.X) || !std::isfinite(hi.X) || !std::isfinite(lo.Y) ||
        !std::isfinite(hi.Y))
        return;
    // Far enough around the walls that a robot beyond the grid's edge is also beyond the range.
    const f32 margin = 2 * (range_ + tolerance) + 200;
    lo -= vector2df(margin, margin);
    hi += vector2df(margin, margin);
    const double width = hi.X - lo.X, depth = hi.Y - lo.Y;
    // 12.5 mm cells (finer cells leave fewer robots near the range to search for nothing);
    // coarser for a large hall, never more than 1M cells (4 MB, whatever the circuit).
    const double cell = std::max(12.5, std::sqrt(width * depth / 1.0e6));
    if (width / cell > 20000 || depth / cell > 20000)
        return;
    cell_ = static_cast<f32>(cell);
    field_w_ = static_cast<int>(std::ceil(width / cell)) + 1;
    field_h_ = static_cast<int>(std::ceil(depth / cell)) + 1;
    field_x0_ = lo.X;
    field_z0_ = lo.Y;
    const f32 far = 1e20f;
    // The cells, then the blocks' least (below): made at their whole size at once, as growing
    // the vector later would hold the old and a doubled one at the same time.
    const int bw = (field_w_ + block - 1) / block, bh = (field_h_ + block - 1) / block;
    std::vector<f32> grid(static_cast<size_t>(field_w_) * field_h_ + static_cast<size_t>(bw) * bh, far);
    // A cell is taken when a wall passes within half its diagonal of its centre: every point of
    // a wall then lies in a taken cell.
    const f32 reach = cell_ * 0.70711f;
    for (const CBVHTriangleSelector* walls : walls_) {
        walls->visit_near(everything, 0, all, [&](const core::triangle3df& t) {
            if (!in_band(t))
                return FLT_MAX;
            const vector2df a(t.pointA.X, t.pointA.Z), b(t.pointB.X, t.pointB.Z), c(t.pointC.X, t.pointC.Z);
            const int x0 = std::max(0, static_cast<int>(std::floor((std::min(a.X, std::min(b.X, c.X)) - reach - field_x0_) / cell_)));
            const int x1 = std::min(field_w_ - 1, static_cast<int>(std::ceil((std::max(a.X, std::max(b.X, c.X)) + reach - field_x0_) / cell_)));
            const int z0 = std::max(0, static_cast<int>(std::floor((std::min(a.Y, std::min(b.Y, c.Y)) - reach - field_z0_) / cell_)));
            const int z1 = std::min(field_h_ - 1, static_cast<int>(std::ceil((std::max(a.Y, std::max(b.Y, c.Y)) + reach - field_z0_) / cell_)));
            for (int z = z0; z <= z1; ++z)
                for (int x = x0; x <= x1; ++x) {
                    f32& g = grid[static_cast<size_t>(z) * field_w_ + x];
                    if (g != 0 && point_triangle_2d(vector2df(field_x0_ + x * cell_, field_z0_ + z * cell_), a, b, c) <= reach)
                        g = 0;
                }
            return FLT_MAX;
        });
    }
    // Squared distances in cells: along the columns by a sweep down and one up, row by row
    // through memory (whole cells, so exact; `far` stays far), then along the rows.
    const size_t w = static_cast<size_t>(field_w_);
    for (size_t y = 1; y < static_cast<size_t>(field_h_); ++y)
        for (size_t x = 0; x < w; ++x)
            grid[y * w + x] = std::min(grid[y * w + x], grid[(y - 1) * w + x] + 1);
    for (size_t y = static_cast<size_t>(field_h_) - 1; y-- > 0;)
        for (size_t x = 0; x < w; ++x)
            grid[y * w + x] = std::min(grid[y * w + x], grid[(y + 1) * w + x] + 1);
    const size_t cells = w * static_cast<size_t>(field_h_);
    for (size_t i = 0; i < cells; ++i)
        if (grid[i] < far)
            grid[i] *= grid[i];
    std::vector<f32> f(w), z(w + 1);
    std::vector<int> v(w);
    for (int y = 0; y < field_h_; ++y) {
        f32* row = &grid[static_cast<size_t>(y) * field_w_];
        std::copy(row, row + field_w_, f.begin());
        distance_1d(f.data(), field_w_, row, v.data(), z.data());
    }
    for (size_t i = 0; i < cells; ++i)
        grid[i] = std::sqrt(grid[i]) * cell_;
    // After the cells, the least of each block of block x block cells: a robot over blocks that
    // are all far needs no look at their cells.
    f32* least = grid.data() + cells;
    for (int y = 0; y < field_h_; ++y)
        for (int x = 0; x < field_w_; ++x) {
            f32& m = least[static_cast<size_t>(y / block) * bw + x / block];
            m = std::min(m, grid[y * w + x]);
        }
    auto shared = std::make_shared<std::vector<f32>>();
    shared->swap(grid);
    cells_ = shared->data();
    blocks_ = cells_ + w * field_h_;
    field_ = std::move(shared);
    field_y_low_ = low;
    field_y_high_ = high;
}

Cwall_contact::Extent Cwall_contact::rough_extent(const vector2df& forward, const vector2df& side,
                                                 const vector2df& origin) const
{
    // Each part's box from its centre and its three half axes as placed: the reach of the box
    // along any direction is the sum of the axes' reaches. A hundredth of a millimetre more
    // covers the rounding of the corners themselves.
    const f32 spare = 0.01f;
    Extent e;
    e.lo.set(FLT_MAX, FLT_MAX);
    e.hi.set(-FLT_MAX, -FLT_MAX);
    e.wlo = e.lo;
    e.whi = e.hi;
    e.y_low = FLT_MAX;
    e.y_high = -FLT_MAX;
    for (int i = 0; i < part_count_; ++i) {
        const core::aabbox3df& box = parts_[i]->getBoundingBox();
        const core::matrix4& m = parts_[i]->getAbsoluteTransformation();
        core::vector3df c = box.getCenter();
        m.transformVect(c);
        const core::vector3df half = box.getExtent() * 0.5f;
        const core::vector3df a[3] = {core::vector3df(m[0], m[1], m[2]) * half.X, core::vector3df(m[4], m[5], m[6]) * half.Y,
                                      core::vector3df(m[8], m[9], m[10]) * half.Z};
        f32 hx = spare, hy = spare, hz = spare, hu = spare, hw = spare;
        for (const core::vector3df& v : a) {
            hx += std::fabs(v.X);
            hy += std::fabs(v.Y);
            hz += std::fabs(v.Z);
            hu += std::fabs(v.X * forward.X + v.Z * forward.Y);
            hw += std::fabs(v.X * side.X + v.Z * side.Y);
        }
        const vector2df d(c.X - origin.X, c.Z - origin.Y);
        const f32 u = d.X * forward.X + d.Y * forward.Y, w = d.X * side.X + d.Y * side.Y;
        e.lo.set(std::min(e.lo.X, u - hu), std::min(e.lo.Y, w - hw));
        e.hi.set(std::max(e.hi.X, u + hu), std::max(e.hi.Y, w + hw));
        e.wlo.set(std::min(e.wlo.X, c.X - hx), std::min(e.wlo.Y, c.Z - hz));
        e.whi.set(std::max(e.whi.X, c.X + hx), std::max(e.whi.Y, c.Z + hz));
        e.y_low = std::min(e.y_low, c.Y - hy);
        e.y_high = std::max(e.y_high, c.Y + hy);
    }
    return e;
}

bool Cwall_contact::field_says_far(const Extent& robot, const vector2df& forward, const vector2df& side,
                                   const vector2df& origin) const
{
    // The robot's rectangle in the chassis frame, grown by half a cell's diagonal: every cell
    // that holds a point of the robot has its centre in it.
    const f32 grow = cell_ * 0.70711f;
    vector2df lo = robot.lo, hi = robot.hi;
    const vector2df wlo = robot.wlo, whi = robot.whi;
    lo -= vector2df(grow, grow);
    hi += vector2df(grow, grow);
    // A wall point and a robot point each lie within half a diagonal of their cells' centres;
    // one millimetre spare keeps the answer exactly what the search would give.
    const f32 needed = range_ + tolerance + 1 + 2 * grow;
    // First the cell under the chassis' origin, itself one of the robot's: near a wall it
    // decides at once, and far from every wall its distance less the robot's reach does.
    const int ox = static_cast<int>(std::lround((origin.X - field_x0_) / cell_));
    const int oz = static_cast<int>(std::lround((origin.Y - field_z0_) / cell_));
    if (ox < 0 || oz < 0 || ox >= field_w_ || oz >= field_h_)
        return false;
    const f32 at_origin = cells_[static_cast<size_t>(oz) * field_w_ + ox];
    if (at_origin <= needed)
        return false;
    // The farthest the robot reaches from the origin, at most the rectangle's farthest corner.
    const f32 ru = std::max(-robot.lo.X, robot.hi.X), rw = std::max(-robot.lo.Y, robot.hi.Y);
    if (at_origin - std::sqrt(ru * ru + rw * rw) - 2 * grow > needed)
        return true;
    const int x0 = static_cast<int>(std::floor((wlo.X - grow - field_x0_) / cell_));
    const int x1 = static_cast<int>(std::ceil((whi.X + grow - field_x0_) / cell_));
    const int z0 = static_cast<int>(std::floor((wlo.Y - grow - field_z0_) / cell_));
    const int z1 = static_cast<int>(std::ceil((whi.Y + grow - field_z0_) / cell_));
    if (x0 < 0 || z0 < 0 || x1 >= field_w_ || z1 >= field_h_ || !(wlo.X <= whi.X))
        return false;
    const int bw = (field_w_ + block - 1) / block;
    for (int bz = z0 / block; bz <= z1 / block; ++bz)
        for (int bx = x0 / block; bx <= x1 / block; ++bx) {
            if (blocks_[static_cast<size_t>(bz) * bw + bx] > needed)
                continue;
            for (int z = std::max(z0, bz * block); z <= std::min(z1, bz * block + block - 1); ++z)
                for (int x = std::max(x0, bx * block); x <= std::min(x1, bx * block + block - 1); ++x) {
                    const vector2df d(field_x0_ + x * cell_ - origin.X, field_z0_ + z * cell_ - origin.Y);
                    const f32 u = d.X * forward.X + d.Y * forward.Y, w = d.X * side.X + d.Y * side.Y;
                    if (u < lo.X || u > hi.X || w < lo.Y || w > hi.Y)
                        continue;
                    if (cells_[static_cast<size_t>(z) * field_w_ + x] <= needed)
                        return false;
                }
        }
    return true;
}

Swall_reading Cwall_contact::measure()
{
    Swall_reading reading = {false, beyond_range};
    if (walls_.empty() || part_count_ == 0)
        return reading;

    // Bounds are compared in the chassis' own ground frame, where they fit the robot tightly
    // whatever its heading: any orthonormal frame gives a true lower bound of the distance.
    const core::matrix4& chassis = parts_[0]->getAbsoluteTransformation();
    vector2df forward(chassis[0], chassis[2]);
    if (forward.getLengthSQ() == 0)
        forward.set(1, 0);
    forward.normalize();
    const vector2df side(-forward.Y, forward.X), origin(chassis[12], chassis[14]);
    auto frame = [&](const vector2df& p) {
        const vector2df d = p - origin;
        return vector2df(d.X * forward.X + d.Y * forward.Y, d.X * side.X + d.Y * side.Y);
    };

    // Far from every wall the field says so from the parts' boxes alone, and that is most steps.
    if (use_field && !(last_best_ < range_)) {
        const Extent rough = rough_extent(forward, side, origin);
        if (!field_tried_)
            build_field(rough.y_low, rough.y_high);
        if (cells_ && rough.y_low >= field_y_low_ && rough.y_high <= field_y_high_ &&
            field_says_far(rough, forward, side, origin)) {
            last_best_ = beyond_range;
            return reading;
        }
    }

    core::aabbox3df all;
    vector2df robot_low, robot_high;
    f32 y_low = 0, y_high = 0;
    for (int i = 0; i < part_count_; ++i) {
        core::vector3df corners[8];
        placed_corners(parts_[i]->getBoundingBox(), parts_[i]->getAbsoluteTransformation(), corners);
        Outline& o = outlines_[i];
        if (i == 0)
            all.reset(corners[0]);
        o.y_low = o.y_high = corners[0].Y;
        for (const core::vector3df& c : corners) {
            o.y_low = std::min(o.y_low, c.Y);
            o.y_high = std::max(o.y_high, c.Y);
            all.addInternalPoint(c);
        }
        o.count = outline(corners, o.points);
        o.low = o.high = frame(o.points[0]);
        for (int c = 1; c < o.count; ++c) {
            const vector2df q = frame(o.points[c]);
            o.low.set(std::min(o.low.X, q.X), std::min(o.low.Y, q.Y));
            o.high.set(std::max(o.high.X, q.X), std::max(o.high.Y, q.Y));
        }
        if (i == 0) {
            y_low = o.y_low;
            y_high = o.y_high;
            robot_low = o.low;
            robot_high = o.high;
        }
        y_low = std::min(y_low, o.y_low);
        y_high = std::max(y_high, o.y_high);
        robot_low.set(std::min(robot_low.X, o.low.X), std::min(robot_low.Y, o.low.Y));
        robot_high.set(std::max(robot_high.X, o.high.X), std::max(robot_high.Y, o.high.Y));
    }

    auto gap_sq = [](const vector2df& lo, const vector2df& hi, const vector2df& olo, const vector2df& ohi) {
        const f32 gx = std::max(0.0f, std::max(lo.X - ohi.X, olo.X - hi.X));
        const f32 gz = std::max(0.0f, std::max(lo.Y - ohi.Y, olo.Y - hi.Y));
        return gx * gx + gz * gz;
    };

    f32 best = beyond_range;
    if (last_part_ >= 0 && last_part_ < part_count_) {
        const Outline& o = outlines_[last_part_];
        vector2df wall[6];
        const int n = clip_to_band(last_triangle_, o.y_low, o.y_high, wall);
        if (n)
            best = convex_distance(o.points, o.count, wall, n);
    }
    // Walls beyond the range are not looked for: near the robot there are few triangles,
    // within half a metre there are hundreds.
    best = std::min(best, range_ + tolerance);
    // Triangles that cannot beat the nearest so far by more than the tolerance are passed
    // over, so a finely meshed wall alongside the robot costs no more than a coarse one.
    // Anything that might touch is always looked at: contact is exact.
    auto cut = [&] { return std::max(0.0f, best - tolerance); };
    auto beyond = [&](f32 lower_sq) { return lower_sq > 0 && lower_sq >= cut() * cut(); };
    // The parts' bounds side by side, four at a time, for the bound of a stretch of the border.
    // Places past the last part stand at no height, so they never count.
    const int padded = (part_count_ + 3) / 4 * 4;
    alignas(16) f32 part_lo_x[max_parts], part_lo_z[max_parts], part_hi_x[max_parts], part_hi_z[max_parts];
    alignas(16) f32 part_y_low[max_parts], part_y_high[max_parts];
    alignas(16) f32 part_mid_x[max_parts], part_mid_z[max_parts], part_half_x[max_parts], part_half_z[max_parts];
    for (int i = 0; i < padded; ++i) {
        if (i < part_count_) {
            const Outline& o = outlines_[i];
            part_lo_x[i] = o.low.X;
            part_lo_z[i] = o.low.Y;
            part_hi_x[i] = o.high.X;
            part_hi_z[i] = o.high.Y;
            part_y_low[i] = o.y_low;
            part_y_high[i] = o.y_high;
            part_mid_x[i] = (o.low.X + o.high.X) / 2;
            part_mid_z[i] = (o.low.Y + o.high.Y) / 2;
            part_half_x[i] = (o.high.X - o.low.X) / 2;
            part_half_z[i] = (o.high.Y - o.low.Y) / 2;
        } else {
            part_lo_x[i] = part_lo_z[i] = part_hi_x[i] = part_hi_z[i] = 0;
            part_mid_x[i] = part_mid_z[i] = part_half_x[i] = part_half_z[i] = 0;
            part_y_low[i] = beyond_range;
            part_y_high[i] = -beyond_range;
        }
    }
    // The parts' bounds are kept squared and rooted once at the end: a rounded root keeps the
    // order of its arguments, so the least root is the root of the least. Whether a root is
    // within the reach is then whether the square is within the largest square whose root is.
    f32 root_reach = -1, square_reach = 0;
    auto bound = [&](const core::aabbox3df& box, const CBVHTriangleSelector::Flat_bounds& flat, f32 reach) {
        if (box.MaxEdge.Y < y_low || box.MinEdge.Y > y_high)
            return beyond_range;
        if (reach != root_reach) {
            root_reach = reach;
            square_reach = largest_square_within(reach);
        }
        // The bounds of the box's four corners in the chassis frame. A rounded sum grows with
        // either term, so the least of the four sums is the sum of the least terms: the same
        // numbers as framing each corner, from half the products.
        const f32 x0 = box.MinEdge.X - origin.X, x1 = box.MaxEdge.X - origin.X;
        const f32 z0 = box.MinEdge.Z - origin.Y, z1 = box.MaxEdge.Z - origin.Y;
        const f32 ux0 = x0 * forward.X, ux1 = x1 * forward.X, uz0 = z0 * forward.Y, uz1 = z1 * forward.Y;
        const f32 wx0 = x0 * side.X, wx1 = x1 * side.X, wz0 = z0 * side.Y, wz1 = z1 * side.Y;
        const vector2df lo(std::min(ux0, ux1) + std::min(uz0, uz1), std::min(wx0, wx1) + std::min(wz0, wz1));
        const vector2df hi(std::max(ux0, ux1) + std::max(uz0, uz1), std::max(wx0, wx1) + std::max(wz0, wz1));
        // The robot as a whole first: most of the hierarchy is ruled out here.
        const f32 whole = gap_sq(lo, hi, robot_low, robot_high);
        if (whole > reach * reach)
            return std::sqrt(whole);
        // Then the nearest part (the robot's overall bounds are loose beside its narrow middle),
        // each part's gap raised, while within reach, by the node's flat bounds in the chassis
        // frame: a thin rectangle along a wall. Its gaps to a part along its own two directions,
        // which are square to each other, bound the distance together, as the box's gaps do: a
        // stretch of wall a little ahead of a wheel is no nearer than its corner.
        vector2df fc(0, 0), fu(1, 0), fv(0, 1);
        if (flat.valid) {
            fc = frame(flat.centre);
            fu.set(flat.axis.X * forward.X + flat.axis.Y * forward.Y, flat.axis.X * side.X + flat.axis.Y * side.Y);
            fv.set(-fu.Y, fu.X);
        }
        // Near the top of the hierarchy a node overlaps the chassis, and no bound is below 0:
        // the chassis alone settles it, with the sums the loop below would make for it.
        if (!(box.MaxEdge.Y < part_y_low[0] || part_y_high[0] < box.MinEdge.Y) &&
            std::max(lo.X - part_hi_x[0], part_lo_x[0] - hi.X) <= 0 && std::max(lo.Y - part_hi_z[0], part_lo_z[0] - hi.Y) <= 0) {
            if (!flat.valid)
                return 0.0f;
            const f32 dx = part_mid_x[0] - fc.X, dz = part_mid_z[0] - fc.Y;
            const f32 along = std::fabs(dx * fu.X + dz * fu.Y) - part_half_x[0] * std::fabs(fu.X) -
                              part_half_z[0] * std::fabs(fu.Y) - flat.half_along;
            const f32 across = std::fabs(dx * fv.X + dz * fv.Y) - part_half_x[0] * std::fabs(fv.X) -
                               part_half_z[0] * std::fabs(fv.Y) - flat.half_across;
            if (along <= 0 && across <= 0)
                return 0.0f;
        }
        const Lanes box_y_low(box.MinEdge.Y), box_y_high(box.MaxEdge.Y), lo_x(lo.X), lo_z(lo.Y), hi_x(hi.X), hi_z(hi.Y);
        const Lanes within(square_reach), fc_x(fc.X), fc_z(fc.Y), fu_x(fu.X), fu_z(fu.Y), fv_x(fv.X), fv_z(fv.Y);
        const Lanes fu_ax(std::fabs(fu.X)), fu_az(std::fabs(fu.Y)), fv_ax(std::fabs(fv.X)), fv_az(std::fabs(fv.Y));
        const Lanes half_along(flat.half_along), half_across(flat.half_across), none(beyond_range);
        Lanes nearest = none;
        for (int i = 0; i < padded; i += 4) {
            const Lanes gx = Lanes::max(Lanes(0.0f), Lanes::max(lo_x - Lanes(part_hi_x + i), Lanes(part_lo_x + i) - hi_x));
            const Lanes gz = Lanes::max(Lanes(0.0f), Lanes::max(lo_z - Lanes(part_hi_z + i), Lanes(part_lo_z + i) - hi_z));
            Lanes b = gx * gx + gz * gz;
            const Lanes apart = (box_y_high < Lanes(part_y_low + i)) | (Lanes(part_y_high + i) < box_y_low);
            // The flat bounds only raise a part's gap, so they matter only for parts at the
            // node's heights, within reach and nearer than the least so far.
            if (flat.valid && Lanes::any(Lanes::but((b <= within) & (b < nearest), apart))) {
                const Lanes dx = Lanes(part_mid_x + i) - fc_x, dz = Lanes(part_mid_z + i) - fc_z;
                const Lanes hx(part_half_x + i), hz(part_half_z + i);
                const Lanes along = Lanes::abs(dx * fu_x + dz * fu_z) - hx * fu_ax - hz * fu_az - half_along;
                const Lanes across = Lanes::abs(dx * fv_x + dz * fv_z) - hx * fv_ax - hz * fv_az - half_across;
                const Lanes ga = Lanes::max(Lanes(0.0f), along), gc = Lanes::max(Lanes(0.0f), across);
                b = Lanes::pick(b <= within, Lanes::max(b, ga * ga + gc * gc), b);
            }
            nearest = Lanes::min(nearest, Lanes::pick(apart, none, b));
        }
        return std::sqrt(nearest.least());
    };
    // Every touched element's hierarchy in turn, the nearest so far carried from one to the next.
    for (const CBVHTriangleSelector* walls : walls_) {
        walls->visit_near(all, cut(), bound, [&](const core::triangle3df& t) {
            const f32 ty_low = std::min(t.pointA.Y, std::min(t.pointB.Y, t.pointC.Y));
            const f32 ty_high = std::max(t.pointA.Y, std::max(t.pointB.Y, t.pointC.Y));
            if (ty_high < y_low || ty_low > y_high)
                return cut();
            const vector2df a = frame(vector2df(t.pointA.X, t.pointA.Z)), b = frame(vector2df(t.pointB.X, t.pointB.Z)),
                            c = frame(vector2df(t.pointC.X, t.pointC.Z));
            const vector2df lo(std::min(a.X, std::min(b.X, c.X)), std::min(a.Y, std::min(b.Y, c.Y)));
            const vector2df hi(std::max(a.X, std::max(b.X, c.X)), std::max(a.Y, std::max(b.Y, c.Y)));
            if (beyond(gap_sq(lo, hi, robot_low, robot_high)))
                return cut();
            for (int i = 0; i < part_count_ && best > 0; ++i) {
                const Outline& o = outlines_[i];
                if (ty_high < o.y_low || ty_low > o.y_high || beyond(gap_sq(lo, hi, o.low, o.high)))
                    continue;
                vector2df wall[6];
                const int n = clip_to_band(t, o.y_low, o.y_high, wall);
                if (n == 0)
                    continue;
                const f32 d = convex_distance(o.points, o.count, wall, n);
                if (d < best) {
                    best = d;
                    last_triangle_ = t;
                    last_part_ = i;
                }
            }
            return cut();
        });
    }
    last_best_ = best;
    reading.contact = best <= 0;
    if (best < range_)
        reading.clearance = std::max(0.0f, best);
    return reading;
}
