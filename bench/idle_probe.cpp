// idle_probe: measures the real program under an X server of the caller's
// choice ($DISPLAY): launch to the first frame with text, idle CPU and
// wake-ups per thread at the password prompt, key-to-screen latency and a
// burst of keys typed 1 ms apart. Run by bench/idle_latency.sh; not a test.
//
//   idle_probe PROGRAM [launches]
//   idle_probe --start-end [--warm] PROGRAM [PROGRAM_B] [launches]
//
// The second form starts the program (or each of the two in turn, so that
// both meet the same load) and times, each start with an empty shader cache
// of its own (with --warm, one cache for each program that a first,
// unmeasured start fills): launch to the first frame with text, the processor time the
// process took until then (the kernel's count in nanoseconds, every
// thread), and from an Alt+F4 at the start screen to the window's going and
// to the process's end. It prints each figure's median.
//
// The screen is read back cell by cell against the built-in 8x16 font, as a
// person would read it: a key counts as shown once its glyph is in its cell.
// With PROBE_STAMPS set, each press's monotonic clock goes to stderr, to find
// a slow press in a scheduler trace (perf sched record -a) of the same run.
// While the launches and the presses are measured, a thread of the probe
// times a fixed piece of work every 20 ms: its slowest runs tell how much of
// a slow figure the machine itself took (a virtual machine's processor can
// stall for tens of milliseconds).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/screen_glyph.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms * 1000))); }

Display* dpy = nullptr;

// ---- the screen ------------------------------------------------------------------------

// The character in the 8x16 cell at (x0, y0) of an image, '?' when none.
char cell_char(XImage* img, int x0, int y0) {
  return glyph_cell_char([&](int x, int y) { return XGetPixel(img, x0 + x, y0 + y); });
}

std::vector<std::string> screen_read(Window w) {
  std::vector<std::string> rows;
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.width < 640 || a.height < 400)
    return rows;
  XImage* img = XGetImage(dpy, w, 0, 0, 640, 400, AllPlanes, ZPixmap);
  if (!img) return rows;
  for (int r = 0; r < 25; r++) {
    std::string line;
    for (int c = 0; c < 80; c++) line += cell_char(img, c * 8, r * 16);
    rows.push_back(line);
  }
  XDestroyImage(img);
  return rows;
}

bool screen_has(Window w, const std::string& text) {
  for (const std::string& row : screen_read(w))
    if (row.find(text) != std::string::npos) return true;
  return false;
}

// The row of the last "Password: " on the screen, -1 when none.
int prompt_row(const std::vector<std::string>& rows) {
  for (int r = int(rows.size()) - 1; r >= 0; r--)
    if (rows[size_t(r)].find("Password: ") != std::string::npos) return r;
  return -1;
}

Window find_named(Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    bool same = strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes a;
    if (same && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; i++) found = find_named(children[i], title);
  if (children) XFree(children);
  return found;
}

// ---- keys ---------------------------------------------------------------------------------

void key_tap(KeySym sym) {
  KeyCode kc = XKeysymToKeycode(dpy, sym);
  XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
  XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
  XFlush(dpy);
}

void type_slowly(const char* text) {
  for (const char* p = text; *p; p++) {
    key_tap(*p == '\n' ? XK_Return : KeySym(*p));
    sleep_ms(40);
  }
}

// ---- the process -------------------------------------------------------------------------------

pid_t launch(const char* program) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(program, program, (char*)nullptr);
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct ThreadSample {
  std::string comm;
  long ticks = 0;       // utime + stime
  long switches = 0;    // voluntary + involuntary
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long stat_ticks(const std::string& stat) {
  size_t close = stat.rfind(')');
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = atol(field.c_str());
    if (i == 15) stime = atol(field.c_str());
  }
  return utime + stime;
}

std::map<int, ThreadSample> threads_sample(pid_t pid) {
  std::map<int, ThreadSample> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int tid = atoi(e->d_name);
    std::string base = dir + "/" + e->d_name;
    ThreadSample s;
    s.comm = slurp(base + "/comm");
    if (!s.comm.empty() && s.comm.back() == '\n') s.comm.pop_back();
    s.ticks = stat_ticks(slurp(base + "/stat"));
    std::istringstream status(slurp(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.switches += atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.switches += atol(line.c_str() + 27);
    }
    out[tid] = s;
  }
  closedir(d);
  return out;
}

// The thread's part: named threads by their name; unnamed ones of the
// runtime by start order (window = the process, then program, timer, event).
std::string thread_role(pid_t pid, int tid, const std::map<int, ThreadSample>& all) {
  const std::string& comm = all.at(tid).comm;
  if (tid == pid) return "window";
  if (comm.rfind("ovr-", 0) == 0) return comm.substr(4);
  if (comm.rfind("llvmpipe", 0) == 0) return "llvmpipe";
  static const char* order[] = {"program", "timer", "event"};
  int index = 0;
  for (const auto& [t, s] : all) {
    if (t == pid || s.comm != all.at(pid).comm) continue;
    if (t == tid) return index < 3 ? order[index] : "other";
    index++;
  }
  return "other (" + comm + ")";
}

