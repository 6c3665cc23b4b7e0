// Writes the resource archive sim.pk3: track meshes, textures, bitmap fonts and settings.
// Usage: make_archive OUTPUT.pk3 [FONT.ttf]

#include "font_raster.h"
#include "stl_writer.h"
#include "track_model.h"

#include <irrlicht.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

using namespace irr;

namespace {

const char* const default_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Encodes an image with the engine's own writers, chosen by the name's extension.
bool encode_image(video::IVideoDriver* driver, io::IFileSystem* fs, video::IImage* image,
                  const char* name, std::string& out)
{
    const core::dimension2du d = image->getDimension();
    std::vector<char> buffer(d.Width * d.Height * 4 + 65536);
    io::IWriteFile* file = fs->createMemoryWriteFile(buffer.data(), static_cast<s32>(buffer.size()), name, false);
    if (!file)
        return false;
    const bool ok = driver->writeImageToFile(image, file);
    out.assign(buffer.data(), static_cast<size_t>(file->getPos()));
    file->drop();
    return ok && !out.empty();
}

video::IImage* solid_colour(video::IVideoDriver* driver, video::SColor c)
{
    video::IImage* img = driver->createImage(video::ECF_R8G8B8, core::dimension2du(16, 16));
    img->fill(c);
    return img;
}

// Tileable value noise: a lattice of random values, smoothly interpolated, wrapping at `period`.
class Value_noise {
public:
    Value_noise(int period, unsigned seed) : period_(period), values_(period * period)
    {
        unsigned s = seed;
        for (float& v : values_) {
            s = s * 1664525u + 1013904223u;
            v = static_cast<float>((s >> 8) & 0xFFFF) / 65535.0f;
        }
    }
    float at(float x, float y) const
    {
        const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
        const float fx = smooth(x - xi), fy = smooth(y - yi);
        const float a = cell(xi, yi), b = cell(xi + 1, yi), c = cell(xi, yi + 1), d = cell(xi + 1, yi + 1);
        return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
    }

private:
    static float smooth(float t) { return t * t * (3 - 2 * t); }
    float cell(int x, int y) const
    {
        x = ((x % period_) + period_) % period_;
        y = ((y % period_) + period_) % period_;
        return values_[y * period_ + x];
    }
    int period_;
    std::vector<float> values_;
};

// Polished concrete: pale warm grey, soft cloudy mottling, darker trowel patches, fine
// aggregate speckles. Tiles seamlessly.
video::IImage* polished_concrete(video::IVideoDriver* driver)
{
    const int size = 512;
    video::IImage* img = driver->createImage(video::ECF_R8G8B8, core::dimension2du(size, size));
    const Value_noise n4(4, 11), n8(8, 23), n16(16, 37), n64(64, 51), n256(256, 73);
    unsigned s = 12345;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float u = static_cast<float>(x) / size, v = static_cast<float>(y) / size;
            const float cloud = 0.45f * n4.at(u * 4, v * 4) + 0.3f * n8.at(u * 8, v * 8) +
                                0.15f * n16.at(u * 16, v * 16) + 0.1f * n64.at(u * 64, v * 64);
            const float patch = n8.at(u * 8 + 3.7f, v * 8 + 1.3f);
            float l = 150.0f + (cloud - 0.5f) * 70.0f;
            if (patch > 0.62f)
                l -= (patch - 0.62f) * 90.0f;
            l += (n256.at(u * 256, v * 256) - 0.5f) * 14.0f;
            s = s * 1103515245u + 12345u;
            const unsigned r = (s >> 16) & 0x3FF;
            if (r < 6)
                l -= 45.0f;       // dark aggregate
            else if (r < 12)
                l += 30.0f;       // bright grain
            auto clamp = [](float f) { return static_cast<u32>(f < 0 ? 0 : f > 255 ? 255 : f); };
            img->setPixel(x, y, video::SColor(255, clamp(l + 6), clamp(l + 3), clamp(l - 4)));
        }
    }
    return img;
}

