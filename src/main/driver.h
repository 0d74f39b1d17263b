// Run control: the switches, the banner, the order of a run, the totals and
// the exit code that tells the calling batch file what happened.
#pragma once

#include <string_view>

void apply_switch(std::string_view arg);
void show_banner();
void show_totals();
int exit_code();
void run_transfers();
[[noreturn]] void run_program(int argc, char** argv);
