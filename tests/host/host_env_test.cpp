// The environment's read hold: holds of several threads run side by side and
// nest on one thread; the program thread's writes wait until every hold of
// every other thread has ended.
#include "runtime/host/host_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/host/host.h"
#include "tests/support/fake_host.h"

namespace {

// What getenv answers for the variable, "<unset>" when it is not set.
std::string value_of(const char* name) {
  const char* v = getenv(name);
  return v ? v : "<unset>";
}

// A thread that takes `depth` nested read holds, says so, and ends them one
// by one, each when told (release()).
struct Reader {
  std::atomic<int> held{0};  // holds taken
  HostWakeWord released{0};  // holds it may end
  std::thread thread;

  void start(int depth) {
    thread = std::thread([this, depth] {
      for (int i = 0; i < depth; i++) {
        host_env_read_begin();
        held++;
      }
      for (uint32_t i = 0; i < uint32_t(depth); i++) {
        for (uint32_t seen; (seen = released.load()) <= i;) host_real_wait(&released, seen, HOST_WAIT_FOREVER);
        host_env_read_end();
      }
    });
  }
  void release() { host_real_wake(&released); }
};

// A write on a thread of its own; done once it returned.
struct Writer {
  std::atomic<bool> done{false};
  std::atomic<bool> answer{false};
  std::thread thread;

  template <typename Write>
  void start(Write write) {
    thread = std::thread([this, write] {
      answer = write();
      done = true;
    });
  }
};

TEST(HostEnvThreads, AWriteWaitsUntilEveryOtherThreadsReadHoldsHaveEnded) {
  const struct {
    const char* what;
    bool (*write)();
    const char* before;
    const char* after;
  } writes[] = {
      {"set", [] { return host_env_set("OVR_ENV_HOLD", "new"); }, "<unset>", "new"},
      {"unset", [] { return host_env_unset("OVR_ENV_HOLD"); }, "old", "<unset>"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    if (std::string(w.before) == "<unset>") unsetenv("OVR_ENV_HOLD");
    else setenv("OVR_ENV_HOLD", w.before, 1);
    // Two readers hold side by side, the first two holds deep.
    Reader a, b;
    a.start(2);
    ASSERT_TRUE(wait_until([&] { return a.held.load() == 2; }));
    b.start(1);
    ASSERT_TRUE(wait_until([&] { return b.held.load() == 1; })) << "a second reader waited for the first";
    EXPECT_EQ(host_env_writes_waiting(), 0);

    Writer writer;
    writer.start(w.write);
    ASSERT_TRUE(wait_until([&] { return host_env_writes_waiting() == 1 || writer.done.load(); }));
    EXPECT_FALSE(writer.done.load()) << "the write ran while two threads held";
    EXPECT_EQ(value_of("OVR_ENV_HOLD"), w.before);

    // The second reader ends, the first its inner hold: the first still
    // holds its outer one.
    b.release();
    a.release();
    b.thread.join();
    EXPECT_EQ(value_of("OVR_ENV_HOLD"), w.before);
    EXPECT_FALSE(writer.done.load()) << "the write ran while a thread held its outer hold";
    EXPECT_EQ(host_env_writes_waiting(), 1);

    a.release();
    a.thread.join();
    writer.thread.join();
    EXPECT_TRUE(writer.answer.load());
    EXPECT_EQ(value_of("OVR_ENV_HOLD"), w.after);
    EXPECT_EQ(host_env_writes_waiting(), 0);
  }
  unsetenv("OVR_ENV_HOLD");
}

// A hold is the calling thread's own: it nests, shows on that thread only,
// and ends with the last end; an end without a hold changes nothing.
TEST(HostEnvThreads, AHoldIsTheCallingThreadsOwnAndNests) {
  EXPECT_FALSE(host_env_read_held());
  host_env_read_end();  // nothing to end
  EXPECT_FALSE(host_env_read_held());
  {
    HostEnvRead outer;
    EXPECT_TRUE(host_env_read_held());
    bool elsewhere = true;
    std::thread([&] { elsewhere = host_env_read_held(); }).join();
    EXPECT_FALSE(elsewhere) << "another thread saw this thread's hold";
    {
      HostEnvRead inner;
      EXPECT_TRUE(host_env_read_held());
    }
    EXPECT_TRUE(host_env_read_held()) << "the inner end ended the outer hold";
  }
  EXPECT_FALSE(host_env_read_held());
  // With no hold left, a write runs at once.
  EXPECT_TRUE(host_env_set("OVR_ENV_HOLD", "free"));
  EXPECT_EQ(value_of("OVR_ENV_HOLD"), "free");
  EXPECT_TRUE(host_env_unset("OVR_ENV_HOLD"));
  EXPECT_EQ(value_of("OVR_ENV_HOLD"), "<unset>");
}

}  // namespace
