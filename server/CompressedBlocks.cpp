/*
 * Names blocks by a SHA-256 digest of their input and keeps compressed results in a map, with a
 * list of the same keys in order of use. A caller computes the key, tries a lookup, and offers the
 * block after a miss. One mutex guards map, list and byte count, which must change together;
 * hashing runs outside it.
 */
#include "server/CompressedBlocks.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace korvanta {

CompressedBlocks::Key CompressedBlocks::KeyOf(std::string_view dictionary, std::string_view text, bool last) {
  // Looked up once, on the first call, and shared by all later ones.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  // The dictionary's length goes first, so that no two splits of the same bytes give one key.
  const unsigned char head[] = {
      static_cast<unsigned char>(last ? 1 : 0), static_cast<unsigned char>(dictionary.size() >> 24),
      static_cast<unsigned char>(dictionary.size() >> 16), static_cast<unsigned char>(dictionary.size() >> 8),
      static_cast<unsigned char>(dictionary.size())};
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Key key{};
  unsigned int size = 0;
  if (!context || EVP_DigestInit_ex(context.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), head, sizeof head) != 1 ||
      EVP_DigestUpdate(context.get(), dictionary.data(), dictionary.size()) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), key.data(), &size) != 1 || size != key.size()) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return key;
}

std::size_t CompressedBlocks::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t hash = 0;
  std::memcpy(&hash, key.data(), sizeof hash);  // a digest's bytes are spread evenly already
  return hash;
}

std::shared_ptr<const CompressedBlocks::Block> CompressedBlocks::Find(const Key& key) {
  std::lock_guard lock(mutex_);
  const auto found = kept_.find(key);
  if (found == kept_.end()) return nullptr;
  // Splicing moves the node without copying it, so the iterator stored in the map stays valid.
  order_.splice(order_.begin(), order_, found->second.place);
  return found->second.block;
}

void CompressedBlocks::Keep(const Key& key, std::shared_ptr<const Block> block) {
  const std::size_t size = block->out.size();
  // With a bound of 32 MiB, a block over 3,355,443 bytes is passed over before anything is evicted
  // for it.
  if (size > max_bytes_ / 10) return;
  std::lock_guard lock(mutex_);
  // Two threads can miss the same key and both compress it; the first result stays.
  if (kept_.contains(key)) return;
  while (!order_.empty() && bytes_ + size > max_bytes_) {
    const auto oldest = kept_.find(order_.back());
    bytes_ -= oldest->second.block->out.size();
    kept_.erase(oldest);
    order_.pop_back();
  }
  // Requests come first: what the budget holds for them is not taken for blocks.
  if (memory_ != nullptr && !memory_->Within(static_cast<std::int64_t>(size))) {
    // The loop above may have evicted blocks, so the charge must follow bytes_ even though nothing
    // is added.
    charge_.Resize(bytes_);
    return;
  }
  order_.push_front(key);
  kept_.emplace(key, Kept{std::move(block), order_.begin()});
  bytes_ += size;
  charge_.Resize(bytes_);
}

std::size_t CompressedBlocks::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace korvanta
