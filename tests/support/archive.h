// Reading and writing zip archives for tests that need a changed resource archive.
#pragma once

#include <map>
#include <string>

namespace test_support {

/// Every entry of a zip file, by name.
std::map<std::string, std::string> read_archive(const std::string& path);
/// Writes a zip file holding exactly `entries`.
void write_archive(const std::string& path, const std::map<std::string, std::string>& entries);

} // namespace test_support
