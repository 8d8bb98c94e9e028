// Process entry of OvrinOS Vazir Irovava.
#include "app/session.h"
#include "runtime/program/startup.h"

int main(int argc, char** argv) {
  runtime_main(argc, argv, ProgramHooks{program_options_apply, program_thread_entry, nullptr});
}
