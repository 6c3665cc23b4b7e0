#include "support/archive.h"

#include <stdexcept>
#include <vector>
#include <zip.h>

namespace test_support {

std::map<std::string, std::string> read_archive(const std::string& path)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z)
        throw std::runtime_error("cannot open " + path);
    std::map<std::string, std::string> out;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, i, 0, &st) != 0)
            continue;
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        if (!f)
            continue;
        if (st.size)
            zip_fread(f, &bytes[0], st.size);
        zip_fclose(f);
        out[st.name] = bytes;
    }
    zip_close(z);
    return out;
}

void write_archive(const std::string& path, const std::map<std::string, std::string>& entries)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        throw std::runtime_error("cannot create " + path);
    for (const auto& e : entries) {
        zip_source_t* src = zip_source_buffer(z, e.second.data(), e.second.size(), 0);
        if (!src || zip_file_add(z, e.first.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            zip_discard(z);
            throw std::runtime_error("cannot add " + e.first);
        }
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace test_support
