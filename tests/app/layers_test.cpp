// The folders are layers: each includes only those below it (docs/architecture.md). The build
// links each layer alone with only the layers below it (the `*_alone` programs), so a call up
// fails there; this test holds the includes to the same order, relative ones too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

TEST(Layers, EachFolderIncludesOnlyTheLayersBelowIt)
{
    // Lowest first; the HUD is drawn by the application object, in its layer.
    const std::map<std::string, int> rank = {{"base", 0}, {"world", 1}, {"sim", 2}, {"link", 3}, {"app", 4}, {"hud", 5}};
    // "sim/robot.h", and as well "../sim/robot.h" or "./../sim/robot.h".
    const std::regex include("^\\s*#\\s*include\\s*\"(?:\\.\\.?/)*([a-z_]+)/");
    int files = 0;
    for (const auto& [folder, level] : rank) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(ZURIDO_SOURCE_DIR) + "/" + folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h")
                continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int no = 1; std::getline(in, line); ++no) {
                std::smatch m;
                if (!std::regex_search(line, m, include))
                    continue;
                EXPECT_TRUE(rank.count(m[1])) << entry.path().filename().string() << ":" << no << " includes from "
                                              << m[1] << ", which is no layer";
                if (!rank.count(m[1]))
                    continue;
                const int used = rank.at(m[1]);
                EXPECT_TRUE(used < level || m[1] == folder || (folder == "hud" && m[1] == "app"))
                    << entry.path().filename().string() << ":" << no << " (" << folder << ") reaches up to " << m[1];
            }
        }
    }
    EXPECT_GT(files, 40);
}
