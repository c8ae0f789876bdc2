/*
 * Passes the command line on and returns the run's exit status.
 */
#include "subscriber_main.h"

int main(int argc, char** argv)
{
    return subscriber_main(argc, argv);
}
