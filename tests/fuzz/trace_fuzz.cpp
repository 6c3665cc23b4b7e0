// A trace on any bytes: read or refused with its file and line, never a crash or a hang.
#include "base/trace_reader.h"
#include "sim/sensor.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const std::vector<Strace_column_form> forms = trace_column_forms();
    Strace t;
    std::string error;
    if (!parse_trace(text, "fuzz.csv", forms, t, error)) {
        if (error.rfind("fuzz.csv", 0) != 0 || error.find('\n') != std::string::npos)
            std::abort(); // every refusal names the file, on one line
        return 0;
    }
    // What it accepted holds together: steps in time order, sensors for every step.
    if (t.robots.empty())
        std::abort();
    for (const Strace_robot& r : t.robots) {
        if (r.steps.empty() || r.sensors.size() != r.steps.size() * t.sensor_count())
            std::abort();
        for (std::size_t k = 1; k < r.steps.size(); ++k)
            if (r.steps[k].time_ms <= r.steps[k - 1].time_ms)
                std::abort();
    }
    return 0;
}
