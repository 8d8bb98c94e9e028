// The session, statement by statement, in the shape the statement protocol
// (runtime/core/statement.h) gives every routine.
#include "app/session.h"

#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/number_text.h"
#include "runtime/core/program.h"
#include "runtime/core/statement.h"
#include "runtime/core/string_engine.h"
#include "runtime/core/string_ops.h"
#include "runtime/display/line_input.h"
#include "runtime/display/window.h"
#include "runtime/files/chain.h"
#include "runtime/files/file_statement.h"
#include "runtime/host/host.h"
#include "runtime/program/shutdown.h"
#include "runtime/screen/image.h"
#include "runtime/screen/printer_page.h"
#include "runtime/screen/text_output.h"
#include "runtime/screen/text_screen.h"

// The canned site names that the VPN and browser parts compare answers with. The comparison is
// exact, through is().
const char* const session_vpn_site = "ovrin.os";
const char* const session_first_site = "vazir.net";
const char* const session_second_site = "irov.am";
const char* const session_third_site = "youtube.com";

// The clear statement calls through this pointer, which starts as screen_clear.
// session_variables_forget sets it back to screen_clear, so a replacement installed for one run
// does not last into the next.
void (*session_screen_clear)(int32_t method, uint32_t colour, int32_t mask) = screen_clear;

