#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace korvanta {

// The three values the server needs before it can serve, read at start-up and never changed afterwards.
struct ServerSettings {
  std::string host;      // database server host (PARAM01, scrambled)
  std::string database;  // database name (PARAM02, scrambled)
  std::string port;      // HTTP port text (PARAM03, plain)
};

inline constexpr std::string_view kSettingsFileName = "APPSRVKORVANTA.INI";
inline constexpr std::string_view kSettingsSection = "APPSRVKORVANTA";

// Where the settings file lives: "APPSRVKORVANTA.INI" inside `folder` (the program's folder, or
// $KORVANTA_CONFIG_DIR).
std::filesystem::path SettingsFilePath(const std::filesystem::path& folder);

// Reads the file into `settings`, decoding PARAM01 and PARAM02 with `key`. A missing file prints
// "Arquivo APPSRVKORVANTA.INI não foi encontrado !" on `out` and leaves `settings` unchanged; a missing
// key reads as empty text; a value that does not decode throws ConvertError.
void ReadSettings(const std::filesystem::path& file, std::string_view key, ServerSettings& settings,
                  std::ostream& out);

// The HTTP port when PARAM03 is 0 or less, and the one a new settings file is written with.
inline constexpr int kDefaultPort = 8160;

// Writes host and database (encoded with `key`) and the port kDefaultPort into the file, creating it if
// needed and replacing earlier values of those keys. The file gets mode 0600, or 0640 in a set-group-ID
// folder (readable by the folder's group); a file written again keeps its owner where the writer may keep it.
void WriteSettings(const std::filesystem::path& file, std::string_view key, const ServerSettings& settings);

// The first-run prompt on the console, in place of a dialog: asks for the host and the database (preset
// "DBTERVANDA", letters upper-cased), then "G" saves and "C" cancels; end of input anywhere cancels.
// Returns true and fills `settings` when the operator saved.
bool RunFirstRunPrompt(std::istream& in, std::ostream& out, ServerSettings& settings);

// True when the settings were read from an existing file. Otherwise runs the first-run prompt, writes the
// file when the operator saved (then prints "O sistema será fechado para que grave suas informações !")
// and returns false.
bool LoadOrCreateSettings(const std::filesystem::path& file, std::string_view key, ServerSettings& settings,
                          std::istream& in, std::ostream& out);

}  // namespace korvanta
