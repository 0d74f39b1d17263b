// talvorn --check: what a run would meet in the node, and what needs the
// sysop, told without changing anything.
#pragma once

// Looks at the node under the lock a run takes (the configuration already
// read), prints one line for each thing found and a summary, and ends the
// process: code 0 when nothing needs the sysop, 1 otherwise.
[[noreturn]] void run_check();
