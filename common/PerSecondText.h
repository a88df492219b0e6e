#pragma once

#include <ctime>
#include <string>
#include <utility>

namespace korvanta {

// A text that is the same for every call within one second (a date and time to the second): written again
// only when the second changes. One per thread (`thread_local`), since its text is handed out by reference.
class PerSecondText {
 public:
  // The text for `now`: `write` fills the empty string when the second is not the one kept. The reference
  // holds until the next call.
  template <typename Write>
  const std::string& At(std::time_t now, Write&& write) {
    if (now != second_) {
      text_.clear();
      std::forward<Write>(write)(text_);
      second_ = now;
    }
    return text_;
  }

 private:
  std::time_t second_ = -1;
  std::string text_;
};

}  // namespace korvanta
