// The settings file on any bytes: read or refused, never a crash.
#include "base/settings.h"

#include "support/null_device.h"

#include <irrlicht.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace irr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static IrrlichtDevice* device = test_support::create_null_device();
    static const std::string path = "/tmp/zurido-fuzz-settings-" + std::to_string(getpid()) + ".xml";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    // The settings echo what they read on standard output: keep the fuzzer's own output readable.
    static std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    Csettings settings(device, core::stringw(path.c_str()));
    settings.load();
    settings.get_int(L"joystick:device");
    return 0;
}
