#include "server/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/locale/encoding_utf.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/Error.h"
#include "common/Text.h"
#include "server/SettingCipher.h"

namespace korvanta {

namespace {

namespace fs = std::filesystem;
using boost::property_tree::ptree;

constexpr std::string_view kHostKey = "PARAM01";
constexpr std::string_view kDatabaseKey = "PARAM02";
constexpr std::string_view kPortKey = "PARAM03";
constexpr std::string_view kPresetDatabase = "DBTERVANDA";

constexpr std::string_view kPromptCaption = "Configurar Conexão de Acesso";
constexpr std::string_view kPromptHostLabel = "Endereço do Servidor - \"DBTERVANDA\"";
constexpr std::string_view kPromptDatabaseLabel = "DataBase";
constexpr std::string_view kPromptSaveOrCancel = "Gravar (G) ou Cancelar (C)?";

constexpr std::string_view kMsgFileNotFound = "Arquivo APPSRVKORVANTA.INI não foi encontrado !";
constexpr std::string_view kMsgHostMissing = "Informe o IP do Servidor!";
constexpr std::string_view kMsgClosing = "O sistema será fechado para que grave suas informações !";

void Show(std::ostream& out, std::string_view text) {
  out << text << std::endl;
}

// Section and key names of INI files are compared without regard to letter case, so a file edited by hand
// with "param03=9000" still counts.
template <typename Tree>
auto FindChild(Tree& tree, std::string_view name) -> decltype(&tree.begin()->second) {
  for (auto& [childName, child] : tree) {
    if (EqualsIgnoringAsciiCase(childName, name)) return &child;
  }
  return nullptr;
}

std::string ReadValue(const ptree& tree, std::string_view key) {
  const ptree* section = FindChild(tree, kSettingsSection);
  if (section == nullptr) return {};
  const ptree* value = FindChild(*section, key);
  return value == nullptr ? std::string() : value->data();
}

void PutValue(ptree& section, std::string_view key, const std::string& value) {
  if (ptree* existing = FindChild(section, key)) {
    existing->data() = value;
  } else {
    section.push_back(std::make_pair(std::string(key), ptree(value)));
  }
}

Error OpenError(const fs::path& file, int error) {
  return Error("EFOpenError", "Cannot open file \"" + file.string() + "\". " + std::strerror(error));
}

Error WriteError(const fs::path& file) {
  return Error("EIniFileException", "Unable to write to " + file.string());
}

// Parses the INI text of `file` into `tree`. Returns false when the file does not exist.
bool ParseFile(const fs::path& file, ptree& tree) {
  std::ifstream stream(file);
  if (!stream) {
    const int error = errno;
    std::error_code ignored;
    if (!fs::exists(file, ignored)) return false;
    throw OpenError(file, error);
  }
  try {
    boost::property_tree::read_ini(stream, tree);
  } catch (const boost::property_tree::ini_parser_error& e) {
    throw Error("EIniFileException", file.string() + "(" + std::to_string(e.line()) + "): " + e.message());
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Who may read the settings file. Its owner alone (0600); in a set-group-ID folder also the folder's group
// (0640), which the new file then belongs to: the Debian package makes /etc/servidor-korvanta such a folder
// of the service's group, so that the file root writes with --configure can be read by the service and by
// no one else.
mode_t SettingsFileMode(const fs::path& folder) {
  struct stat info {};
  const bool shared = ::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_ISGID) != 0;
  return shared ? (S_IRUSR | S_IWUSR | S_IRGRP) : (S_IRUSR | S_IWUSR);
}

// A file written again keeps its owner (root rewriting a file that the service owns leaves it the
// service's). Where that is not allowed, the writer owns it.
void KeepOwner(int fd, const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) (void)::fchown(fd, info.st_uid, static_cast<gid_t>(-1));
}

// Writes the whole text into a private temporary file beside `file` and renames it over `file`, so that the
// file is either the old one or the new one, never half written, and readable as SettingsFileMode says.
void ReplaceFile(const fs::path& file, const std::string& text) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string name = ".";
  name += file.filename().string();
  name += ".XXXXXX";
  std::string temporary = (folder / name).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw WriteError(file);
  KeepOwner(fd, file);
  bool ok = ::fchmod(fd, SettingsFileMode(folder)) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw WriteError(file);
  }
}

