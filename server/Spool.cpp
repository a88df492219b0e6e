#include "server/Spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvanta {

namespace {

// A new file in `directory` that no name refers to: O_TMPFILE, or a named file removed at once where the
// file system does not know O_TMPFILE. -1 when neither can be made.
int UnlinkedFile(const std::filesystem::path& directory) {
  const int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor >= 0) return descriptor;
  std::string name = (directory / "korvanta-answer-XXXXXX").string();
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

bool WriteAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

SpooledBody::~SpooledBody() {
  ::close(descriptor_);
  spool_.Release(size_);
}

bool Spool::Reserve(std::uint64_t size) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + size > bound_) return false;
  } while (!used_.compare_exchange_weak(used, used + size, std::memory_order_relaxed));
  return true;
}

std::shared_ptr<const SpooledBody> Spool::Store(std::string_view body) {
  if (!Reserve(body.size())) return nullptr;
  const int descriptor = UnlinkedFile(directory_);
  if (descriptor < 0) {
    Release(body.size());
    return nullptr;
  }
  // The body owns the descriptor and the reservation from here on, also when the write fails.
  auto spooled = std::make_shared<const SpooledBody>(*this, descriptor, body.size());
  if (!WriteAll(descriptor, body)) return nullptr;
  return spooled;
}

}  // namespace korvanta
