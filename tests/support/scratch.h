// Scratch folders and the built archive for tests.
#pragma once

#include <string>

namespace test_support {

/// A fresh empty folder under the system's temporary directory, removed with its contents.
class Scratch_dir {
public:
    Scratch_dir();
    ~Scratch_dir();
    Scratch_dir(const Scratch_dir&) = delete;
    Scratch_dir& operator=(const Scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// Makes `dir` the working directory until destroyed.
class Working_dir {
public:
    explicit Working_dir(const std::string& dir);
    ~Working_dir();

private:
    std::string previous_;
};

/// The resource archive the build wrote.
std::string built_archive();
/// The folder of shared sample data, or empty when it is absent.
std::string shared_dir();

/// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned free_port();

/// What a program run from the shell left: its exit code (-1 if it did not exit) and output.
struct Program_outcome {
    int code;
    std::string out, err;
};
/// Runs the shell command line `command` in `dir`; its output goes through files there that are
/// removed again, so the folder holds only what the program wrote.
Program_outcome run_in(const Scratch_dir& dir, const std::string& command);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
void copy_file(const std::string& from, const std::string& to);

} // namespace test_support
