#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korvanta {

// The JSON text of an upload as a write operation receives it: most often a view into the request body,
// which the import may decode in place (an upload is read once; a photo in it then costs no copy), or a
// text of its own.
class UploadText {
 public:
  UploadText() = default;
  // A text of its own.
  explicit UploadText(std::string text)
      : owned_(std::move(text)), data_(owned_.data()), size_(owned_.size()) {}
  // A buffer someone else owns, which the import may rewrite; it must outlive the import's rows.
  UploadText(char* data, std::size_t size) : data_(data), size_(size) {}
  UploadText(UploadText&& other) noexcept { *this = std::move(other); }
  UploadText& operator=(UploadText&& other) noexcept {
    const bool owning = other.data_ == other.owned_.data();
    owned_ = std::move(other.owned_);
    data_ = owning ? owned_.data() : other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
  }
  UploadText(const UploadText&) = delete;
  UploadText& operator=(const UploadText&) = delete;

  std::string_view View() const noexcept { return {data_, size_}; }
  bool empty() const noexcept { return size_ == 0; }
  // The buffer the import decodes in place; afterwards the text is no longer what it was.
  std::span<char> Writable() noexcept { return {data_, size_}; }

 private:
  std::string owned_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvanta
