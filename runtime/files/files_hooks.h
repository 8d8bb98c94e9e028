// Wiring of the file layer into the layers below it. Lower layers reach the
// file layer only through hooks; files_hooks_install sets all of them:
//   - the string engine's record-binding detach and the justified
//     assignment's write-through (string_field_detach_hook,
//     string_field_store_hook);
//   - the print column of a file for the text engine (print_links.file_column);
//   - the font loader's file access (font_file_access).
// Start-up calls it once on the first thread before the worker threads run.
// The end statement, the program reset and the orderly shutdown lie above
// this layer and call file_close_all themselves.
#pragma once

void files_hooks_install();
