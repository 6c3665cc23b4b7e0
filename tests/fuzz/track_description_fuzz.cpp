// A track description on any text: laid out or refused with its line, never a crash or a hang.
#include "track_description.h"
#include "track_model.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    zurido_assets::Track_description d;
    std::string error;
    if (!zurido_assets::parse_track_description(text, "fuzz.track", d, error)) {
        if (error.rfind("fuzz.track", 0) != 0)
            std::abort(); // every refusal names the file
        return 0;
    }
    zurido_assets::Track_layout layout;
    if (!zurido_assets::make_layout(d, "fuzz.track", 0, layout, error) && error.empty())
        std::abort();
    return 0;
}
