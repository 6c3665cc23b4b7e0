// An archive's centre line: any bytes. Nothing may crash; a line read has a length, and every
// point's place along it lies within it.
#include "world/centre_line.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Ccentre_line line;
    std::string error;
    if (!line.parse(std::string(reinterpret_cast<const char*>(data), size), error))
        return error.empty() || error.find('\n') != std::string::npos ? (std::abort(), 0) : 0;
    if (!(line.length() > 0))
        std::abort();
    int hint = -1;
    for (double x = -3000; x <= 3000; x += 1500) {
        const double at = line.locate(x, x / 2, hint);
        if (!(at >= 0 && at < line.length()))
            std::abort();
    }
    return 0;
}