namespace {

// The routine's temporary-string mark, saved by its prologue.
uint32_t mark;

// The routine's variables: permanent strings and 16-bit integers from the
// static pool, made once and kept across a re-entry.
struct SessionVariables {
  // Each answer is filled by one input statement and then only compared with is(). run_answer and
  // password_answer are read again and again until one equals "qv".
  StringDescriptor* run_answer;
  StringDescriptor* password_answer;
  StringDescriptor* today_answer;
  StringDescriptor* vpn_app_answer;
  StringDescriptor* vpn_site_answer;
  StringDescriptor* open_answer;
  // These are two 2-byte slots from the static pool, read by input with type 16. The calculator
  // widens them to 32 bits before adding.
  int16_t* number_a;
  int16_t* number_b;
  StringDescriptor* exit_answer;
  StringDescriptor* site_answer;
  StringDescriptor* write_text;
  StringDescriptor* name_answer;
  StringDescriptor* cool_answer;
  StringDescriptor* back_answer;
};
// Holds only pointers, and variables_make sets all of them on the first run. Before that they are
// null because the struct is a namespace global.
SessionVariables v;
// A memory lock of scope type, made once in the prologue together with the variables.
MemLock* scope_token;
// Set by the first program_main and cleared by session_variables_forget. program_variables_reset
// empties the variables only while this is set, so it never follows the null pointers of a fresh
// start.
bool variables_made = false;

// The input statement's target slots (one target per input here).
void* slot_address[2];
// The prologue points input_slots at these two arrays with capacity 1. input() then fills index 1
// before every read.
TypeDescriptor slot_type[2];

// The statement protocol with this routine's mark.
template <typename Body>
void statement(int32_t line, Body body) {
  // Every helper passes the routine's saved temporary-string mark along with the statement's line
  // number.
  statement_run(mark, line, body);
}

void boundary(int32_t line) { statement_boundary(mark, line); }

template <typename Condition>
bool decide(int32_t line, Condition condition) {
  // Returns statement_decide's verdict on the condition, and the caller branches on it.
  return statement_decide(mark, line, condition);
}

// The answer is exactly the text (case matters, nothing is trimmed).
int32_t is(StringDescriptor* answer, const char* text) { return string_equal(answer, string_new_literal(text)); }

// Prints one item through a working string: the wrap check, the text.
void print_item(StringDescriptor* text) {
  // The item is copied into a working string, so the wrap check and the print act on the copy. If
  // the copy raised an error, nothing is printed, but the work string is freed either way.
  StringDescriptor* work = string_new(0, false);
  string_assign(work, text);
  if (!error_is_pending()) {
    print_wrap_check(work);
    print_string(work, 0);
  }
  string_free(work);
}

// The print statement of one text, with a line end.
void print_line(int32_t line, const char* text) {
  statement(line, [&] {
    print_item(string_new_literal(text));
    // Printing the empty string with flag 1 ends the line. This is skipped when the item raised an
    // error.
    if (!error_is_pending()) print_string(string_empty, 1);
  });
}

// The input statement: the prompt as stored, one target.
void input(int32_t line, const char* prompt, void* target, TypeDescriptor type) {
  statement(line, [&] {
    // The prompt is printed with flag 0, so the typed answer follows on the same line.
    print_string(string_new_literal(prompt), 0);
    input_slots.address[1] = target;
    input_slots.type[1] = type;
    input_read_variables(1, 1);
    // Checked after the read, so a stop requested during input ends the program thread before any
    // later statement.
    if (program_stop) program_thread_stop();
  });
}

void input_text(int32_t line, const char* prompt, StringDescriptor* target) {
  input(line, prompt, target, INPUT_TYPE_STRING);
}

void clear_screen(int32_t line) {
  // Method 0, colour 0 and mask 0 are passed through the replaceable pointer.
  statement(line, [] { session_screen_clear(0, 0, 0); });
}

// ---- the parts of the session ---------------------------------------------------------------------------

void first_menu() {
  print_line(41, "start Save-Mode...");
  input_text(42, "cd:LineModeVPN, SuperSuperAntivirus, SuperExplorer what open: ", v.vpn_app_answer);
  // The three app checks do not depend on each other, with no else between them. Any answer other
  // than the three exact names prints nothing.
  if (decide(44, [] { return is(v.vpn_app_answer, "LineModeVPN"); })) {
    print_line(45, "Welcome to VPN");
    input_text(46, "Website: ", v.vpn_site_answer);
    if (decide(47, [] { return is(v.vpn_site_answer, session_vpn_site); })) {
      print_line(48, "This Website scanned your Pc");
      print_line(49, "your device have no Viruses");
    }
    // The boundary for the end of the block runs whether or not the branch was taken.
    boundary(50);
  }
  boundary(51);
  if (decide(52, [] { return is(v.vpn_app_answer, "SuperSuperAntivirus"); })) {
    print_line(53, "Your Pc has scanned");
    print_line(54, "Viruses found: 0");
    print_line(55, "Pc is clean");
  }
  boundary(56);
  if (decide(58, [] { return is(v.vpn_app_answer, "SuperExplorer"); })) {
    print_line(59, "Welcome to the saver Version of Explorer");
    print_line(60, "Viruses: 0");
    print_line(61, "Data: 15");
  }
  boundary(62);
}

void calculator() {
  for (;;) {
    // The loop repeats until the exit answer is exactly "Y". An answer of "y" or "N" asks for two
    // new numbers.
    boundary(85);
    input(86, "give me a number: ", v.number_a, 16);
    input(87, "give me another number: ", v.number_b, 16);
    // The sum of the two values widened to 32 bits, as a number text and one space.
    statement(88, [] {
      // The sum is widened so it cannot overflow 16 bits. For example, 30000 + 30000 gives 60000,
      // which no int16 could hold.
      int32_t sum = int32_t(*v.number_a) + int32_t(*v.number_b);
      // For inputs 5 and 7, this prints the number text of 12 followed by one space, then ends the
      // line.
      print_item(string_concat(number_str_int64(sum), string_new_literal(" ")));
      if (!error_is_pending()) print_string(string_empty, 1);
    });
    input_text(89, "exit Y/N: ", v.exit_answer);
    if (decide(90, [] { return is(v.exit_answer, "Y"); })) break;
  }
}

void browser() {
  print_line(94, "about:blank");
  input_text(95, "Website: ", v.site_answer);
  if (decide(96, [] { return is(v.site_answer, session_first_site); }))
    print_line(97, "official Website of OvrinOS All Versions: OvrinOS 1.0 OvrinSE");
  boundary(98);
  if (decide(100, [] { return is(v.site_answer, session_second_site); }))
    print_line(101, " this is the first Website");
  boundary(102);
  if (decide(104, [] { return is(v.site_answer, session_third_site); })) {
    print_line(105, "Youtube");
    print_line(106, "how to delete Viruses");
    print_line(107, "from Harvlow");
  }
  boundary(108);
}

void game() {
  print_line(116, "Welcome to the Game");
  input_text(117, "Enter your name: ", v.name_answer);
  statement(118, [] {
    print_item(string_new_literal("Hello"));
    // Moves to the next print zone between "Hello" and the name.
    if (!error_is_pending()) print_next_zone();
    print_item(v.name_answer);
    if (!error_is_pending()) print_string(string_empty, 1);
  });
  input_text(119, "Its a very cool day today Yes or No: ", v.cool_answer);
  if (decide(120, [] { return is(v.cool_answer, "Yes"); })) {
    print_line(121, "yes its very cool lets have fun togehter:)");
    print_line(122, "You and your Friend playing Football");
    input_text(123, "that was cool come you back?: ", v.back_answer);
    // back_answer is checked in lower case. Any other answer prints nothing and ends the game
    // after the boundaries.
    if (decide(125, [] { return is(v.back_answer, "yes"); })) print_line(126, "yay see you later");
    boundary(127);
    if (decide(129, [] { return is(v.back_answer, "no"); })) print_line(130, "oh ok bye:(");
    boundary(131);
  }
  boundary(132);
  // This check runs after the Yes block. An answer other than "Yes" or "No" prints nothing.
  if (decide(134, [] { return is(v.cool_answer, "No"); })) print_line(135, "i hate you :(");
  boundary(136);
}

void variables_make() {
  // Makes twelve empty permanent strings, one for each answer field.
  for (StringDescriptor** s : {&v.run_answer, &v.password_answer, &v.today_answer, &v.vpn_app_answer,
                               &v.vpn_site_answer, &v.open_answer, &v.exit_answer, &v.site_answer,
                               &v.write_text, &v.name_answer, &v.cool_answer, &v.back_answer})
    *s = string_new(0, false);
  // Each integer gets its own 2-byte static-pool slot, starting at 0.
  for (int16_t** n : {&v.number_a, &v.number_b}) {
    *n = static_cast<int16_t*>(static_pool_alloc(2));
    **n = 0;
  }
}

}  // namespace

