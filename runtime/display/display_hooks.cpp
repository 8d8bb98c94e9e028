/*
 * Connects the display layer to the layers below by storing its functions in the host, core and
 * screen hook tables. Once installed, the window layer, core and screen code reach window
 * messages, lock keys, the controller count, the seed prompt, console sleep and echo, hardware
 * images and the console window only through these entries.
 */
#include "runtime/display/display_hooks.h"

#include "runtime/core/core_hooks.h"
#include "runtime/display/console.h"
#include "runtime/display/hardware_image.h"
#include "runtime/display/input_device.h"
#include "runtime/display/key_callbacks.h"
#include "runtime/display/line_input.h"
#include "runtime/display/window.h"
#include "runtime/host/host_hooks.h"
#include "runtime/screen/image.h"
#include "runtime/screen/screen_hooks.h"

// Each store overwrites its entry, so a repeated call writes the same functions again; entries not
// named here keep what they held.
void display_hooks_install() {
  host_hooks.window_message = window_message_hook;
  host_hooks.window_event = window_event_hook;
  host_hooks.window_handle_store = window_handle_store;
  host_hooks.window_resizable_get = window_resizable_get;
  host_hooks.window_redraw_request = window_redraw_request;
  host_hooks.window_wait_abandoned = window_wait_abandoned;
  host_hooks.lock_toggles_changed = lock_keys_changed;

  core_hooks.strig_controller_count = device_controller_count;
  core_hooks.random_seed_prompt = input_seed_prompt;
  core_hooks.time_sleep_console = console_sleep;
  core_hooks.error_assert_console = console_echo;
  // The screen layer's image_block_private goes into core_hooks, not screen_hooks.
  core_hooks.image_block_private = image_block_private;

  // The screen layer's image and console operations go to the display's hardware-image queue and
  // console link functions.
  screen_hooks.image_hardware_copy = hardware_image_copy_from;
  screen_hooks.image_hardware_free = hardware_image_free_request;
  screen_hooks.image_attr_hardware_blend = hardware_image_blend_set;
  screen_hooks.image_attr_hardware_size = hardware_image_size_get;
  screen_hooks.console_size = console_size_get;
  screen_hooks.console_color = console_color_set;
  screen_hooks.console_write = console_link_write;
  screen_hooks.console_cursor_get = console_link_cursor_get;
  screen_hooks.console_cursor_set = console_link_cursor_set;
  screen_hooks.console_columns = console_link_columns;
  screen_hooks.console_clear = console_link_clear;
}