bool ReadLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Letters typed into the database field appear in capitals, accented Latin letters included.
std::string UpperCaseLetters(const std::string& text) {
  std::u32string chars = boost::locale::conv::utf_to_utf<char32_t>(text);
  for (char32_t& c : chars) {
    const bool asciiSmall = c >= U'a' && c <= U'z';
    const bool latinSmall = c >= U'\u00E0' && c <= U'\u00FE' && c != U'\u00F7';
    if (asciiSmall || latinSmall) c -= 0x20;
  }
  return boost::locale::conv::utf_to_utf<char>(chars);
}

}  // namespace

std::filesystem::path SettingsFilePath(const std::filesystem::path& folder) {
  return folder / kSettingsFileName;
}

void ReadSettings(const std::filesystem::path& file, std::string_view key, ServerSettings& settings,
                  std::ostream& out) {
  ptree tree;
  if (!ParseFile(file, tree)) {
    Show(out, kMsgFileNotFound);
    return;
  }
  std::string host = SettingCipher("D", ReadValue(tree, kHostKey), key);
  std::string database = SettingCipher("D", ReadValue(tree, kDatabaseKey), key);
  settings.host = std::move(host);
  settings.database = std::move(database);
  settings.port = ReadValue(tree, kPortKey);
}

void WriteSettings(const std::filesystem::path& file, std::string_view key, const ServerSettings& settings) {
  // Anything else the file already holds stays as it is; only the three keys are replaced.
  ptree tree;
  ParseFile(file, tree);
  ptree* section = FindChild(tree, kSettingsSection);
  if (section == nullptr) {
    section = &tree.push_back(std::make_pair(std::string(kSettingsSection), ptree()))->second;
  }
  PutValue(*section, kHostKey, SettingCipher("C", settings.host, key));
  PutValue(*section, kDatabaseKey, SettingCipher("C", settings.database, key));
  PutValue(*section, kPortKey, std::to_string(kDefaultPort));

  std::ostringstream text;
  boost::property_tree::write_ini(text, tree);
  ReplaceFile(file, text.str());
}

bool RunFirstRunPrompt(std::istream& in, std::ostream& out, ServerSettings& settings) {
  Show(out, kPromptCaption);

  std::string host;
  for (;;) {
    Show(out, kPromptHostLabel);
    if (!ReadLine(in, host)) return false;
    if (!host.empty()) break;
    Show(out, kMsgHostMissing);
  }

  // An empty line keeps the preset name, so the database can never end up empty here.
  std::string database(kPresetDatabase);
  out << kPromptDatabaseLabel << " [" << database << "]" << std::endl;
  std::string line;
  if (!ReadLine(in, line)) return false;
  if (!line.empty()) database = UpperCaseLetters(line);

  for (;;) {
    Show(out, kPromptSaveOrCancel);
    std::string answer;
    if (!ReadLine(in, answer)) return false;
    if (answer == "G" || answer == "g") {
      settings.host = std::move(host);
      settings.database = std::move(database);
      return true;
    }
    if (answer == "C" || answer == "c") return false;
  }
}

bool LoadOrCreateSettings(const std::filesystem::path& file, std::string_view key, ServerSettings& settings,
                          std::istream& in, std::ostream& out) {
  std::error_code ignored;
  if (std::filesystem::exists(file, ignored)) {
    ReadSettings(file, key, settings, out);
    return true;
  }
  ServerSettings entered;
  if (RunFirstRunPrompt(in, out, entered)) {
    settings.host = entered.host;
    settings.database = entered.database;
    WriteSettings(file, key, settings);
    Show(out, kMsgClosing);
  }
  return false;
}

}  // namespace korvanta