void program_variables_reset() {
  if (variables_made) {
    for (StringDescriptor* s : {v.run_answer, v.password_answer, v.today_answer, v.vpn_app_answer,
                                v.vpn_site_answer, v.open_answer, v.exit_answer, v.site_answer, v.write_text,
                                v.name_answer, v.cool_answer, v.back_answer})
      s->length = 0;
    *v.number_a = 0;
    *v.number_b = 0;
  }
  // Files, the printer page, images and the error-handler flags are reset even when no variables
  // were made.
  file_close_all();
  printer_page_release();
  image_free_user_all();
  error_handler_set = 0;
  error_in_handler = 0;
}

void program_divide_by_zero_handler() { error_critical(ERR_DIVISION_BY_ZERO); }

void program_options_apply() { option_resizable = 1; }

// The thread argument is ignored.
void program_thread_entry(void*) { program_main(nullptr); }

void session_variables_forget() {
  variables_made = false;
  session_screen_clear = screen_clear;
}

void program_main(void*) {
  // Prologue.
  program_start_hook();
  // The handler is installed before any statement, so a division fault anywhere in the routine
  // reaches it.
  host_arith_fault_install(program_divide_by_zero_handler);
  // The mark is saved before the first statement. Every statement helper then passes this same
  // value.
  mark = string_temp_count;
  // Only the first run makes the variables and points input_slots at this routine's slot arrays. A
  // re-entry keeps both.
  if (!variables_made) {
    variables_made = true;
    scope_token = mem_lock_new();
    scope_token->type = MEM_LOCK_SCOPE;
    variables_make();
    input_slots.address = slot_address;
    input_slots.type = slot_type;
    input_slots.capacity = 1;
  }
  // A pending error jump back into the routine exits the process with code 99, since there is no
  // handler to resume in.
  if (error_jump) {
    error_jump = 0;
    host_exit(99);  // the routine has no error handler
  }
  chain_receive();  // a chaining hand-over file named on the command line

  statement(5, [] { window_title_set(string_new_literal("OvrinOS Vazir Irovava")); });
  for (int32_t line = 6; line <= 23; line++) boundary(line);
  print_line(24, "Harvlow");
  print_line(25, "Loading Complete...");
  print_line(26, "Run Complete...");
  print_line(27, "Finished...");
  for (;;) {
    boundary(28);
    input_text(29, "run/start: ", v.run_answer);
    if (decide(30, [] { return is(v.run_answer, "qv"); })) break;
  }
  clear_screen(31);
  boundary(32);
  print_line(33, "Welcome to OvrinOS Vazir Irovava");
  for (;;) {
    boundary(34);
    input_text(35, "Password: ", v.password_answer);
    if (decide(36, [] { return is(v.password_answer, "qv"); })) break;
  }
  boundary(37);
  input_text(38, "What doing today: ", v.today_answer);
  boundary(39);
  // After "qv" the "cd" menu is skipped, so open_answer keeps its earlier value, which is empty
  // after a make or a reset. In that case none of the app checks below match.
  if (decide(40, [] { return is(v.today_answer, "qv"); })) first_menu();
  boundary(63);
  boundary(64);
  boundary(65);
  if (decide(66, [] { return is(v.today_answer, "cd"); })) {
    print_line(67, "cd: SuperAntivirus, Explorer, Calculator, LineMode, Writer, Game");
    input_text(68, "What open: ", v.open_answer);
  }
  boundary(69);
  // The screen is cleared whether or not the "cd" menu was shown.
  clear_screen(70);
  boundary(71);
  if (decide(72, [] { return is(v.open_answer, "SuperAntivirus"); })) {
    print_line(73, "super scan finished");
    print_line(74, "no viruses found");
  }
  boundary(75);
  boundary(76);
  if (decide(77, [] { return is(v.open_answer, "Explorer"); })) {
    print_line(78, "Welcome to the Explorer");
    print_line(79, "Documents: Welcome.lo");
    print_line(80, "Music:");
    print_line(81, "pictures:");
  }
  boundary(82);
  boundary(83);
  if (decide(84, [] { return is(v.open_answer, "Calculator"); })) calculator();
  boundary(91);
  boundary(92);
  if (decide(93, [] { return is(v.open_answer, "LineMode"); })) browser();
  boundary(109);
  boundary(110);
  // The text is read into write_text, and nothing in the routine prints it.
  if (decide(111, [] { return is(v.open_answer, "Writer"); })) input_text(112, "Write: ", v.write_text);
  boundary(113);
  boundary(114);
  if (decide(115, [] { return is(v.open_answer, "Game"); })) game();
  boundary(137);
  // The routine's last statement.
  program_end_pause();
}
