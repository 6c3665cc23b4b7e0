// The STL loader on any bytes: a mesh or a refusal, never a crash or a read past the data.
#include "world/stl_loader.h"

#include "support/null_device.h"

#include <irrlicht.h>

#include <cstdint>
#include <cstdio>

using namespace irr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static IrrlichtDevice* device = test_support::create_null_device();
    static CLargeBinarySTLMeshFileLoader* loader = new CLargeBinarySTLMeshFileLoader();
    // Refusals are printed on standard output: keep the fuzzer's own output readable.
    static std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    // The loader reads through the engine's file interface, as from the archive.
    io::IReadFile* file = device->getFileSystem()->createMemoryReadFile(const_cast<std::uint8_t*>(data),
                                                                         static_cast<s32>(size), "fuzz.stl", false);
    if (!file)
        return 0;
    scene::IAnimatedMesh* mesh = loader->createMesh(file);
    if (mesh)
        mesh->drop();
    file->drop();
    return 0;
}
