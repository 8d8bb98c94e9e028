// Chaining: the chaining statement ends the running program and starts
// another one, handing over the current folder and the whole screen state
// (mode, size, font, every page with its pixels and text state, the active
// and visual pages and the palette) through a small hand-over file; the next
// program finds the file's name at the end of its command line behind
// chain_tag, restores the state at start-up and deletes the file.
//
// The hand-over file, "chain" + three digits (100 to 998) + ".tmp", holds
// 32-bit little-endian integers: 512, the folder's length n, the n bytes of
// the folder (no trailing separator, no NUL), the screen block, 0. The
// screen block is a sequence of tags with their values:
//   256 mode           page 0 is a classic screen mode
//   258 columns, rows  after 256 when page 0 is a text page
//   257 mode, w, h     instead of 256: the screen is a program image
//   259 font           page 0's font is a built-in one (below 32)
//   260 page, pixels, the page's 192-byte record   once per page, the
//                      destination page last
//   261 active, visual   selected; a page that does not exist yet is made
//   262 256 palette entries   page 0 has fewer than 4 bytes per pixel
//   511                last
//
// Program names on this host: where a program name would carry ".exe", the
// name on this host is the file name without it. Chaining to "demo.bas" or
// "demo.exe" starts the program file "demo"; the source name stays
// "demo.bas" (the translator's input).
//
// The next program is started with an argument vector, never through a
// shell: its last argument is chain_tag followed by the file's name, so that
// the receiver's command text (its arguments joined with single blanks)
// ends in a blank, the tag and the name. Every move of the hand-over file is
// finished before the next program starts.
//
// The hand-over file is made only under a name that nothing holds, a link
// included, in the current folder, the target folder and the own folder
// (created exclusively, never through a link, readable by its owner only);
// a taken name steps to the next number.
//
// Program thread only. A chaining that starts the next program hands the end
// of the process to the orderly shutdown.
#pragma once

#include <cstdint>
#include <string>

struct StringDescriptor;

// The 20-character marker "(unique-tag:=/@*$+-)".
extern const char chain_tag[];

// Called first thing by the program's routine: reads, applies and deletes a
// hand-over file named at the end of the command text and takes the marker
// and the name off the command text (and the last argument). Only a regular
// file under that name in the current folder is read, for reading only:
// when there is none, or a link, a folder or a device is there, nothing is
// made, read or deleted (no hand-over), and the marker and the name still
// come off the command text. An ordinary start finds no marker and does
// nothing.
void chain_receive();

// The chaining statement: the next program's name (with or without ".bas"
// or ".exe", with or without a folder), optionally followed by arguments.
// Returns only when no program could be started: error 53. An empty text:
// error 53.
void chain_run(StringDescriptor* program_text);

// The screen block of the hand-over file at the current position of an open
// binary file: written from the live screen / read and applied tag by tag.
// The reader answers the last tag it read (511 for a complete block).
void chain_screen_state_write(int32_t number);
int32_t chain_screen_state_read(int32_t number);

// The reader over any byte source: read(context, buffer, count) fills up to
// count bytes and answers how many it gave. Data that ends early ends the
// block (a page whose bytes are cut short keeps what arrived). Tags and
// values are checked before they are applied: an unknown tag, a page number
// outside the page table's range, an image size beyond
// CHAIN_IMAGE_SIZE_MAX or a page that cannot be made ends the block; a
// stored page record only gives the fields that describe the printing and
// drawing state, clamped to the live page (see chain_record_merge).
struct ChainSource {
  int64_t (*read)(void* context, uint8_t* buffer, int64_t count);
  void* context;
};
int32_t chain_screen_block_read(const ChainSource& source);

// The hand-over file's start, before the screen block: the marker (read,
// not checked), the folder's length n and its n bytes. The folder text ends
// at its first zero byte; a negative n counts as 0; a folder of
// CHAIN_FOLDER_MAX bytes or more is passed over unread (no folder) so that
// the source stands at the screen block all the same. False when the data
// ended before the screen block (what arrived of the folder is kept).
bool chain_handover_head_read(const ChainSource& source, std::string* folder);

// Largest width and height of a screen image handed over.
constexpr int32_t CHAIN_IMAGE_SIZE_MAX = 4096;
// The folder texts of the hand-over file are below this length.
constexpr int32_t CHAIN_FOLDER_MAX = 4096;

struct ImageRecord;
// Takes from a stored page record what a program may hand over: colours,
// print region, cursor (clamped to the live page's text grid), cursor shape,
// clear colour, blending, wrap and print mode, the view, window mapping,
// graphics cursor and drawing scale (views clamped to the page, values that
// are not finite dropped). The live record's in-use, kind, size, pixel
// format, mode, flags, font, lock, pixels and palette stay.
void chain_record_merge(ImageRecord* live, const ImageRecord& stored);

// The names of a chaining text, in the program's spelling ("\\" between
// folders): the program (file name and arguments) and the source.
struct ChainNames {
  std::string program;
  std::string source;
};
ChainNames chain_names(const std::string& text);

// "chain" + NNN + ".tmp": NNN is round(fraction x 999), 100 when that is 99
// or less.
std::string chain_file_name(double clock_fraction);

// True when the text ends in a blank-less chain_tag + "chain" + three digits
// + ".tmp" (the last 32 characters).
bool chain_command_has_tag(const std::string& text);

// What happens once the next program has started: by default the program
// asks for its end and its thread stops for good (the orderly shutdown
// ends the process). Tests put a recorder here.
extern void (*chain_started_hook)();
void chain_started_hook_reset();

// The process id of the last program chaining started, 0 before.
extern int64_t chain_started_pid;
