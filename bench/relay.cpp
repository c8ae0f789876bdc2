// A TCP relay between a client and a broker for bench/run, the tests' own:
//
//   relay TARGET_PORT [TO_SERVER_US TO_CLIENT_US]
//
// It listens on a free loopback port, prints that port on a line of its
// own, forwards every connection to 127.0.0.1:TARGET_PORT with each
// direction delayed by the given microseconds, and ends when its standard
// input does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "relay.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: relay TARGET_PORT [TO_SERVER_US TO_CLIENT_US]\n");
        return 2;
    }
    using test_support::Relay;
    Relay::Delay up(argc == 4 ? std::atol(argv[2]) : 0);
    Relay::Delay down(argc == 4 ? std::atol(argv[3]) : 0);
    Relay relay(std::atoi(argv[1]), up, down);
    std::printf("%d\n", relay.port());
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}