const char* const settings_xml =
    "<?xml version=\"1.0\"?>\n"
    "<!-- Joystick that drives the robot: device index, steering axis, throttle axis (0-5). -->\n"
    "<joystick>\n"
    "\t<setting name=\"device\" value=\"0\"/>\n"
    "\t<setting name=\"direction\" value=\"0\"/>\n"
    "\t<setting name=\"throttle\" value=\"1\"/>\n"
    "</joystick>\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.pk3 [FONT.ttf]\n", argv[0]);
        return 2;
    }
    const char* output = argv[1];
    const char* font_path = argc > 2 ? argv[2] : default_font;

    IrrlichtDevice* device = createDevice(video::EDT_NULL);
    if (!device) {
        std::fprintf(stderr, "make_archive: cannot create the engine's null device\n");
        return 1;
    }
    device->getLogger()->setLogLevel(ELL_ERROR);
    video::IVideoDriver* driver = device->getVideoDriver();
    io::IFileSystem* fs = device->getFileSystem();

    // Entry name and bytes; the list keeps the buffers alive until the zip is closed.
    std::list<std::pair<std::string, std::string>> entries;
    bool ok = true;

    const zurido_assets::Track_layout layout = zurido_assets::make_circuit();
    const zurido_assets::Track_meshes meshes = zurido_assets::build_track_meshes(layout);
    entries.push_back({"bordure v2.STL", zurido_assets::write_binary_stl(meshes.border, "ZURido track border, mm")});
    entries.push_back({"ligne noire v2.STL", zurido_assets::write_binary_stl(meshes.black_line, "ZURido black line, mm")});
    entries.push_back({"ligne blanche v2.STL", zurido_assets::write_binary_stl(meshes.white_line, "ZURido white lines, mm")});
    entries.push_back({"arche.STL", zurido_assets::write_binary_stl(meshes.arch, "ZURido lap arch, mm")});
    entries.push_back({"ligne.STL", zurido_assets::write_binary_stl(meshes.line, "ZURido start/finish line, mm")});

    struct Named_image {
        const char* name;
        video::IImage* image;
    };
    const Named_image images[] = {
        {"black.bmp", solid_colour(driver, video::SColor(255, 10, 10, 10))},
        {"white.bmp", solid_colour(driver, video::SColor(255, 245, 245, 245))},
        {"green.bmp", solid_colour(driver, video::SColor(255, 20, 190, 40))},
        {"red.bmp", solid_colour(driver, video::SColor(255, 220, 20, 20))},
        {"beton cire 2.bmp", polished_concrete(driver)},
    };
    for (const Named_image& n : images) {
        std::string bytes;
        ok = encode_image(driver, fs, n.image, n.name, bytes) && ok;
        n.image->drop();
        entries.push_back({n.name, bytes});
    }

    const struct {
        const char* name;
        int height;
    } fonts[] = {{"font20.png", 20}, {"font68.png", 68}};
    for (const auto& f : fonts) {
        std::string error;
        video::IImage* img = zurido_assets::rasterise_bitmap_font(driver, font_path, f.height, error);
        if (!img) {
            std::fprintf(stderr, "make_archive: %s: %s\n", f.name, error.c_str());
            ok = false;
            continue;
        }
        std::string bytes;
        ok = encode_image(driver, fs, img, f.name, bytes) && ok;
        img->drop();
        entries.push_back({f.name, bytes});
    }
    entries.push_back({"xqv.xml", settings_xml});
    device->drop();

    if (!ok) {
        std::fprintf(stderr, "make_archive: could not build every resource\n");
        return 1;
    }

    int err = 0;
    zip_t* zip = zip_open(output, ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zip) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::fprintf(stderr, "make_archive: cannot create %s: %s\n", output, zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return 1;
    }
    for (const auto& e : entries) {
        zip_source_t* src = zip_source_buffer(zip, e.second.data(), e.second.size(), 0);
        if (!src || zip_file_add(zip, e.first.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            if (src)
                zip_source_free(src);
            std::fprintf(stderr, "make_archive: cannot add %s: %s\n", e.first.c_str(), zip_strerror(zip));
            zip_discard(zip);
            return 1;
        }
    }
    if (zip_close(zip) != 0) {
        std::fprintf(stderr, "make_archive: cannot write %s: %s\n", output, zip_strerror(zip));
        zip_discard(zip);
        return 1;
    }
    return 0;
}
