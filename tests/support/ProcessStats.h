#pragma once

#include <sys/types.h>

#include <string>

namespace korvanta::test {

// What a running process holds, from /proc.
struct ProcessStats {
  long descriptors = 0;  // entries of /proc/<pid>/fd
  long threads = 0;      // entries of /proc/<pid>/task
  long rss_kib = 0;      // VmRSS of /proc/<pid>/status

  static ProcessStats Of(pid_t pid);
  std::string Describe() const;
  // What each open descriptor of `pid` refers to ("3 -> socket:[1234]"), one a line, for failure messages.
  static std::string Descriptors(pid_t pid);
};

}  // namespace korvanta::test
