// mqfeed's main function, kept apart from main() so that tests can run it
// against a test double of the client library.
#pragma once

int publisher_main(int argc, char** argv);
