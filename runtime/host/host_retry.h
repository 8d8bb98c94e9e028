// Retrying host calls that a signal interrupted: a system call that fails
// with EINTR did nothing and is made again, so a signal never shows as a
// failure to the layers above. Any thread.
#pragma once

#include <cerrno>

// Makes call() until it does not fail with EINTR (a negative answer with
// errno EINTR); answers its last answer, with errno as that call left it.
template <typename Call>
inline auto host_retry(Call call) {
  for (;;) {
    const auto answer = call();
    if (!(answer < 0 && errno == EINTR)) return answer;
  }
}
