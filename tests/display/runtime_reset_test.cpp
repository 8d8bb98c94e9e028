// The one runtime reset every test, benchmark and fuzz target starts from:
// whatever a test changed, in any layer, is back to its start-up state, and
// no hook one layer set in another survives it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "runtime/core/core_hooks.h"
#include "runtime/core/error.h"
#include "runtime/core/handle_list.h"
#include "runtime/core/memory.h"
#include "runtime/core/program.h"
#include "runtime/core/random.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/string_ops.h"
#include "runtime/core/timing.h"
#include "runtime/core/traps.h"
#include "runtime/display/console.h"
#include "runtime/display/display_callback_state.h"
#include "runtime/display/display_hooks.h"
#include "runtime/display/display_toolkit.h"
#include "runtime/display/hardware_image.h"
#include "runtime/display/input_device.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/key_input.h"
#include "runtime/display/mouse.h"
#include "runtime/display/window.h"
#include "runtime/files/chain.h"
#include "runtime/files/connection.h"
#include "runtime/files/file_record.h"
#include "runtime/files/files_hooks.h"
#include "runtime/host/host.h"
#include "runtime/host/host_console.h"
#include "runtime/host/host_env.h"
#include "runtime/host/host_hooks.h"
#include "runtime/host/host_input.h"
#include "runtime/host/host_keys.h"
#include "runtime/host/host_process.h"
#include "runtime/host/host_retry.h"
#include "runtime/host/host_shader_cache.h"
#include "runtime/program/startup.h"
#include "runtime/screen/font.h"
#include "runtime/screen/image.h"
#include "runtime/screen/key_line.h"
#include "runtime/display/line_input.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/printer_page.h"
#include "runtime/screen/screen_hooks.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"
#include "tests/support/fake_host.h"
#include "tests/support/runtime_setup.h"

// The process environment as the C library keeps it; the check below compares it entry by entry
// against the runtime's own table.
extern char** environ;