void idle_measure(pid_t pid, double seconds) {
  long hz = sysconf(_SC_CLK_TCK);
  auto before = threads_sample(pid);
  long proc_before = stat_ticks(slurp("/proc/" + std::to_string(pid) + "/stat"));
  auto t0 = Clock::now();
  sleep_ms(seconds * 1000);
  double elapsed = ms_since(t0) / 1000.0;
  auto after = threads_sample(pid);
  long proc_after = stat_ticks(slurp("/proc/" + std::to_string(pid) + "/stat"));
  std::map<std::string, std::pair<double, double>> roles;  // cpu %, wake-ups/s
  double total_wakes = 0;
  for (const auto& [tid, s] : after) {
    auto it = before.find(tid);
    long dt = s.ticks - (it == before.end() ? 0 : it->second.ticks);
    long dw = s.switches - (it == before.end() ? 0 : it->second.switches);
    auto& r = roles[thread_role(pid, tid, after)];
    r.first += 100.0 * double(dt) / double(hz) / elapsed;
    r.second += double(dw) / elapsed;
    total_wakes += double(dw) / elapsed;
  }
  printf("idle over %.1f s: process CPU %.2f%% of one core, %.0f wake-ups/s in all\n", elapsed,
         100.0 * double(proc_after - proc_before) / double(hz) / elapsed, total_wakes);
  printf("| thread | CPU | wake-ups/s |\n|---|---|---|\n");
  for (const auto& [role, v] : roles) printf("| %s | %.2f%% | %.1f |\n", role.c_str(), v.first, v.second);
}

// ---- the figures ---------------------------------------------------------------------------------

// Launch to the first frame that shows text; ms, or -1.
double first_frame(const char* program, pid_t* out_pid, Window* out_win) {
  auto t0 = Clock::now();
  pid_t pid = launch(program);
  Window w = 0;
  while (ms_since(t0) < 10000) {
    if (!w) {
      // Without a window manager the window sits at (-1, -1), partly off the
      // screen, where it cannot be read: it is moved fully onto the screen.
      w = find_named(DefaultRootWindow(dpy), "OvrinOS Vazir Irovava");
      if (w) {
        XMoveWindow(dpy, w, 16, 16);
        XSync(dpy, False);
      }
    }
    if (w && screen_has(w, "Harvlow")) {
      double t = ms_since(t0);
      *out_pid = pid;
      *out_win = w;
      return t;
    }
    sleep_ms(1);
  }
  *out_pid = pid;
  *out_win = w;
  return -1;
}

// ---- start and end ---------------------------------------------------------------------------

// The processor time of every thread of process pid so far, in nanoseconds
// (/proc schedstat, which clock ticks undercount).
int64_t process_cpu_ns(pid_t pid) {
  int64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    total += atoll(slurp(dir + "/" + e->d_name + "/schedstat").c_str());
  }
  closedir(d);
  return total;
}

// Starts program with MESA_SHADER_CACHE_DIR set to cache_dir.
pid_t launch_with_cache(const char* program, const std::string& cache_dir) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "MESA_SHADER_CACHE_DIR=", 22) != 0) environment.push_back(*e);
  environment.push_back("MESA_SHADER_CACHE_DIR=" + cache_dir);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execle(program, program, (char*)nullptr, envp.data());
    _exit(127);
  }
  return pid;
}

struct StartEnd {
  double first_frame = -1, cpu_ms = -1, window_gone = -1, ended = -1;
  int exit_code = -1;
};

// warm_cache: the cache folder every start shares (one start before the
// first measured one fills it), or empty for a new empty folder each start.
void cache_remove(const std::string& dir);

