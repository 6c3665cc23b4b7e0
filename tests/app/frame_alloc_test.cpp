// A steady frame allocates nothing in our code. Every operator new made while frames run is
// recorded with its call stack and put down to the first caller outside the C++ runtime: our
// code (this executable, which links the simulator's library) or the engine and the libraries
// below it, which are named in the output.
#include "support/null_app.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

struct Allocation {
    void* frames[24];
    int depth;
    int frame_index;
};

bool counting = false;
int frame_index = 0;
Allocation* records = nullptr;
std::size_t recorded = 0, record_capacity = 0, missed = 0;

} // namespace

// Named and exported, so that the count can step over them in a call stack.
extern "C" __attribute__((noinline, visibility("default"))) void zurido_test_note_allocation()
{
    if (!counting)
        return;
    counting = false; // backtrace and its unwinder must not count themselves
    if (recorded < record_capacity) {
        Allocation& a = records[recorded++];
        a.depth = backtrace(a.frames, 24);
        a.frame_index = frame_index;
    } else {
        ++missed;
    }
    counting = true;
}

extern "C" __attribute__((noinline, visibility("default"))) void* zurido_test_allocate(std::size_t n)
{
    zurido_test_note_allocation();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t n) { return zurido_test_allocate(n); }
void* operator new[](std::size_t n) { return zurido_test_allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Caller {
    bool ours = false;
    std::string where; ///< function, or the library when it has no name
};

std::string demangled(const char* name)
{
    if (!name)
        return "";
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

bool runtime(const std::string& library)
{
    for (const char* name : {"libstdc++", "libc.so", "libgcc_s", "libasan", "libubsan"})
        if (library.find(name) != std::string::npos)
            return true;
    return false;
}

bool counting_itself(const char* symbol)
{
    if (!symbol)
        return false;
    const std::string s = symbol;
    return s == "zurido_test_note_allocation" || s == "zurido_test_allocate" || s == "_Znwm" || s == "_Znam";
}

// The first caller past the counting and operator new that is not the C++ runtime.
Caller caller_of(const Allocation& a)
{
    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&caller_of), &self);
    for (int i = 0; i < a.depth; ++i) {
        Dl_info info{};
        if (!dladdr(a.frames[i], &info) || !info.dli_fname)
            continue;
        const std::string library = info.dli_fname;
        if (runtime(library) || counting_itself(info.dli_sname))
            continue;
        Caller c;
        c.ours = library == self.dli_fname;
        c.where = demangled(info.dli_sname);
        if (c.where.empty())
            c.where = library;
        return c;
    }
    return {};
}

struct Frames_seen {
    std::map<std::string, int> ours, engine;
    int frames = 0;
};

// Runs `frames` frames through `step`, recording the heap allocations of each; frames in which
// a lap ended are left out (the lap's console line and the HUD's new texts are its business).
template <class Step>
Frames_seen count_allocations(test_support::Null_app& sim, int frames, Step step)
{
    static std::vector<Allocation> storage(100000);
    records = storage.data();
    record_capacity = storage.size();
    recorded = missed = 0;
    std::vector<bool> lap_frame(static_cast<std::size_t>(frames), false);
    void* warm[4];
    backtrace(warm, 4); // loads the unwinder before anything is counted

    for (frame_index = 0; frame_index < frames; ++frame_index) {
        const irr::u32 laps = sim.app().robot.lap_times.size();
        counting = true;
        step();
        counting = false;
        lap_frame[static_cast<std::size_t>(frame_index)] = sim.app().robot.lap_times.size() != laps;
    }
    Frames_seen seen;
    for (int f = 0; f < frames; ++f)
        seen.frames += !lap_frame[static_cast<std::size_t>(f)];
    for (std::size_t i = 0; i < recorded; ++i) {
        if (lap_frame[static_cast<std::size_t>(records[i].frame_index)])
            continue;
        const Caller c = caller_of(records[i]);
        ++(c.ours ? seen.ours : seen.engine)[c.where];
    }
    EXPECT_EQ(missed, 0u) << "more allocations than the record holds";
    return seen;
}

std::string listing(const std::map<std::string, int>& calls)
{
    std::string out;
    for (const auto& c : calls)
        out += "  " + std::to_string(c.second) + " x " + c.first + "\n";
    return out.empty() ? "  none\n" : out;
}

// Window frames (null driver) with the autopilot driving, the lidar overlay shown, gauges and
// HUD drawn and a telemetry line written each frame.
TEST(Steady_frame, AllocatesNothingInOurCode)
{
    test_support::Null_app sim;
    ASSERT_TRUE(sim.started());
    sim.press(irr::KEY_F3);
    sim.press(irr::KEY_F5);
    for (int i = 0; i < 300; ++i)
        sim.frame(10);
    ASSERT_TRUE(sim.app().lidar_overlay_visible);

    const Frames_seen seen = count_allocations(sim, 800, [&] { sim.frame(10); });
    ASSERT_GT(sim.app().robot.lap_count, 0u) << "the frames counted include a lap";
    EXPECT_TRUE(seen.ours.empty()) << "our code allocated in steady frames:\n" << listing(seen.ours);
    std::printf("%d steady frames; the engine's allocations in them:\n%s", seen.frames, listing(seen.engine).c_str());
}

// Steps without a window, as the runner makes them.
TEST(Steady_frame, SimulationStepsAllocateNothingInOurCode)
{
    test_support::Null_app sim;
    ASSERT_TRUE(sim.started());
    sim.press(irr::KEY_F3);
    sim.frame(10);
    irr::u32 now = sim.now();
    for (int i = 0; i < 300; ++i)
        sim.app().step_simulation(now += 10);

    const Frames_seen seen = count_allocations(sim, 2000, [&] { sim.app().step_simulation(now += 10); });
    EXPECT_TRUE(seen.ours.empty()) << "our code allocated in steady steps:\n" << listing(seen.ours);
    std::printf("%d steady steps; the engine's allocations in them:\n%s", seen.frames, listing(seen.engine).c_str());
}

} // namespace
