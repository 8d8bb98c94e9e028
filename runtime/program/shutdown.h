// The end of the process: the orderly shutdown and the end statement that
// leads to it.
//
// Threads: the shutdown runs on the event thread once its cycle has ended;
// the end statement runs on the program thread and hands over to the event
// thread through program_exit_requested.
#pragma once

// The orderly shutdown on the event thread: stops the program and timer
// threads, hands over a waiting printer page, closes everything and ends the
// process with program_exit_code (0 unless the window was destroyed).
[[noreturn]] void runtime_shutdown();

// The routine's end statement: "Press any key to continue" on the bottom row,
// a key, then the end of the program. Never returns.
[[noreturn]] void program_end_pause();
