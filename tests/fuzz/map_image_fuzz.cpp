// A map's image: any bytes, as PNG or PGM. Nothing may crash or read past the bytes; an image
// read has as many pixels as it says, and its walls stay within their bound.
#include "occupancy_map.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zurido_assets::Grey_image image;
    std::string error;
    if (!zurido_assets::decode_map_image(std::string(reinterpret_cast<const char*>(data), size), "m.png", image, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
        std::abort();
    if (image.pixels.size() > 1 << 16)
        return 0; // a large image's walls take long, and test nothing more
    zurido_assets::Map_yaml map;
    map.resolution = 0.05;
    const zurido_assets::Map_walls walls =
        zurido_assets::map_walls(zurido_assets::classify(image, map), image, map, 150, 60, 64);
    if (walls.segments > 64 && walls.cell_m < 0.05 * 1024)
        std::abort();
    return 0;
}
