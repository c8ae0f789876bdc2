// mqtap's command line: its one options record, the parser that fills it
// and the usage text.
#pragma once

#include "reach_options.h"

struct SubscriberOptions {
    const char* clientid;
    int nodelimiter;        // 1: nothing is written after a payload
    const char* delimiter;  // written after each payload unless nodelimiter
    int qos;
    const char* username;   // null: none
    const char* password;   // null: none
    const char* host;
    const char* port;       // kept as text: it only goes into the server URI
    int showtopics;         // 1: each payload is preceded by its topic and a tab
    int keepalive;          // seconds, handed to the library unchecked
    ReachOptions reach;     // TLS files, ALPN; --password-file sets password
};

// Holds the built-in defaults from load time; the strings it points to are
// constants or the process's own arguments and are never freed.
extern SubscriberOptions subscriber_options;

// Reads argv[2] onwards into subscriber_options; bad usage ends the process.
void parse_subscriber_options(int argc, char** argv);

// Writes the usage text with the current values, then exits with status 1.
[[noreturn]] void print_subscriber_usage();
