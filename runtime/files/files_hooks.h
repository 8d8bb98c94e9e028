// The file layer's functions in the hooks of the layers below it. Lower
// layers reach the file layer only through hooks; files_hooks_install fills
// all of the file layer's entries:
//   - core_hooks: the string engine's record-binding detach and the
//     justified assignment's write-through (string_field_detach,
//     string_field_store);
//   - screen_hooks: the print column of a file for the text engine
//     (print_file_column), the font loader's file access (font_file_open,
//     _size, _read, _close) and the printer hand-over (printer_page_output).
// Start-up calls it once on the first thread before the worker threads run;
// tests that want the file layer's hooks call it after runtime_reset.
// The end statement, the program reset and the orderly shutdown lie above
// this layer and call file_close_all themselves.
#pragma once

void files_hooks_install();
