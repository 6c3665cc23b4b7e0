/*
 * Gives tests temporary folders, a switchable working directory, file helpers, a free port and
 * shell runs with captured output. The two folder classes undo their work in their destructors,
 * passing an error code so that filesystem failures do not throw there. A Working_dir inside a
 * Scratch_dir should end first, or the process is left in a removed folder.
 */
#include "support/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace test_support {

Scratch_dir::Scratch_dir()
{
    std::string pattern = (fs::temp_directory_path() / "zurido-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real path afterwards.
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("cannot create a scratch folder");
    path_ = pattern;
}

Scratch_dir::~Scratch_dir()
{
    std::error_code ec;
    // A test may have taken away write permission on the folder, which would keep its contents
    // from being removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

Working_dir::Working_dir(const std::string& dir) : previous_(fs::current_path().string())
{
    fs::current_path(dir);
}

Working_dir::~Working_dir()
{
    std::error_code ec;
    fs::current_path(previous_, ec);
}

std::string built_archive() { return ZURIDO_ARCHIVE; }

std::string shared_dir()
{
    const fs::path p(ZURIDO_SHARED_DIR);
    std::error_code ec;
    return fs::is_directory(p, ec) ? p.string() : std::string();
}

unsigned free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0, left by the zeroed address, makes the system pick a free port; getsockname then
    // reads back which one.
    bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
    close(s);
    return ntohs(at.sin_port);
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string, not an error.
    s << in.rdbuf();
    return s.str();
}

Program_outcome run_in(const Scratch_dir& dir, const std::string& command)
{
    const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    const std::string line = "cd '" + dir.path() + "' && " + command + " >'" + out + "' 2>'" + err + "'";
    const int status = std::system(line.c_str());
    // Both files have to be read before the removals below.
    Program_outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
    fs::remove(out);
    fs::remove(err);
    return o;
}

void copy_file(const std::string& from, const std::string& to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

} // namespace test_support
