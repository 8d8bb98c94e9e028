#include "runtime/files/chain.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/command_line.h"
#include "runtime/core/error.h"
#include "runtime/core/program.h"
#include "runtime/core/shared_words.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/timing.h"
#include "runtime/files/file_statement.h"
#include "runtime/files/file_system.h"
#include "runtime/files/shell.h"
#include "runtime/host/host.h"
#include "runtime/host/host_chain.h"
#include "runtime/host/host_file.h"
#include "runtime/host/host_fs.h"
#include "runtime/screen/font_statement.h"
#include "runtime/screen/image.h"
#include "runtime/screen/palette.h"
#include "runtime/screen/screen_mode.h"
#include "runtime/screen/text_output.h"

const char chain_tag[] = "(unique-tag:=/@*$+-)";
int64_t chain_started_pid = 0;

namespace {

constexpr int32_t TAG_MODE = 256;
constexpr int32_t TAG_IMAGE = 257;
constexpr int32_t TAG_SIZE = 258;
constexpr int32_t TAG_FONT = 259;
constexpr int32_t TAG_PAGE = 260;
constexpr int32_t TAG_PAGES = 261;
constexpr int32_t TAG_PALETTE = 262;
constexpr int32_t TAG_END = 511;
constexpr int32_t CHAIN_MARKER = 512;
constexpr size_t TAG_LENGTH = 20;          // chain_tag
constexpr size_t COMMAND_SUFFIX = 32;      // tag + "chainNNN.tmp"
constexpr size_t FILE_NAME_LENGTH = 12;    // "chainNNN.tmp"

void chain_started_default() {
  program_exit_requested = 1;
  program_thread_stop();
}

// ---- reading -------------------------------------------------------------------------------

// Reads count bytes; what the source does not give reads as 0 and marks
// the source as ended.
void read_bytes(const ChainSource& in, uint8_t* buffer, int64_t count, bool* ended) {
  const int64_t got = in.read(in.context, buffer, count);
  if (got < count) {
    std::memset(buffer + (got > 0 ? got : 0), 0, size_t(count - (got > 0 ? got : 0)));
    *ended = true;
  }
}

int32_t read_i32(const ChainSource& in, bool* ended) {
  uint8_t b[4] = {0, 0, 0, 0};
  read_bytes(in, b, 4, ended);
  return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

// Reads and drops count bytes.
void skip(const ChainSource& in, int64_t count, bool* ended) {
  uint8_t scratch[4096];
  while (count > 0 && !*ended) {
    const int64_t n = count < int64_t(sizeof scratch) ? count : int64_t(sizeof scratch);
    read_bytes(in, scratch, n, ended);
    count -= n;
  }
}

int64_t file_source_read(void* context, uint8_t* buffer, int64_t count) {
  file_read_block(*static_cast<int32_t*>(context), -1, buffer, count);
  return error_is_pending() ? 0 : file_last_read_bytes;
}

// The hand-over file being received, by its host descriptor.
int64_t hand_over_read(void* context, uint8_t* buffer, int64_t count) {
  const int64_t got = host_chain_file_read(*static_cast<int32_t*>(context), buffer, count);
  return got < 0 ? 0 : got;
}

bool classic_mode(int32_t mode) { return mode == 1 || mode == 2 || (mode >= 7 && mode <= 13); }
bool builtin_font(int32_t font) {
  return font == 8 || font == 9 || font == 14 || font == 15 || font == 16 || font == 17;
}

template <typename T>
T clamp_to(T v, T low, T high) {
  return v < low ? low : v > high ? high : v;
}

// ---- writing --------------------------------------------------------------------------------

// Where the screen block goes: an open file of the program, or the
// hand-over file being made.
struct ChainSink {
  void (*write)(void* context, const uint8_t* bytes, int64_t count);
  void* context;
};

void sink_i32(const ChainSink& out, int32_t value) {
  const uint32_t v = uint32_t(value);
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out.write(out.context, b, 4);
}

void file_sink_write(void* context, const uint8_t* bytes, int64_t count) {
  file_write_block(*static_cast<int32_t*>(context), -1, bytes, count);
}

// The hand-over file: the first host error ends the writing and is kept.
struct HandOverFile {
  int32_t fd;
  int32_t error;
};

void hand_over_write(void* context, const uint8_t* bytes, int64_t count) {
  auto* f = static_cast<HandOverFile*>(context);
  if (f->error == 0) f->error = host_chain_file_write(f->fd, bytes, count);
}

// The first page number whose slot is the given one, 0 when none.
int32_t page_of_slot(int32_t slot) {
  for (int32_t p = 0; p < page_table.count; p++)
    if (page_table.slots[p] == slot && slot != 0) return p;
  return 0;
}

void write_page(const ChainSink& out, int32_t page) {
  const ImageRecord* r = image_record(page_slot(page));
  sink_i32(out, TAG_PAGE);
  sink_i32(out, page);
  // The page may be the shown one, which the frame builder reads meanwhile;
  // this thread alone writes its bytes, so they are copied out plainly.
  std::vector<uint8_t> bytes(image_pixel_bytes(r));
  shared_read_by_writer(bytes.data(), r->pixels, bytes.size());
  out.write(out.context, bytes.data(), int64_t(bytes.size()));
  // The record as it stands: its words too are written by this thread only.
  out.write(out.context, reinterpret_cast<const uint8_t*>(r), int64_t(sizeof(ImageRecord)));
}

void screen_block_write(const ChainSink& out) {
  const ImageRecord* page0 = image_record(page_slot(0));
  if (!page0) return;
  if (screen_is_image) {
    sink_i32(out, TAG_IMAGE);
    sink_i32(out, page0->mode);
    sink_i32(out, page0->width);
    sink_i32(out, page0->height);
  } else {
    sink_i32(out, TAG_MODE);
    sink_i32(out, page0->mode);
    if (page0->is_text) {
      sink_i32(out, TAG_SIZE);
      sink_i32(out, page0->width);
      sink_i32(out, page0->height);
    }
  }
  if (page0->font < 32) {
    sink_i32(out, TAG_FONT);
    sink_i32(out, int32_t(page0->font));
  }
  int32_t dest_page = -1;
  for (int32_t p = 0; p < page_table.count; p++) {
    if (!page_table.slots[p]) continue;
    if (page_table.slots[p] == image_dest_slot && dest_page < 0) {
      dest_page = p;
      continue;
    }
    write_page(out, p);
  }
  if (dest_page >= 0) write_page(out, dest_page);
  sink_i32(out, TAG_PAGES);
  sink_i32(out, page_of_slot(image_dest_slot));
  sink_i32(out, page_of_slot(image_display_slot.load()));
  if (page0->bytes_per_pixel < 4 && page0->palette) {
    sink_i32(out, TAG_PALETTE);
    for (int32_t i = 0; i < PALETTE_ENTRIES; i++) sink_i32(out, int32_t(page0->palette.load(i) | 0xFF000000u));
  }
  sink_i32(out, TAG_END);
}

// The runtime error for a hand-over file that could not be made, as the
// open statement gives it for the host's error.
int32_t hand_over_create_error(int32_t host_error) {
  switch (host_error) {
    case ENOENT:
    case ENOTDIR: return ERR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERR_PERMISSION_DENIED;
    default: return ERR_FILE_NOT_FOUND;
  }
}

// ---- names ----------------------------------------------------------------------------------------

bool reads_as(const std::string& t, size_t at, const char* word) {
  if (at + 3 > t.size()) return false;
  for (size_t i = 0; i < 3; i++) {
    char c = t[at + i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

std::string to_program_spelling(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// A program-spelled path in host spelling.
std::string host_spelling(const std::string& s) {
  std::string h = s;
  for (char& c : h)
    if (c == '\\') c = '/';
  return h;
}

// Starts folder + program with the hand-over argument; true when it started.
// The program name holds the file and its arguments, split as the shell
// splits a parameter text.
bool launch(const std::string& folder, const std::string& program, const std::string& file_name) {
  std::vector<std::string> words = shell_parameters_split(program);
  if (words.empty()) return false;
  words[0] = host_spelling(folder + words[0]);
  words.push_back(std::string(chain_tag) + file_name);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int64_t pid = host_chain_start(argv[0], argv.data());
  if (pid <= 0) return false;
  chain_started_pid = pid;
  return true;
}

// The executable's folder with its trailing "/".
std::string own_folder() {
  const std::string folder = host_exe_folder();
  return folder.empty() || folder == "/" ? folder : folder + "/";
}

std::string current_folder() {
  static char path[65536];
  const size_t n = host_current_dir(path, sizeof path);
  return std::string(path, n);
}

}  // namespace

void (*chain_started_hook)() = chain_started_default;

void chain_started_hook_reset() { chain_started_hook = chain_started_default; }

// ---- the stored page record ------------------------------------------------------------------

void chain_record_merge(ImageRecord* live, const ImageRecord& stored) {
  const TextGrid grid = text_grid_of(live);
  const int32_t columns = grid.columns > 0 ? grid.columns : 1;
  const int32_t rows = grid.rows > 0 ? grid.rows : 1;
  if (live->is_text) {
    if (stored.fg_color <= 255) live->fg_color = stored.fg_color;
    if (stored.bg_color <= 255) live->bg_color = stored.bg_color;
    if (stored.last_color <= 255) live->last_color = stored.last_color;
  } else {
    live->fg_color = stored.fg_color & live->color_mask;
    live->bg_color = stored.bg_color & live->color_mask;
    live->last_color = stored.last_color & live->color_mask;
  }
  const int16_t top = clamp_to<int16_t>(stored.region_top, 1, int16_t(std::min(rows, 32767)));
  const int16_t bottom = clamp_to<int16_t>(stored.region_bottom, 1, int16_t(std::min(rows, 32767)));
  if (top <= bottom) {
    live->region_top = top;
    live->region_bottom = bottom;
  }
  // The page may be the shown one, whose cursor words the frame builder
  // reads: they are stored as shared words.
  live->cursor_visible.store(stored.cursor_visible.load() ? 1 : 0);
  live->cursor_start.store(stored.cursor_start.load() & 31);
  live->cursor_stop.store(stored.cursor_stop.load() & 31);
  live->clear_color = stored.clear_color;
  live->blend_off = stored.blend_off ? 1 : 0;
  const uint8_t pending_wrap = stored.pending_wrap.load();
  image_cursor_put(live, clamp_to<int16_t>(stored.cursor_col.load(), 1, int16_t(std::min(columns, 32767))),
                   clamp_to<int16_t>(stored.cursor_row.load(), 1, int16_t(std::min(rows, 32767))),
                   pending_wrap <= 2 ? pending_wrap : 0);
  if (stored.print_mode >= 1 && stored.print_mode <= 3) live->print_mode = stored.print_mode;

  // The view: inside the page and not turned round, else the live one.
  const int32_t w = live->width, h = live->height;
  if (stored.view_x1 >= 0 && stored.view_x1 <= stored.view_x2 && stored.view_x2 < w &&
      stored.view_y1 >= 0 && stored.view_y1 <= stored.view_y2 && stored.view_y2 < h) {
    live->view_x1 = stored.view_x1;
    live->view_y1 = stored.view_y1;
    live->view_x2 = stored.view_x2;
    live->view_y2 = stored.view_y2;
    if (stored.view_origin_x >= 0 && stored.view_origin_x < w) live->view_origin_x = stored.view_origin_x;
    if (stored.view_origin_y >= 0 && stored.view_origin_y < h) live->view_origin_y = stored.view_origin_y;
  }
  const float stored_floats[] = {stored.gcursor_x,       stored.gcursor_y,       stored.window_scale_x,
                                 stored.window_scale_y,  stored.window_offset_x, stored.window_offset_y,
                                 stored.world_x1,        stored.world_y1,        stored.world_x2,
                                 stored.world_y2};
  bool all_finite = true;
  for (float f : stored_floats) all_finite = all_finite && std::isfinite(f);
  if (all_finite && stored.coord_mode <= COORD_WINDOW) {
    live->gcursor_x = stored.gcursor_x;
    live->gcursor_y = stored.gcursor_y;
    live->coord_mode = stored.coord_mode;
    live->window_scale_x = stored.window_scale_x;
    live->window_scale_y = stored.window_scale_y;
    live->window_offset_x = stored.window_offset_x;
    live->window_offset_y = stored.window_offset_y;
    live->world_x1 = stored.world_x1;
    live->world_y1 = stored.world_y1;
    live->world_x2 = stored.world_x2;
    live->world_y2 = stored.world_y2;
  }
  if (std::isfinite(stored.draw_angle)) live->draw_angle = stored.draw_angle;
  if (std::isfinite(stored.draw_scale)) live->draw_scale = stored.draw_scale;
}

// ---- the screen block ---------------------------------------------------------------------------

int32_t chain_screen_block_read(const ChainSource& in) {
  bool ended = false;
  int32_t tag = read_i32(in, &ended);
  for (;;) {
    // A block cut short ends where the data ends; so does any error.
    if (ended || error_is_pending()) return tag;
    switch (tag) {
      case TAG_MODE: {
        const int32_t mode = read_i32(in, &ended);
        if (ended || (mode != 0 && !classic_mode(mode))) return tag;
        if (mode != 0) screen_set(mode, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
        tag = read_i32(in, &ended);
        if (tag == TAG_SIZE && !ended) {
          const int32_t columns = read_i32(in, &ended);
          const int32_t rows = read_i32(in, &ended);
          if (ended || columns < 1 || columns > 255 || rows < 1 || rows > 255) return TAG_SIZE;
          screen_width_set(WIDTH_KIND_SCREEN, columns, rows, 0, 0, WIDTH_COLUMNS_GIVEN | WIDTH_ROWS_GIVEN);
          tag = read_i32(in, &ended);
        }
        continue;
      }
      case TAG_IMAGE: {
        const int32_t mode = read_i32(in, &ended);
        const int32_t width = read_i32(in, &ended);
        const int32_t height = read_i32(in, &ended);
        if (ended || (mode != 256 && mode != 32) || width < 1 || width > CHAIN_IMAGE_SIZE_MAX ||
            height < 1 || height > CHAIN_IMAGE_SIZE_MAX)
          return tag;
        const int32_t handle = image_new(width, height, mode, 1);
        if (handle >= -1) return tag;
        screen_set(handle, 0, 0, 0, 0, SCREEN_MODE_GIVEN);
        break;
      }
      case TAG_FONT: {
        const int32_t font = read_i32(in, &ended);
        if (ended) return tag;
        if (builtin_font(font) && uint32_t(font) != image_dest->font) font_set(font, 0, 0);
        break;
      }
      case TAG_PAGE: {
        const int32_t page = read_i32(in, &ended);
        if (ended || page < 0 || page > PAGE_NUMBER_MAX) return tag;
        screen_set(0, 0, page, page, 0, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);
        ImageRecord* live = image_record(page_slot(page));
        if (error_is_pending() || !live || !live->in_use || !live->pixels) return tag;
        // Read aside first: the page may be the shown one, whose bytes are
        // stored through shared_copy.
        std::vector<uint8_t> bytes(image_pixel_bytes(live));
        read_bytes(in, bytes.data(), int64_t(bytes.size()), &ended);
        shared_copy(live->pixels, bytes.data(), bytes.size());
        ImageRecord stored;
        read_bytes(in, reinterpret_cast<uint8_t*>(&stored), int64_t(sizeof stored), &ended);
        if (ended) return tag;
        chain_record_merge(live, stored);
        break;
      }
      case TAG_PAGES: {
        const int32_t active = read_i32(in, &ended);
        const int32_t visual = read_i32(in, &ended);
        if (ended || active < 0 || active > PAGE_NUMBER_MAX || visual < 0 || visual > PAGE_NUMBER_MAX)
          return tag;
        // The page statement makes a page that does not exist yet.
        screen_set(0, 0, active, visual, 0, SCREEN_ACTIVE_GIVEN | SCREEN_VISUAL_GIVEN);
        break;
      }
      case TAG_PALETTE: {
        uint32_t entries[PALETTE_ENTRIES];
        for (uint32_t& e : entries) e = uint32_t(read_i32(in, &ended));
        if (ended) return tag;
        const ImageRecord* page0 = image_record(page_slot(0));
        if (page0 && page0->palette)
          for (int32_t i = 0; i < PALETTE_ENTRIES; i++) page0->palette.store(i, entries[i]);
        break;
      }
      default: return tag;  // 511 at the end; anything else ends a broken block
    }
    tag = read_i32(in, &ended);
  }
}

int32_t chain_screen_state_read(int32_t number) {
  if (error_is_pending()) return 0;
  ChainSource in{file_source_read, &number};
  return chain_screen_block_read(in);
}

void chain_screen_state_write(int32_t number) {
  if (error_is_pending()) return;
  screen_block_write(ChainSink{file_sink_write, &number});
}

// ---- receiving ---------------------------------------------------------------------------------

bool chain_handover_head_read(const ChainSource& in, std::string* folder) {
  bool ended = false;
  read_i32(in, &ended);  // the marker 512
  int32_t length = read_i32(in, &ended);
  folder->clear();
  if (length < 0) length = 0;
  if (length >= CHAIN_FOLDER_MAX) {
    skip(in, length, &ended);  // no folder change; the block stays aligned
  } else if (length > 0) {
    folder->resize(size_t(length));
    read_bytes(in, reinterpret_cast<uint8_t*>(folder->data()), length, &ended);
    folder->resize(strnlen(folder->c_str(), folder->size()));
  }
  return !ended;
}

bool chain_command_has_tag(const std::string& text) {
  if (text.size() < COMMAND_SUFFIX) return false;
  const std::string tail = text.substr(text.size() - COMMAND_SUFFIX);
  if (tail.compare(0, TAG_LENGTH, chain_tag) != 0) return false;
  if (tail.compare(TAG_LENGTH, 5, "chain") != 0) return false;
  for (size_t i = TAG_LENGTH + 5; i < TAG_LENGTH + 8; i++)
    if (tail[i] < '0' || tail[i] > '9') return false;
  return tail.compare(COMMAND_SUFFIX - 4, 4, ".tmp") == 0;
}

void chain_receive() {
  if (error_is_pending() || !command_line_text) return;
  const std::string text(reinterpret_cast<const char*>(command_line_text->data),
                         size_t(command_line_text->length));
  if (!chain_command_has_tag(text)) return;
  const std::string name = text.substr(text.size() - FILE_NAME_LENGTH);

  // Only a regular file under that name is a hand-over: nothing is made
  // when there is none, and a link, a folder or a device is left as it is
  // and taken as no hand-over.
  int32_t fd = host_chain_file_open_read(name.c_str());
  if (fd >= 0) {
    ChainSource in{hand_over_read, &fd};
    std::string folder;
    if (chain_handover_head_read(in, &folder)) chain_screen_block_read(in);
    host_chain_file_close(fd);

    // The file goes whatever its contents were.
    if (!error_is_pending()) {
      StringDescriptor* pattern = string_new_copy(name.data(), uint32_t(name.size()));
      file_kill_matching(pattern);
      string_free(pattern);
    }
    if (!folder.empty()) host_change_dir(host_spelling(folder).c_str());
  }

  // The command text without the blank, the tag and the name; the last
  // argument when it is the tag and the name.
  size_t keep = text.size() - COMMAND_SUFFIX;
  if (keep > 0) keep--;
  string_assign(command_line_text, string_new_copy(text.data(), uint32_t(keep)));
  if (program_argc > 1 && program_argv &&
      std::strcmp(program_argv[program_argc - 1], text.c_str() + text.size() - COMMAND_SUFFIX) == 0)
    program_argc--;
}

// ---- chaining ------------------------------------------------------------------------------------

ChainNames chain_names(const std::string& text) {
  ChainNames names;
  // The file name starts after the last separator before the first blank
  // (a dot in a folder name does not count).
  const size_t blank = text.find(' ', 1);
  const std::string head = text.substr(0, blank);
  const size_t last_separator = head.find_last_of("\\/:");
  const size_t name_start = last_separator == std::string::npos ? 0 : last_separator + 1;
  const size_t dot = text.find('.', name_start);
  if (dot != std::string::npos && reads_as(text, dot + 1, "BAS")) {
    names.source = text.substr(0, dot + 4);
    names.program = text.substr(0, dot) + text.substr(dot + 4);
  } else if (dot != std::string::npos && reads_as(text, dot + 1, "EXE")) {
    names.program = text.substr(0, dot) + text.substr(dot + 4);
    names.source = text.substr(0, dot) + ".bas";
  } else {
    const std::string name = text.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : text.substr(blank);
    names.program = name + (rest.empty() ? "" : " ") + rest;
    names.source = name + ".bas";
  }
  names.program = to_program_spelling(names.program);
  names.source = to_program_spelling(names.source);
  return names;
}

std::string chain_file_name(double clock_fraction) {
  double scaled = std::nearbyint(clock_fraction * 999.0);
  if (!(scaled > 99.0)) scaled = 100.0;
  if (scaled > 998.0) scaled = 998.0;
  return "chain" + std::to_string(int32_t(scaled)) + ".tmp";
}

namespace {

// The hand-over name after name: the next number, from 998 back to 100.
std::string chain_file_name_next(const std::string& name) {
  int32_t n = std::atoi(name.c_str() + 5) + 1;
  if (n > 998) n = 100;
  return "chain" + std::to_string(n) + ".tmp";
}

}  // namespace

void chain_run(StringDescriptor* program_text) {
  if (error_is_pending()) return;
  const std::string text(reinterpret_cast<const char*>(program_text->data), size_t(program_text->length));
  if (text.empty()) {
    error_raise(ERR_FILE_NOT_FOUND);
    return;
  }
  ChainNames names = chain_names(text);

  // The target folder: the source name's folder part ("\\" after a drive's
  // ":"), taken off both names; none means the current folder.
  std::string target;
  bool move = true;
  const size_t cut = names.source.find_last_of("\\/:");
  if (cut != std::string::npos) {
    target = names.source.substr(0, cut + 1);
    if (target.back() == ':') target += '\\';
    names.source.erase(0, cut + 1);
    names.program.erase(0, std::min(cut + 1, names.program.size()));
  } else {
    target = to_program_spelling(current_folder()) + "\\";
    move = false;
  }
  const std::string own = own_folder();

  // A hand-over name from the clock, stepped on while the name is taken
  // here or in any folder the file passes through: another program chaining
  // at the same moment must not lose its file to this one, and a link
  // planted under the name (in a folder others may write) is never
  // followed. The file is made here only where nothing has its name.
  const std::string target_host = host_spelling(target);
  auto taken_on_the_way = [&](const std::string& name) {
    return host_chain_name_taken((target_host + name).c_str()) || host_chain_name_taken((own + name).c_str());
  };
  const double fraction = double(time_ms_since_midnight() % 1000) / 1000.0;
  std::string file_name = chain_file_name(fraction);
  int32_t fd = -EEXIST;
  for (int32_t tries = 0; tries < 899; tries++) {
    if (!taken_on_the_way(file_name)) {
      fd = host_chain_file_create(file_name.c_str());
      if (fd >= 0 || (fd != -EEXIST && fd != -ELOOP)) break;
    }
    file_name = chain_file_name_next(file_name);
  }
  if (fd < 0) {
    error_raise(hand_over_create_error(-fd));
    return;
  }

  // Write it.
  std::string folder_text = target;
  while (folder_text.size() > 1 && (folder_text.back() == '\\' || folder_text.back() == '/'))
    folder_text.pop_back();
  HandOverFile file{fd, 0};
  const ChainSink out{hand_over_write, &file};
  sink_i32(out, CHAIN_MARKER);
  sink_i32(out, int32_t(folder_text.size()));
  out.write(out.context, reinterpret_cast<const uint8_t*>(folder_text.data()), int64_t(folder_text.size()));
  screen_block_write(out);
  sink_i32(out, 0);
  const int32_t closed = host_chain_file_close(fd);
  if (file.error || closed) {
    host_file_remove(file_name.c_str());
    error_raise(ERR_PATH_FILE_ACCESS);
    return;
  }

  // A move never replaces a file: another program chaining at the same
  // moment may have put its own hand-over file in the folder under the same
  // name. Then the file takes the next name free on its way, where it lies,
  // and moves again. True when moved; where and file_name follow the file.
  std::string where = file_name;
  auto move_into = [&](const std::string& folder) {
    const std::string from_folder = where.substr(0, where.size() - file_name.size());
    for (int32_t tries = 0; tries < 899; tries++) {
      const int32_t e = host_fs_move(where.c_str(), (folder + file_name).c_str());
      if (e == 0) {
        where = folder + file_name;
        return true;
      }
      if (e != EEXIST) return false;
      std::string next = file_name;
      for (int32_t steps = 0; steps < 899; steps++) {
        next = chain_file_name_next(next);
        if (!taken_on_the_way(next) && !host_chain_name_taken((from_folder + next).c_str())) break;
      }
      if (host_fs_move(where.c_str(), (from_folder + next).c_str()) == 0) {
        where = from_folder + next;
        file_name = next;
      }
    }
    return false;
  };

  // Into the target folder, finished before anything starts.
  if (move) move_into(target_host);

  bool started = launch(target, names.program, file_name);
  if (!started) {
    // The program in the own folder, with the file beside it.
    if (where != own + file_name) move_into(own);
    started = launch(own, names.program, file_name);
  }
  if (!started) {
    // Translate the source into the own folder first.
    std::string translator = own + "lorq";
    std::string option = "-c";
    std::string source = host_spelling(target + names.source);
    char* argv[] = {translator.data(), option.data(), source.data(), nullptr};
    host_chain_run_wait(translator.c_str(), argv);
    started = launch(own, names.program, file_name);
  }
  if (started) {
    chain_started_hook();
    return;
  }
  host_file_remove(where.c_str());
  host_file_remove(file_name.c_str());
  error_raise(ERR_FILE_NOT_FOUND);
}