StartEnd start_end_once(const char* program, const std::string& warm_cache) {
  StartEnd r;
  char fresh[] = "/tmp/ovr-shader-cache-XXXXXX";
  if (warm_cache.empty() && !mkdtemp(fresh)) return r;
  const std::string cache_dir = warm_cache.empty() ? fresh : warm_cache;
  auto t0 = Clock::now();
  pid_t pid = launch_with_cache(program, cache_dir);
  Window w = 0;
  while (ms_since(t0) < 10000) {
    if (!w && (w = find_named(DefaultRootWindow(dpy), "OvrinOS Vazir Irovava"))) {
      XMoveWindow(dpy, w, 16, 16);
      XSync(dpy, False);
    }
    if (w && screen_has(w, "Harvlow")) {
      r.first_frame = ms_since(t0);
      r.cpu_ms = double(process_cpu_ns(pid)) / 1e6;
      break;
    }
    sleep_ms(1);
  }
  if (r.first_frame >= 0) {
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    const KeyCode alt = XKeysymToKeycode(dpy, XK_Alt_L), f4 = XKeysymToKeycode(dpy, XK_F4);
    XTestFakeKeyEvent(dpy, alt, True, CurrentTime);
    XTestFakeKeyEvent(dpy, f4, True, CurrentTime);
    XTestFakeKeyEvent(dpy, f4, False, CurrentTime);
    XTestFakeKeyEvent(dpy, alt, False, CurrentTime);
    XFlush(dpy);
    auto pressed = Clock::now();
    while (ms_since(pressed) < 30000) {
      if (r.window_gone < 0) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) r.window_gone = ms_since(pressed);
      }
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        r.ended = ms_since(pressed);
        if (r.window_gone < 0) r.window_gone = r.ended;
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      sleep_ms(0.5);
    }
  }
  if (r.ended < 0) stop(pid);
  if (warm_cache.empty()) cache_remove(cache_dir);
  return r;
}

void cache_remove(const std::string& dir) {
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int start_end_measure(const std::vector<const char*>& programs, int launches, bool warm) {
  std::vector<std::vector<StartEnd>> runs(programs.size());
  std::vector<std::string> caches(programs.size());
  for (size_t p = 0; warm && p < programs.size(); p++) {
    char dir[] = "/tmp/ovr-shader-cache-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    caches[p] = dir;
    start_end_once(programs[p], caches[p]);
  }
  for (int i = 0; i < launches; i++)
    for (size_t p = 0; p < programs.size(); p++) {
      StartEnd r = start_end_once(programs[p], caches[p]);
      if (r.exit_code != 0)
        fprintf(stderr, "%s: first frame %.0f ms, exit code %d\n", programs[p], r.first_frame, r.exit_code);
      runs[p].push_back(r);
      sleep_ms(200);
    }
  printf("| program | launches | first frame | CPU to it | Alt+F4 to the window's going | to the end |\n");
  printf("|---|---|---|---|---|---|\n");
  for (size_t p = 0; p < programs.size(); p++) {
    std::vector<double> first, cpu, gone, ended;
    for (const StartEnd& r : runs[p]) {
      first.push_back(r.first_frame);
      cpu.push_back(r.cpu_ms);
      gone.push_back(r.window_gone);
      ended.push_back(r.ended);
    }
    printf("| %s | %d | %.0f ms | %.0f ms | %.1f ms | %.1f ms |\n", programs[p], launches, median(first),
           median(cpu), median(gone), median(ended));
  }
  for (const std::string& dir : caches)
    if (!dir.empty()) cache_remove(dir);
  return 0;
}

// ---- the machine's own stalls ------------------------------------------------------------

uint32_t check_buffer[1 << 16];  // 256 KB, touched by every run
volatile uint32_t check_sink;

// About a third of a millisecond of arithmetic and memory on a quiet machine.
void fixed_work() {
  uint32_t x = check_sink;
  for (int pass = 0; pass < 2; pass++)
    for (uint32_t& v : check_buffer) {
      x = x * 1664525u + 1013904223u;
      v += x;
    }
  check_sink = x;
}

struct MachineCheck {
  std::atomic<bool> done{false};
  std::vector<double> runs;
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      while (!done.load()) {
        sleep_ms(20);
        auto t0 = Clock::now();
        fixed_work();
        runs.push_back(ms_since(t0));
      }
    });
  }
  void finish(const char* during) {
    done.store(true);
    thread.join();
    std::vector<double> sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return;
    printf("machine check during %s: a fixed piece of work took %.2f ms at the fastest, %.2f ms at the "
           "median, %.1f ms at the slowest over %zu runs\n",
           during, sorted.front(), sorted[sorted.size() / 2], sorted.back(), sorted.size());
  }
};

