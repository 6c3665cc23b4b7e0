/*
 * Turns steering, throttle and acceleration values into lists of 2D drawing operations at fixed
 * window pixels, and plays such a list to the Irrlicht driver. Building a list only computes and
 * needs no driver; drawing is a separate pass, which the Capp methods run right after building.
 * List order is drawing order, so a marker line added after its fill stays visible on top of it.
 */
#include "hud/gauges.h"

#include "app/app.h"
#include "sim/robot_animator.h"

#include <cmath>

using namespace irr;

namespace {

const video::SColor white(255, 255, 255, 255);
const video::SColor red(255, 255, 0, 0);
const video::SColor green(255, 0, 255, 0);
const video::SColor grey(255, 100, 100, 100);

Sgauge_op rectangle(Sgauge_op::Kind kind, video::SColor c, s32 x0, s32 y0, s32 x1, s32 y1)
{
    // The braces zero the fields this kind does not use, such as the radius.
    Sgauge_op op = {};
    op.kind = kind;
    op.colour = c;
    op.rect = core::recti(x0, y0, x1, y1);
    return op;
}

} // namespace

Sgauge_op gauge_outline(video::SColor c, s32 x0, s32 y0, s32 x1, s32 y1)
{
    return rectangle(Sgauge_op::outline, c, x0, y0, x1, y1);
}

Sgauge_op gauge_fill(video::SColor c, s32 x0, s32 y0, s32 x1, s32 y1)
{
    return rectangle(Sgauge_op::filled, c, x0, y0, x1, y1);
}

Sgauge_op gauge_line(video::SColor c, s32 x0, s32 y0, s32 x1, s32 y1)
{
    Sgauge_op op = {};
    op.kind = Sgauge_op::line;
    op.colour = c;
    op.from = core::position2di(x0, y0);
    op.to = core::position2di(x1, y1);
    return op;
}

Sgauge_op gauge_polygon(video::SColor c, s32 x, s32 y, f32 radius, s32 vertices)
{
    Sgauge_op op = {};
    op.kind = Sgauge_op::polygon;
    op.colour = c;
    op.from = core::position2di(x, y);
    op.radius = radius;
    op.vertices = vertices;
    return op;
}

// Each bar adds its outline and centre line, then two operations from at most one of its branches,
// so the list holds up to 8. That is the full capacity of Sgauge_ops, whose push_back does no
// bounds check: another operation here needs a larger capacity.
Sgauge_ops command_gauge_ops(f32 steering, f32 throttle)
{
    Sgauge_ops ops;
    const f32 t = throttle;
    ops.push_back(gauge_outline(white, 1520, 10, 1570, 110));
    ops.push_back(gauge_line(white, 1520, 60, 1570, 60));
    // Full scale stays one pixel inside the frame: throttle 1 gives 11, -1 gives 109, and 0.5
    // gives 35.
    const s32 y = static_cast<s32>(60.0 - static_cast<double>(t) * 49.0);
    // Fades the fill from light grey to full colour: 200 at zero, 100 at half throttle, 0 at
    // either end. Beyond -1..1 it would turn negative.
    const s32 h = static_cast<s32>((1.0 - std::fabs(static_cast<double>(t))) * 200.0);
    if (t > 0.01f) {
        ops.push_back(gauge_fill(video::SColor(255, h, 200, h), 1521, y, 1569, 60));
        ops.push_back(gauge_line(green, 1521, y, 1569, y));
    }
    if (t < 0.01f) {
        ops.push_back(gauge_fill(video::SColor(255, 200, h, h), 1521, 60, 1569, y));
        ops.push_back(gauge_line(red, 1521, y, 1569, y));
    }

    const f32 s = steering;
    ops.push_back(gauge_outline(white, 1600, 130, 1780, 150));
    ops.push_back(gauge_line(white, 1690, 130, 1690, 150));
    // Also one pixel inside the frame: steering 1 gives 1779, -1 gives 1601.
    const s32 x = static_cast<s32>(s * 89.0f + 1690.0f);
    if (s > 0.01f) {
        ops.push_back(gauge_fill(grey, 1690, 131, x, 149));
        ops.push_back(gauge_line(red, x, 130, x, 150));
    }
    if (s < 0.01f) {
        ops.push_back(gauge_fill(grey, x, 131, 1690, 149));
        ops.push_back(gauge_line(red, x, 130, x, 150));
    }
    return ops;
}

Sgauge_ops acceleration_gauge_ops(f32 longitudinal, f32 lateral)
{
    Sgauge_ops ops;
    ops.push_back(gauge_line(white, 1320, 100, 1480, 100));
    ops.push_back(gauge_line(white, 1400, 20, 1400, 180));
    for (f32 r : {75.0f, 50.0f, 25.0f})
        ops.push_back(gauge_polygon(white, 1400, 100, r, 100));
    // One pixel is 200 mm/s^2, so the rings mark 5000, 10000 and 15000. Window y grows downwards,
    // hence the minus below: a longitudinal 5000 puts the dot at y 75.
    const s32 x = static_cast<s32>(lateral * 0.005f + 1400.0f);
    const s32 y = static_cast<s32>(100.0f - longitudinal * 0.005f);
    ops.push_back(gauge_polygon(red, x, y, 5, 10));
    return ops;
}

void draw_gauge_ops(video::IVideoDriver* driver, const Sgauge_ops& ops)
{
    for (const Sgauge_op& op : ops) {
        switch (op.kind) {
        case Sgauge_op::outline:
            driver->draw2DRectangleOutline(op.rect, op.colour);
            break;
        case Sgauge_op::line:
            driver->draw2DLine(op.from, op.to, op.colour);
            break;
        case Sgauge_op::filled:
            driver->draw2DRectangle(op.colour, op.rect);
            break;
        case Sgauge_op::polygon:
            driver->draw2DPolygon(op.from, op.radius, op.colour, op.vertices);
            break;
        }
    }
}

// Draws at once, so it belongs between the driver's beginScene and endScene.
void Capp::draw_command_gauges(f32 steering, f32 throttle)
{
    draw_gauge_ops(driver, command_gauge_ops(steering, throttle));
}

void Capp::draw_acceleration_gauge(f32 longitudinal, f32 lateral)
{
    draw_gauge_ops(driver, acceleration_gauge_ops(longitudinal, lateral));
}
