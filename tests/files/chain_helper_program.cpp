// The program a chaining test starts: it receives the hand-over file as
// the session does at its start, then writes what it found into the file
// named by OVR_CHAIN_DUMP: the screen dump, its current folder, its command
// text, the pending error and whether the hand-over file is gone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/core/command_line.h"
#include "runtime/core/error.h"
#include "runtime/files/chain.h"
#include "runtime/files/connection.h"
#include "runtime/files/files_hooks.h"
#include "runtime/host/host.h"
#include "tests/files/chain_dump.h"
#include "tests/support/runtime_setup.h"

int main(int argc, char** argv) {
  runtime_text_screen_setup();
  files_hooks_install();
  connection_lists_make();
  // Start-up runs the program in its own folder.
  char exe[4096];
  std::string own(exe, host_exe_path(exe, sizeof exe));
  own.erase(own.rfind('/'));
  host_change_dir(own.c_str());
  command_line_init(argc, argv);
  // The hand-over file's name, from the last argument (after the tag).
  const std::string last = argc > 1 ? argv[argc - 1] : "";
  const std::string handed = own + "/" + (last.size() >= 12 ? last.substr(last.size() - 12) : "");
  chain_receive();

  const char* dump = std::getenv("OVR_CHAIN_DUMP");
  if (!dump) return 2;
  char cwd[4096];
  std::ofstream out(dump + std::string(".part"));
  out << chain_screen_dump();
  out << "folder " << std::string(cwd, host_current_dir(cwd, sizeof cwd)) << "\n";
  out << "command [" << string_text(command_line_text) << "] arguments " << command_arg_count() << "\n";
  out << "error " << error_pending.load() << "\n";
  out << "hand-over file gone " << (access(handed.c_str(), F_OK) != 0) << "\n";
  out.close();
  std::rename((dump + std::string(".part")).c_str(), dump);
  return 0;
}
