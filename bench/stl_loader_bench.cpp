// STL loading speed: our loader through the engine's getMesh, against a plain read of the
// file (the floor), the engine's own STL loader and assimp's STL importer, in one run.
#include "stl_writer.h"
#include "world/stl_loader.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <irrlicht.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace irr;
namespace fs = std::filesystem;

namespace {

std::string temp_path(const char* name) { return (fs::temp_directory_path() / name).string(); }

// Generated once per process: a million triangles (50 MB) and the engine loader's largest
// correct size (21845 triangles, 65535 vertices).
const std::string& generated(u32 triangles)
{
    // Remembers the path of each size already written. main asks for the same sizes again at the
    // end to learn what to delete, and would otherwise write the files anew.
    static std::map<u32, std::string> paths;
    auto it = paths.find(triangles);
    if (it != paths.end())
        return it->second;
    const std::string path = temp_path(("zurido-bench-" + std::to_string(triangles) + "-" + std::to_string(getpid()) + ".stl").c_str());
    // Written in slices, so that the peak memory of a run is the loader's, not the generator's.
    std::ofstream out(path, std::ios::binary);
    // The header and the full count go first, with no triangles, because the slices below only
    // append their records.
    out << zurido_assets::write_binary_stl_with_count({}, triangles, "generated");
    std::vector<zurido_assets::Stl_triangle> t;
    for (u32 i = 0; i < triangles; ++i) {
        const float x = static_cast<float>(i % 1000), y = static_cast<float>(i / 1000);
        zurido_assets::Stl_triangle tri;
        tri.normal = {0, 0, 1};
        tri.v1 = {x, y, 0};
        tri.v2 = {x + 1, y, 0};
        tri.v3 = {x, y + 1, 0.5f};
        t.push_back(tri);
        // The second test writes out a last slice that is not full: 21845 triangles go out as
        // 10000, 10000 and 1845.
        if (t.size() == 10000 || i + 1 == triangles) {
            // Each slice comes back as a complete STL, so its 80-byte header and 4-byte count are
            // cut off.
            out << zurido_assets::write_binary_stl(t).substr(84);
            t.clear();
        }
    }
    // A std::map never moves its elements, so the returned reference stays valid when another size
    // is added. The stream closes on return, before the caller opens the file.
    return paths[triangles] = path;
}

// Takes the triangle count from the four bytes after the 80-byte header, so the file must be
// binary STL and the host little-endian. A file that cannot be opened gives 0.
u32 count_in(const std::string& path)
{
    u32 n = 0;
    std::ifstream in(path, std::ios::binary);
    in.seekg(80);
    in.read(reinterpret_cast<char*>(&n), 4);
    return n;
}

IrrlichtDevice* null_device()
{
    SIrrlichtCreationParameters p;
    // The null driver opens no window and draws nothing, yet the device still has the scene
    // manager that getMesh needs. The caller owns the device and must drop it.
    p.DriverType = video::EDT_NULL;
    p.LoggingLevel = ELL_NONE;
    return createDeviceEx(p);
}

void BM_plain_read(benchmark::State& state, std::string path)
{
    const u32 n = count_in(path);
    std::vector<char> buffer(fs::file_size(path));
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), f));
        std::fclose(f);
    }
    // Items are triangles, so the report gives triangles per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void load_with_engine(benchmark::State& state, const std::string& path, bool ours)
{
    const u32 n = count_in(path);
    IrrlichtDevice* device = null_device();
    scene::ISceneManager* smgr = device->getSceneManager();
    if (ours) {
        CLargeBinarySTLMeshFileLoader* loader = new CLargeBinarySTLMeshFileLoader();
        // The scene manager tries the loader added last first, so ours gets the file ahead of the
        // built-in one. It keeps its own reference, hence the drop.
        smgr->addExternalMeshLoader(loader);
        loader->drop();
    }
    for (auto _ : state) {
        scene::IAnimatedMesh* mesh = smgr->getMesh(path.c_str());
        if (!mesh) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(mesh->getMesh(0)->getMeshBufferCount());
        state.PauseTiming();
        // getMesh caches by file name: left there, the mesh would come back in the next pass
        // without any loading. The removal is kept out of the timing.
        smgr->getMeshCache()->removeMesh(mesh);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    device->drop();
}

void BM_ours(benchmark::State& state, std::string path) { load_with_engine(state, path, true); }
void BM_engine(benchmark::State& state, std::string path) { load_with_engine(state, path, false); }

void BM_assimp(benchmark::State& state, std::string path)
{
    const u32 n = count_in(path);
    for (auto _ : state) {
        Assimp::Importer importer;
        // No flags means no post-processing, so only the import is measured. The importer owns the
        // scene, which lives until the end of the pass.
        const aiScene* scene = importer.ReadFile(path, 0);
        if (!scene) {
            state.SkipWithError(importer.GetErrorString());
            break;
        }
        benchmark::DoNotOptimize(scene->mNumMeshes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void register_all()
{
    const std::string million = generated(1000000);
    const std::string engine_max = generated(21845);
    benchmark::RegisterBenchmark("plain_read/1M", BM_plain_read, million)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ours/1M", BM_ours, million)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("assimp/1M", BM_assimp, million)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ours/21845", BM_ours, engine_max)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("engine/21845", BM_engine, engine_max)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("assimp/21845", BM_assimp, engine_max)->Unit(benchmark::kMillisecond);

    const fs::path large = fs::path(ZURIDO_SHARED_DIR) / "stl-samples" / "large";
    std::error_code ec;
    // With the error code a missing directory gives false instead of an exception, so the samples
    // are optional.
    if (fs::is_directory(large, ec)) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(large))
            files.push_back(e.path());
        // Directory order is unspecified; sorting keeps the report's order the same between runs.
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            const std::string name = f.filename().string();
            benchmark::RegisterBenchmark(("ours/" + name).c_str(), BM_ours, f.string())->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("assimp/" + name).c_str(), BM_assimp, f.string())->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both paths are already remembered, so this only looks them up. The samples in the shared
    // directory stay.
    for (u32 n : {1000000u, 21845u})
        std::remove(generated(n).c_str());
    return 0;
}
