/*
 * Hands the command line to publisher_main and returns its exit status.
 */
#include "publisher_main.h"

int main(int argc, char** argv)
{
    return publisher_main(argc, argv);
}
