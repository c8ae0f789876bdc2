/*
 * Makes and removes a scratch directory, and reads and writes whole files in binary mode, where a
 * failed open gives an empty string on reading but throws on writing.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

namespace test_support {

TempDir::TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a string it can change.
    std::string pattern = "/tmp/mqtest-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Readable by a broker that dropped to its own user.
    chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a file system error, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace test_support
