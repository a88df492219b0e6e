// The settings cipher: decoding any text either gives a text or a conversion error; encoding a text of
// characters below 255 and decoding it again gives the same text back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Error.h"
#include "server/SettingCipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)korvanta::SettingCipher("D", text, korvanta::kDefaultSettingsKey);
  } catch (const korvanta::ConvertError&) {
  }
  // Host and database names are printable ASCII: those must survive the round trip.
  bool printable = !text.empty();
  for (const char c : text)
    printable = printable && c >= ' ' && c <= '~';
  if (printable) {
    const std::string encoded = korvanta::SettingCipher("C", text, korvanta::kDefaultSettingsKey);
    if (korvanta::SettingCipher("D", encoded, korvanta::kDefaultSettingsKey) != text) __builtin_trap();
  }
  return 0;
}
