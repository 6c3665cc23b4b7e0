// The placement file on any bytes: read, or refused before the engine's XML reader sees it.
#include "base/placement.h"

#include "support/null_device.h"

#include <irrlicht.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace irr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The file is looked up by its bare name, as in an archive: work in a folder of our own.
    static const bool moved = [] {
        static char dir[] = "/tmp/zurido-fuzz-placement-XXXXXX";
        if (!mkdtemp(dir) || chdir(dir) != 0)
            return false;
        std::atexit([] {
            std::remove("placement.xml");
            rmdir(dir);
        });
        return true;
    }();
    static IrrlichtDevice* device = test_support::create_null_device();
    static std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (!moved || !device)
        return 0;
    std::FILE* f = std::fopen("placement.xml", "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Cplacement placement;
    if (placement.load(device) == Cplacement::loaded && !std::isfinite(placement.robot.position.X))
        std::abort(); // only finite places are taken
    return 0;
}