namespace {

// Each stub only has to match the signature of the hook it replaces. The cases compare function
// addresses after the reset, so what a stub does is never checked.
uint32_t clock_stub() { return 7; }
int32_t key_state_stub(int32_t) { return 0; }
// Forwards to the C library, so an allocation made through it before the reset still gets real
// memory.
void* realloc_stub(void* p, size_t n) { return realloc(p, n); }
// Forwards to calloc for the same reason: the handle list can allocate through it before the
// reset.
void* calloc_stub(size_t count, size_t size) { return calloc(count, size); }
void string_hook_stub(StringDescriptor*) {}
bool seed_prompt_stub(int32_t*) { return false; }
void trap_call_stub(int32_t, uint64_t) {}
void routine_stub(void*) {}
int modifiers_stub() { return 0; }
void page_output_stub(int32_t) {}
void texture_update_stub(uint32_t, int32_t, int32_t, int32_t, const uint32_t*) {}
void cursor_set_stub(int32_t) {}
void post_redisplay_stub() {}
void chain_started_stub() {}
bool console_present_stub() { return true; }
void pointer_move_stub(int32_t, int32_t) {}
int32_t wait_stub(int64_t) { return 0; }
int64_t free_space_stub(const char*) { return 0; }
int64_t now_ns_stub() { return 0; }
SocketRecord* listen_stub(int32_t) { return nullptr; }
intptr_t message_stub(uint64_t, uint32_t, uintptr_t, intptr_t, int32_t*) { return 0; }

// The program's environment table holds the process environment, entry for
// entry.
bool process_environment_is_the_tables() {
  // The index i follows environ's order, so the table must hold the same entries in the same
  // slots, not merely the same set.
  int32_t i = 0;
  for (char** e = environ; e && *e; e++, i++) {
    // A null entry means the table is shorter than environ, and any text difference means an added
    // or changed variable survived. Either case fails at once.
    const char* entry = host_env_entry(i);
    if (!entry || std::strcmp(entry, *e) != 0) return false;
  }
  // The count check catches a table longer than environ, such as one still holding
  // OVR_RESET_ADDED. Requiring i > 0 stops an emptied table and an emptied environment from
  // passing together.
  return i == host_env_count() && i > 0;
}

// Every entry of a hook table is null.
template <class Table>
bool table_empty(const Table& table) {
  // Value-initialising the table nulls every member. The byte comparison then demands that every
  // slot is null, including any the test never touched.
  const Table empty{};
  return memcmp(&table, &empty, sizeof table) == 0;
}

// One thing a test might change. change performs it, and clean checks that the reset removed it.
struct ResetCase {
  const char* what;
  std::function<void()> change;  // what a test might have done
  std::function<bool()> clean;   // holds again after the reset
};

// Each case runs alone between two resets, so a case's check sees only its own change undone.
TEST(RuntimeReset, EveryChangeATestMayMakeIsUndone) {
  // Reset first, so the "real" values captured next are the start-up values and not whatever an
  // earlier test left installed.
  runtime_reset();
  // These captured pointers are the baseline for the host-call and allocator cases. A reset that
  // leaves a stub installed fails the matching comparison.
  const auto real_clock = host_api.clock_ms;
  const auto real_key_state = host_keys_api.key_state;
  const auto real_realloc = memory_realloc;
  const auto real_image_realloc = image_realloc;
  const auto real_calloc = handle_list_calloc;
  const auto real_modifiers = key_modifiers_get;
  const auto real_string_realloc = string_mem_realloc;
  const auto real_texture_update = display_texture_update;
  const auto real_cursor_set = mouse_toolkit.cursor_set;
  const auto real_post_redisplay = display_toolkit.post_redisplay;
  const auto real_chain_started = chain_started_hook;
  const auto real_console_present = host_console_api.present;
  const auto real_pointer_move = host_input_api.pointer_move;
  const auto real_process_wait = host_process_api.wait;
  const auto real_cache_free_space = host_shader_cache_api.free_space;
  // now_ns is atomic, so its start value is read with load and later replaced with store.
  const auto real_now_ns = host_sleep_calls.now_ns.load();
  const auto real_listen = net_socket_layer.listen;

  // Cases are grouped by layer: host calls and allocators, core words, screen, display, hooks a
  // test sets, hooks the installers fill, links a set-up makes inside a layer, and open files.
  const ResetCase cases[] = {
      // host calls and allocators
      {"host clock", [] { fake_clock_install(5); }, [&] { return host_api.clock_ms == real_clock; }},
      {"host clock stub", [] { host_api.clock_ms = clock_stub; }, [&] { return host_api.clock_ms == real_clock; }},
      {"host keys", [] { host_keys_api.key_state = key_state_stub; },
       [&] { return host_keys_api.key_state == real_key_state; }},
      {"memory allocator", [] { memory_realloc = realloc_stub; }, [&] { return memory_realloc == real_realloc; }},
      {"image allocator", [] { image_realloc = realloc_stub; }, [&] { return image_realloc == real_image_realloc; }},
      {"handle list allocator", [] { handle_list_calloc = calloc_stub; },
       [&] { return handle_list_calloc == real_calloc; }},
      {"string allocator", [] { string_mem_realloc = realloc_stub; },
       [&] { return string_mem_realloc == real_string_realloc; }},
      {"console host calls", [] { host_console_api.present = console_present_stub; },
       [&] { return host_console_api.present == real_console_present; }},
      {"simulated input host calls", [] { host_input_api.pointer_move = pointer_move_stub; },
       [&] { return host_input_api.pointer_move == real_pointer_move; }},
      {"process host calls", [] { host_process_api.wait = wait_stub; },
       [&] { return host_process_api.wait == real_process_wait; }},
      {"shader cache host calls", [] { host_shader_cache_api.free_space = free_space_stub; },
       [&] { return host_shader_cache_api.free_space == real_cache_free_space; }},
      {"sleep calls", [] { host_sleep_calls.now_ns.store(now_ns_stub); },
       [&] { return host_sleep_calls.now_ns.load() == real_now_ns; }},
      {"key modifiers", [] { key_modifiers_get = modifiers_stub; },
       [&] { return key_modifiers_get == real_modifiers; }},
      {"texture update", [] { display_texture_update = texture_update_stub; },
       [&] { return display_texture_update == real_texture_update; }},
      {"display toolkit", [] { display_toolkit.post_redisplay = post_redisplay_stub; },
       [&] { return display_toolkit.post_redisplay == real_post_redisplay; }},
      {"mouse toolkit", [] { mouse_toolkit.cursor_set = cursor_set_stub; },
       [&] { return mouse_toolkit.cursor_set == real_cursor_set; }},
      {"socket layer", [] { net_socket_layer.listen = listen_stub; },
       [&] { return net_socket_layer.listen == real_listen; }},
      {"chaining's end", [] { chain_started_hook = chain_started_stub; },
       [&] { return chain_started_hook == real_chain_started; }},
      {"the program's environment", [] { host_env_set("OVR_RESET_ADDED", "x"), host_env_unset("PATH"); },
       [] { return process_environment_is_the_tables(); }},
      // core words
      {"pending error", [] { error_raise(ERR_ILLEGAL_FUNCTION_CALL); }, [] { return error_pending.load() == 0; }},
      {"error handler", [] { error_handler_set = 1; }, [] { return error_handler_set.load() == 0; }},
      {"stop request", [] { program_stop = 1; }, [] { return program_stop.load() == 0; }},
      {"program option", [] { option_resizable = 1; }, [] { return option_resizable == 0; }},
      {"random generator", [] { random_next(1, 1); }, [] { return random_state == RANDOM_START_STATE; }},
      {"display rate", [] { display_rate = 30.0; }, [] { return display_rate.load() == 60.0; }},
      {"key trap table", [] { key_trap_defaults_set(); }, [] { return key_definitions[1].key_code == 0; }},
      // screen words
      {"image table", [] { image_alloc(4, 4, 32); }, [] { return image_table.next_unused == 2; }},
      {"print switches", [] { print_control_codes_off = 1; }, [] { return print_control_codes_off == 0; }},
      // display words
      {"held keys", [] { key_held_add(KEY_LEFT_SHIFT); }, [] { return key_held_count() == 0; }},
      {"input devices", [] { input_devices_register_builtin(); }, [] { return device_table.count == 0; }},
      {"window", [] { window_state.exists = 1; }, [] { return window_state.exists.load() == 0; }},
      {"mouse pointer", [] { mouse_pointer_shape = MOUSE_CURSOR_DEFAULT + 1; },
       [] { return mouse_pointer_shape.load() == MOUSE_CURSOR_DEFAULT; }},
      {"console words", [] { console_owned = 1; console_visible = 0; },
       [] { return console_owned == 0 && console_visible == 1; }},
      // upward hooks set by a test
      {"string detach hook", [] { core_hooks.string_field_detach = string_hook_stub; },
       [] { return core_hooks.string_field_detach == nullptr; }},
      {"string store hook", [] { core_hooks.string_field_store = string_hook_stub; },
       [] { return core_hooks.string_field_store == nullptr; }},
      {"seed prompt", [] { core_hooks.random_seed_prompt = seed_prompt_stub; },
       [] { return core_hooks.random_seed_prompt == nullptr; }},
      {"trap handler call", [] { core_hooks.trap_handler = trap_call_stub; },
       [] { return core_hooks.trap_handler == nullptr; }},
      {"printer output", [] { screen_hooks.printer_page_output = page_output_stub; },
       [] { return screen_hooks.printer_page_output == nullptr; }},
      {"window message hook", [] { host_hooks.window_message = message_stub; },
       [] { return host_hooks.window_message == nullptr; }},
      // upward hooks the installers fill
      {"the program's hooks", [] { program_hooks_install(ProgramHooks{nullptr, routine_stub, trap_call_stub}); },
       [] { return table_empty(core_hooks); }},
      {"the display's hooks", [] { display_hooks_install(); },
       [] { return table_empty(host_hooks) && table_empty(core_hooks) && table_empty(screen_hooks); }},
      {"the file layer's hooks", [] { files_hooks_install(); },
       [] { return table_empty(core_hooks) && table_empty(screen_hooks); }},
      // links inside a layer that an area's own set-up makes
      {"function-key line", [] { keyline_init(); }, [] { return screen_keyline_redraw_hook == nullptr; }},
      {"printer page links", [] { printer_page_init(); },
       [] { return print_links.printer_column == nullptr && screen_printer_width_hook == nullptr; }},
      {"console links", [] { console_startup(); },
       [] { return input_console_read_char == nullptr && mouse_console_state_hook == nullptr; }},
      // open files
      {"file records",
       [] { file_number_bind(3, file_record_open_bytes(reinterpret_cast<const uint8_t*>("SCRN:"), 5, 3, 0, HOST_FILE_OPEN_ALWAYS)); },
       [] { return file_record_count == 0 && file_number_record(3) == -1 && file_number_highest() == 0; }},
      {"window links in the key core", [] { window_state_reset(); },
       [] { return key_exit_request_bits == nullptr && key_fullscreen_link.request == nullptr; }},
  };
  // Running the cases in one loop, rather than as separate tests, makes every case use the same
  // reset-change-reset order.
  for (const ResetCase& c : cases) {
    // This reset keeps the previous case's leftovers out of this case's change. Without it, a stub
    // from the case before could still be in place when this case begins.
    runtime_reset();
    c.change();
    // This is the reset under test; it must undo change whatever layer it touched.
    runtime_reset();
    // The case name goes into the failure message, so the one change the reset missed is named.
    EXPECT_TRUE(c.clean()) << c.what;
  }
  // Ends on a reset so that the last case's change cannot reach the next test.
  runtime_reset();
}

// The text-screen set-up must give a fresh page each time, even after output has moved the cursor
// and filled cells.
TEST(RuntimeReset, TheTextScreenStartsAtTheTopLeftOfAnEmptyPage) {
  // The first set-up only makes a page to write on. Its checks repeat the ones that follow and
  // guard against a null image_dest before printing.
  runtime_text_screen_setup();
  ImageRecord* page = image_dest;
  ASSERT_NE(page, nullptr);
  // Printing moves the cursor away from the top left and puts characters in the first cells, so
  // the second set-up has something to clear.
  print_string(string_new_literal("left over"), 1);
  // image_dest is read again after the second set-up because the set-up may have replaced the page
  // record. The old pointer would then describe the page that was printed on.
  runtime_text_screen_setup();
  page = image_dest;
  ASSERT_NE(page, nullptr);
  // 80 by 25 are the expected text-page dimensions after set-up.
  EXPECT_EQ(page->width, 80);
  EXPECT_EQ(page->height, 25);
  // Both the cursor row and column start at 1 here, at the top-left cell.
  EXPECT_EQ(page->cursor_col.load(), 1);
  EXPECT_EQ(page->cursor_row.load(), 1);
  // Cell 0 held the "l" of "left over" before the second set-up, so a blank here shows the page
  // was cleared and not just the cursor moved.
  EXPECT_EQ(page->pixels.load(0), ' ');  // the first cell holds a blank again
  // Neither the set-up nor the print may leave an error pending.
  EXPECT_EQ(error_pending.load(), 0);
  // Reset so the page and cursor state do not carry into other tests.
  runtime_reset();
}

}  // namespace
