// The session "OvrinOS Vazir Irovava": the routine the program thread runs,
// its thread entry, its arithmetic-fault handler and its option hook.
#pragma once

#include <cstdint>

// The canned site names the session compares the browser answers with.
extern const char* const session_vpn_site;      // 8 characters
extern const char* const session_first_site;    // 9 characters
extern const char* const session_second_site;   // 7 characters
extern const char* const session_third_site;    // 11 characters

// The program options: the window may be resized.
void program_options_apply();

// The program thread's entry: runs program_main.
void program_thread_entry(void* argument);

// The routine. Never returns: it ends in the end statement.
void program_main(void* ignored);

// The program reset: every string variable emptied (its buffer kept), every
// integer 0, a waiting printer page handed over, every program image freed,
// the error handler switched off.
void program_variables_reset();

// Raises error 11 ("Division by zero"), which ends the process.
void program_divide_by_zero_handler();

// The clear statement the routine uses (screen_clear; tests look at the
// screen just before it is cleared).
extern void (*session_screen_clear)(int32_t method, uint32_t colour, int32_t mask);

// Forgets the routine's variables so that the next run makes them again
// (tests that start the runtime afresh in one process).
void session_variables_forget();
