// Debug overlay: each lidar beam, the triangle it hits and its exact distance in centimetres.
#include "app/app.h"

#include "sim/lidar_animator.h"
#include "sim/sensor.h"

#include <cmath>
#include <cwchar>

using namespace irr;

void Capp::draw_lidar_view(scene::ISceneNode* node, s32 id_bit_mask, s32 text_offset, const core::stringw& label,
                           f32 range)
{
    draw_lidar_view(lidar_beam(node, range), id_bit_mask, text_offset, label);
}

void Capp::draw_lidar_view(const core::line3df& beam, s32 id_bit_mask, s32 text_offset, const core::stringw& label)
{
    const video::SColor red(255, 255, 0, 0);
    core::vector3df hit(0, 0, 0);
    core::triangle3df triangle;
    scene::ISceneNode* found =
        collision_manager->getSceneNodeAndCollisionPointFromRay(beam, hit, triangle, id_bit_mask, 0, false);

    video::SMaterial material;
    material.Lighting = false;
    material.DiffuseColor = red;
    driver->setMaterial(material);
    driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);

    s32 centimetres = 0;
    if (found) {
        driver->draw3DTriangle(triangle, red);
        driver->draw3DLine(beam.start, hit, red);
        const f32 dx = hit.X - beam.start.X, dy = hit.Y - beam.start.Y, dz = hit.Z - beam.start.Z;
        centimetres = static_cast<s32>(std::sqrt(dx * dx + dy * dy + dz * dz) / 10.0f);
    }
    // Built in place and copied into a text that keeps its storage from frame to frame.
    wchar_t line[64];
    std::swprintf(line, 64, L"%.40ls:%d", label.c_str(), centimetres);
    lidar_text = line;
    const core::stringw& text = lidar_text;
    // Without the small font the skin's built-in one still shows the distances.
    gui::IGUIFont* font = font_small ? font_small : guienv->getSkin()->getFont();
    if (font)
        font->draw(text, core::recti(10, 200 + text_offset, 200, 220 + text_offset), red, false, false, 0);
}

void Capp::draw_described_sensors()
{
    // A sensor of one reading as the design's beams, at most a column of them.
    s32 offset = 0;
    for (Csensor* sensor : robot.sensors)
        if (sensor->kind().casts_rays() && sensor->kind().single && offset < 600) {
            draw_lidar_view(sensor->ray(0), sensor->hits(), offset, core::stringw(sensor->name().c_str()));
            offset += 30;
        }
    draw_fans(robot);
}

void Capp::draw_race_line()
{
    if (race_line_points.size() < 2)
        return;
    const video::SColor magenta(255, 208, 0, 111);
    video::SMaterial material;
    material.Lighting = false;
    driver->setMaterial(material);
    driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
    for (size_t i = 0; i < race_line_points.size(); ++i)
        driver->draw3DLine(race_line_points[i], race_line_points[(i + 1) % race_line_points.size()], magenta);
}

void Capp::draw_fans(const Crobot& r)
{
    // A sensor of many readings: one line per reading to what it read (nothing for a ray that
    // hit nothing).
    const video::SColor fan(255, 255, 160, 0);
    video::SMaterial material;
    material.Lighting = false;
    driver->setMaterial(material);
    driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
    for (const Csensor* sensor : r.sensors) {
        if (!sensor->kind().casts_rays() || sensor->kind().single)
            continue;
        const f32* readings = sensor->readings();
        for (size_t i = 0; i < sensor->size(); ++i) {
            const f32 d = readings[i];
            if (d <= 0)
                continue;
            const core::line3df ray = sensor->ray(i);
            driver->draw3DLine(ray.start, ray.start + ray.getVector() * (d / static_cast<f32>(ray.getLength())), fan);
        }
    }
}
