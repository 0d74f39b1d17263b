// Run control: the switches, the banner, the order of a run, the totals and
// the exit code that tells the calling batch file what happened.
#pragma once

#include <string_view>

// What an argument asks for before anything else is done: help or the
// version, answered without reading the configuration or touching a file.
enum class InfoRequest { none, help, version };
InfoRequest info_request(std::string_view arg);
void show_help();
void show_version();

// Sets the flag of the switch arg begins with; false when it begins with
// none.
bool apply_switch(std::string_view arg);
void show_banner();
void show_totals();
int exit_code();
void run_transfers();
[[noreturn]] void run_program(int argc, char** argv);
