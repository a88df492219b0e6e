/*
 * Reads a process's descriptor count, thread count and resident memory from its folder under /proc
 * and formats them for messages. A folder that cannot be opened counts as -1, and a status file
 * without the memory line leaves that number at 0.
 */
#include "support/ProcessStats.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace korvanta::test {

namespace {

long Entries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return -1;
  return static_cast<long>(std::distance(entries, std::filesystem::directory_iterator()));
}

}  // namespace

ProcessStats ProcessStats::Of(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcessStats stats;
  stats.descriptors = Entries(proc / "fd");
  stats.threads = Entries(proc / "task");
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // For `VmRSS:   5120 kB` the stream skips the blanks after the six-character label and stops
      // at the unit, giving 5120, which Describe prints as 5 MiB.
      std::istringstream(line.substr(6)) >> stats.rss_kib;
      break;
    }
  }
  return stats;
}

std::string ProcessStats::Descriptors(pid_t pid) {
  std::string text;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    // A descriptor can close between the listing and this call; its line then has no target.
    std::error_code ignored;
    text += entry.path().filename().string() + " -> " +
            std::filesystem::read_symlink(entry.path(), ignored).string() + "\n";
  }
  return text;
}

std::string ProcessStats::Describe() const {
  return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
         std::to_string(rss_kib / 1024) + " MiB resident";
}

}  // namespace korvanta::test
