// Two measurements that take turns in one benchmark, for ratios that hold on a machine whose
// load comes and goes.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <utility>

// Blocks of two measurements that take turns for the whole benchmark, so that a load that comes
// and goes weighs on both alike: `a` runs `a_count` times, then `b` `b_count` times, and so on.
// Returns the nanoseconds of one `a` and of one `b`.
template <class A, class B>
std::pair<double, double> take_turns(benchmark::State& state, int a_count, A a, int b_count, B b)
{
    using clock = std::chrono::steady_clock;
    double a_ns = 0, b_ns = 0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < a_count; ++i)
            a();
        const auto t1 = clock::now();
        for (int i = 0; i < b_count; ++i)
            b();
        const auto t2 = clock::now();
        a_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        b_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++blocks;
    }
    return {a_ns / (static_cast<double>(a_count) * blocks), b_ns / (static_cast<double>(b_count) * blocks)};
}
