// Debug overlay: each lidar beam, the triangle it hits and its exact distance in centimetres.
#include "app/app.h"

#include "sim/lidar_animator.h"
#include "sim/scan_animator.h"

#include <cmath>
#include <cwchar>

using namespace irr;

void Capp::draw_lidar_view(scene::ISceneNode* node, s32 id_bit_mask, s32 text_offset, const core::stringw& label,
                           f32 range)
{
    const video::SColor red(255, 255, 0, 0);
    const core::line3df beam = lidar_beam(node, range);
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
    s32 offset = 0;
    for (size_t i = 0; i < beams.size() && offset < 600; ++i, offset += 30) {
        const core::stringw label(description().beams[i].name.c_str());
        draw_lidar_view(beam_nodes[i], beams[i]->id_bit_mask, offset, label, beams[i]->range);
    }
    // A scan: one line per beam to what it read (nothing for a beam that hit nothing).
    const video::SColor fan(255, 255, 160, 0);
    video::SMaterial material;
    material.Lighting = false;
    driver->setMaterial(material);
    driver->setTransform(video::ETS_WORLD, core::IdentityMatrix);
    for (size_t k = 0; k < scanners.size(); ++k) {
        const Cscan_animator& scan = *scanners[k];
        for (int i = 0; i < scan.description.beams; ++i) {
            const f32 d = scan.distances[static_cast<size_t>(i)];
            if (d <= 0)
                continue;
            const core::line3df beam = scan.beam(scanner_nodes[k], i);
            driver->draw3DLine(beam.start, beam.start + beam.getVector() * (d / static_cast<f32>(scan.description.range)), fan);
        }
    }
}
