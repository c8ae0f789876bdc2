// Writes the shells' completion of both programs from the records their
// --help prints: DIR/bash/PROGRAM for bash-completion and DIR/zsh/_PROGRAM
// for zsh's fpath.
#include "bash_completion.h"
#include "publisher_options.h"
#include "script_text.h"
#include "subscriber_options.h"
#include "zsh_completion.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool write_file(const std::filesystem::path& path, const std::string& text)
{
    std::error_code error;
    // The error is not looked at here: without the directory the open below fails, and the check
    // after close reports it.
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing writes out what is still buffered, so that a full disk, too, is seen by the check
    // below.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: completion_writer DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    for (const ProgramHelp& help : {publisher_help(), subscriber_help()}) {
        // Must come before the scripts are built, since they take names and choices unquoted. A
        // bad word in the second program ends the process after the first one's files were
        // written.
        check_plain_words(help);
        if (!write_file(dir / "bash" / help.program, bash_completion(help)) ||
            !write_file(dir / "zsh" / (std::string("_") + help.program), zsh_completion(help)))
            return 1;
    }
    return 0;
}
