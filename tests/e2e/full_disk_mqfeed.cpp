// mqfeed as shipped, except that its spool's writes fail with ENOSPC while
// a marker file exists: the tests' full disk, through the store's seam.
//
//   full_disk_mqfeed MARKER TOPIC [OPTIONS...]
#include "publisher_main.h"
#include "store/store.h"

#include <cerrno>
#include <unistd.h>

namespace {

const char* marker = nullptr;

ssize_t full_while_marked(int fd, const void* data, size_t size, off_t at)
{
    if (access(marker, F_OK) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, size, at);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    marker = argv[1];
    mqtt::store::pwrite_call = full_while_marked;
    argv[1] = argv[0];
    return publisher_main(argc - 1, argv + 1);
}
