#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvanta {

// The reversible scrambling of the database host and name in the settings file. Mode "C" encodes, "D"
// decodes; any other mode, or an empty text, gives the empty text. Decoding a text that is not hexadecimal
// digit pairs throws ConvertError. `key` is the 94-character settings key. Each encoding starts from a
// value drawn at random from 0 to 255, or from `draw_start` when it is given (tests pin encodings with it).
std::string SettingCipher(std::string_view mode, std::string_view text, std::string_view key,
                          const std::function<unsigned()>& draw_start = {});

// The settings key the server uses unless KORVANTA_SETTINGS_KEY names another.
extern const std::string_view kDefaultSettingsKey;

}  // namespace korvanta
