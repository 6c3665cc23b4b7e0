// Geometry of the throttle bar, the steering bar and the acceleration diagram, as lists of
// 2D drawing operations in window pixels, so it can be checked without a window.
#pragma once

#include <irrlicht.h>

struct Sgauge_op {
    enum Kind { outline, line, filled, polygon };
    Kind kind;
    irr::video::SColor colour;
    irr::core::recti rect;           ///< outline, filled
    irr::core::position2di from, to; ///< line; `from` is a polygon's centre
    irr::f32 radius;                 ///< polygon
    irr::s32 vertices;               ///< polygon
};

/// The operations of one gauge, held in place: a frame draws them without touching the heap.
struct Sgauge_ops {
    static constexpr irr::u32 capacity = 8;
    Sgauge_op op[capacity];
    irr::u32 count = 0;

    void push_back(const Sgauge_op& o) { op[count++] = o; }
    irr::u32 size() const { return count; }
    const Sgauge_op* begin() const { return op; }
    const Sgauge_op* end() const { return op + count; }
};

Sgauge_op gauge_outline(irr::video::SColor c, irr::s32 x0, irr::s32 y0, irr::s32 x1, irr::s32 y1);
Sgauge_op gauge_fill(irr::video::SColor c, irr::s32 x0, irr::s32 y0, irr::s32 x1, irr::s32 y1);
Sgauge_op gauge_line(irr::video::SColor c, irr::s32 x0, irr::s32 y0, irr::s32 x1, irr::s32 y1);
Sgauge_op gauge_polygon(irr::video::SColor c, irr::s32 x, irr::s32 y, irr::f32 radius, irr::s32 vertices);

/// Throttle bar (t in -1..1) then steering bar (s in -1..1, positive right).
Sgauge_ops command_gauge_ops(irr::f32 steering, irr::f32 throttle);
/// Axes, three rings and the dot for longitudinal and lateral acceleration in mm/s^2.
Sgauge_ops acceleration_gauge_ops(irr::f32 longitudinal, irr::f32 lateral);
/// Draws the operations with the driver's 2D primitives.
void draw_gauge_ops(irr::video::IVideoDriver* driver, const Sgauge_ops& ops);
