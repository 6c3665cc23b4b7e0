// A map's YAML: any bytes. Nothing may crash or throw; a refusal is one line, and what is
// taken holds a resolution above 0 and thresholds within 0..1.
#include "occupancy_map.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zurido_assets::Map_yaml map;
    std::string error;
    if (!zurido_assets::parse_map_yaml(std::string(reinterpret_cast<const char*>(data), size), "m.yaml", map, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    if (!(map.resolution > 0) || map.image.empty() || map.free_thresh > map.occupied_thresh || map.occupied_thresh > 1)
        std::abort();
    return 0;
}