void latency_measure(Window w) {
  std::vector<double> lat;
  const char* keys = "abcdefghijabcdefghij";
  for (int i = 0; i < 20; i++) {
    auto rows = screen_read(w);
    int r = prompt_row(rows);
    if (r < 0) {
      printf("latency: no prompt on the screen\n");
      return;
    }
    int col = int(rows[size_t(r)].find("Password: ")) + 10 + i;
    KeyCode kc = XKeysymToKeycode(dpy, KeySym(keys[i]));
    XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
    XFlush(dpy);
    auto t0 = Clock::now();
    XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    XFlush(dpy);
    double seen = -1;
    while (ms_since(t0) < 2000) {
      XImage* img = XGetImage(dpy, w, col * 8, r * 16, 8, 16, AllPlanes, ZPixmap);
      char c = img ? cell_char(img, 0, 0) : '?';
      if (img) XDestroyImage(img);
      if (c == keys[i]) {
        seen = ms_since(t0);
        break;
      }
      sleep_ms(0.5);
    }
    lat.push_back(seen);
    if (getenv("PROBE_STAMPS")) fprintf(stderr, "press %d at %.6f: %.1f ms\n", i, std::chrono::duration<double>(t0.time_since_epoch()).count(), seen);
    sleep_ms(100 + (i * 37) % 113);  // presses at varied phases of the cycles
  }
  std::vector<double> sorted = lat;
  std::sort(sorted.begin(), sorted.end());
  printf("key-to-screen latency over 20 presses: median %.1f ms, max %.1f ms, min %.1f ms%s\n",
         (sorted[9] + sorted[10]) / 2, sorted.back(), sorted.front(),
         sorted.front() < 0 ? " (some never shown)" : "");
  printf("  each:");
  for (double v : lat) printf(" %.1f", v);
  printf("\n");
}

void burst_measure(Window w) {
  type_slowly("\n");
  sleep_ms(300);
  std::string expected;
  for (int i = 0; i < 200; i++) expected += char('a' + (i * 7 + i / 10) % 10);
  for (char c : expected) {
    key_tap(KeySym(c));
    sleep_ms(1);
  }
  sleep_ms(2500);
  auto rows = screen_read(w);
  // The burst starts after the last prompt that has no later prompt; the
  // screen may have scrolled, so the text is read from that prompt on.
  int r = prompt_row(rows);
  std::string text;
  if (r >= 0) {
    text = rows[size_t(r)].substr(rows[size_t(r)].find("Password: ") + 10);
    for (size_t k = size_t(r) + 1; k < rows.size(); k++) text += rows[k];
  }
  size_t matched = 0;
  for (char c : text)
    if (matched < expected.size() && c == expected[matched]) matched++;
  bool exact = text.compare(0, expected.size(), expected) == 0;
  printf("burst of 200 keys 1 ms apart: %zu arrived in order (%s), %zu lost\n", matched,
         exact ? "all, exactly in order" : "NOT all in order", expected.size() - matched);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: idle_probe PROGRAM [launches]\n");
    return 2;
  }
  // A window that goes away or changes size under a read is no failure of
  // the probe: the read answers nothing and is tried again.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fprintf(stderr, "idle_probe: no X display\n");
    return 2;
  }
  if (strcmp(argv[1], "--dump") == 0) {  // the text of a running program's window
    Window w = find_named(DefaultRootWindow(dpy), "OvrinOS Vazir Irovava");
    XMoveWindow(dpy, w, 16, 16);
    XSync(dpy, False);
    sleep_ms(200);
    for (const std::string& row : screen_read(w)) printf("|%s|\n", row.c_str());
    return 0;
  }
  if (strcmp(argv[1], "--start-end") == 0) {
    std::vector<const char*> programs;
    int launches = 10;
    bool warm = false;
    for (int i = 2; i < argc; i++) {
      if (strcmp(argv[i], "--warm") == 0) warm = true;
      else if (isdigit(static_cast<unsigned char>(argv[i][0]))) launches = atoi(argv[i]);
      else programs.push_back(argv[i]);
    }
    if (programs.empty()) {
      fprintf(stderr, "usage: idle_probe --start-end [--warm] PROGRAM [PROGRAM_B] [launches]\n");
      return 2;
    }
    return start_end_measure(programs, launches, warm);
  }
  int launches = argc > 2 ? atoi(argv[2]) : 5;
  // Launch to first frame, at different fractions of the calendar second.
  std::vector<double> starts;
  MachineCheck launch_check;
  launch_check.start();
  for (int i = 0; i < launches; i++) {
    sleep_ms(173 * (i + 1) % 1000);
    pid_t pid;
    Window w;
    double t = first_frame(argv[1], &pid, &w);
    starts.push_back(t);
    stop(pid);
    sleep_ms(200);
  }
  printf("launch to first frame with text:");
  for (double t : starts) printf(" %.0f", t);
  printf(" ms (max %.0f)\n", *std::max_element(starts.begin(), starts.end()));
  launch_check.finish("the launches");

  pid_t pid;
  Window w;
  if (first_frame(argv[1], &pid, &w) < 0) {
    fprintf(stderr, "idle_probe: the program showed no text\n");
    stop(pid);
    return 1;
  }
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  sleep_ms(300);
  type_slowly("qv\n");
  auto t0 = Clock::now();
  while (!screen_has(w, "Password: ") && ms_since(t0) < 5000) sleep_ms(10);
  sleep_ms(2000);
  idle_measure(pid, 10.0);
  MachineCheck press_check;
  press_check.start();
  latency_measure(w);
  press_check.finish("the presses");
  burst_measure(w);
  stop(pid);
  XCloseDisplay(dpy);
  return 0;
}
