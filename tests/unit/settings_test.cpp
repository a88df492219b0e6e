/*
 * Exercises the settings file and the first-run prompt from outside, against real files and string
 * streams. Each fixture test gets its own folder, in which the settings file does not exist until
 * the test writes raw text or calls WriteSettings. The results are then read back as text, as
 * parsed INI or through ReadSettings, so the stored form and the round trip are both pinned. The
 * prompt is tested first by itself and then through LoadOrCreateSettings, which chooses between
 * reading and asking by whether the file exists.
 */
#include "server/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/Error.h"
#include "server/SettingCipher.h"

namespace korvanta::test {
namespace {

namespace fs = std::filesystem;

// The expected texts include accents and the final line break, because they are compared or
// counted byte for byte in the captured output.
constexpr const char* kNotFound = "Arquivo APPSRVKORVANTA.INI não foi encontrado !\n";
constexpr const char* kClosing = "O sistema será fechado para que grave suas informações !\n";
constexpr const char* kHostLabel = "Endereço do Servidor - \"DBTERVANDA\"\n";
constexpr const char* kHostMissing = "Informe o IP do Servidor!\n";
constexpr const char* kQuestion = "Gravar (G) ou Cancelar (C)?\n";

// A throwaway folder holding the settings file.
class SettingsFileTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X characters in the buffer it is given, so the pattern must be a
  // writable string and is copied to folder_ only after the call.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvanta-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = SettingsFilePath(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The temporary stream truncates the file and is flushed and closed at the end of the statement,
  // so the text is on disk before the next call reads it.
  void WriteText(const std::string& text) const { std::ofstream(file_) << text; }

  // A file that cannot be opened yields empty text, the same as an empty file; tests that care
  // about the difference check fs::exists.
  std::string ReadText() const {
    std::ifstream stream(file_);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }

  // The final line break adds no empty last line, but a blank line in the middle counts as one.
  std::vector<std::string> Lines() const {
    std::istringstream text(ReadText());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
      lines.push_back(line);
    return lines;
  }

  // Keeps only the permission bits. The check is EXPECT because ASSERT cannot be used in a
  // function that returns a value; if stat fails, the zeroed struct gives 0.
  unsigned Mode() const {
    struct stat info {};
    EXPECT_EQ(::stat(file_.c_str(), &info), 0);
    return info.st_mode & 0777;
  }

  fs::path folder_;
  fs::path file_;
};

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" occurs
// twice in "aaaa". The part must not be empty, or the position would never advance.
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

TEST(SettingsFilePath, AppendsTheFileNameToTheFolderAsItIs) {
  EXPECT_EQ(SettingsFilePath("/opt/Korvanta/bin"), fs::path("/opt/Korvanta/bin/APPSRVKORVANTA.INI"));
}

TEST_F(SettingsFileTest, WrittenFileHoldsThreeKeysInOrderAndReadsBack) {
  // The port passed here is 9000 on purpose: the file must still get 8160, so the caller's port is
  // not what is stored.
  WriteSettings(file_, kDefaultSettingsKey, {"10.0.0.15", "DBTERVANDA", "9000"});

  EXPECT_EQ(Mode(), 0600u);
  // A default-constructed directory iterator is the end, so the distance is the number of entries
  // in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
  const std::vector<std::string> lines = Lines();
  // Fatal on a mismatch, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u) << ReadText();
  EXPECT_EQ(lines[0], "[APPSRVKORVANTA]");
  const std::regex hostLine("PARAM01=([0-9A-F]{2}){10}");
  const std::regex databaseLine("PARAM02=([0-9A-F]{2}){11}");
  EXPECT_TRUE(std::regex_match(lines[1], hostLine)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], databaseLine)) << lines[2];
  EXPECT_EQ(lines[3], "PARAM03=8160");

  ServerSettings read;
  std::ostringstream out;
  ReadSettings(file_, kDefaultSettingsKey, read, out);
  EXPECT_EQ(read.host, "10.0.0.15");
  EXPECT_EQ(read.database, "DBTERVANDA");
  EXPECT_EQ(read.port, "8160");
  EXPECT_EQ(out.str(), "");
}

TEST_F(SettingsFileTest, WritingKeepsEverythingElseInTheFile) {
  WriteText("[OUTRA]\nX=1\n[APPSRVKORVANTA]\nPARAM03=9000\nEXTRA=abc\nPARAM01=00\n");
  // Starts with wider permissions to show that writing over an existing file also narrows them to
  // 0600.
  fs::permissions(file_, fs::perms(0644));

  WriteSettings(file_, kDefaultSettingsKey, {"db.local", "FAZENDA", ""});

  EXPECT_EQ(Mode(), 0600u);
  boost::property_tree::ptree tree;
  boost::property_tree::read_ini(file_.string(), tree);
  EXPECT_EQ(tree.get<std::string>("OUTRA.X"), "1");
  EXPECT_EQ(tree.get<std::string>("APPSRVKORVANTA.EXTRA"), "abc");
  EXPECT_EQ(tree.get<std::string>("APPSRVKORVANTA.PARAM03"), "8160");
  EXPECT_EQ(SettingCipher("D", tree.get<std::string>("APPSRVKORVANTA.PARAM01"), kDefaultSettingsKey),
            "db.local");
  EXPECT_EQ(SettingCipher("D", tree.get<std::string>("APPSRVKORVANTA.PARAM02"), kDefaultSettingsKey),
            "FAZENDA");
  // PARAM03, EXTRA and PARAM01 were there and PARAM02 is added, which makes four; a fifth would
  // mean a key was duplicated instead of replaced.
  EXPECT_EQ(tree.get_child("APPSRVKORVANTA").size(), 4u);
}

TEST_F(SettingsFileTest, FileThatCannotBeWrittenIsAnError) {
  const fs::path unreachable = SettingsFilePath(folder_ / "missing");
  try {
    WriteSettings(unreachable, kDefaultSettingsKey, {"db.local", "DBTERVANDA", ""});
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "written into a folder that does not exist";
  } catch (const Error& e) {
    EXPECT_EQ(e.Kind(), "EIniFileException");
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + unreachable.string());
  }
  EXPECT_TRUE(fs::is_empty(folder_));
}

// A missing file leaves the caller's values alone, unlike an existing file with missing keys,
// which overwrites them with empty text.
TEST_F(SettingsFileTest, MissingFileShowsMessageAndKeepsSettings) {
  ServerSettings settings{"old-host", "OLD", "1"};
  std::ostringstream out;
  ReadSettings(file_, kDefaultSettingsKey, settings, out);
  EXPECT_EQ(out.str(), kNotFound);
  EXPECT_EQ(settings.host, "old-host");
  EXPECT_EQ(settings.database, "OLD");
  EXPECT_EQ(settings.port, "1");
}

TEST_F(SettingsFileTest, MissingKeysReadAsEmptyText) {
  struct Case {
    const char* text;
    const char* port;
  };
  // Section and key names match in any case, and blanks around the equals sign and carriage
  // returns are dropped. A PARAM01 in another section does not count, and an empty file is no
  // error and shows no message.
  const Case cases[] = {
      {"[APPSRVKORVANTA]\nPARAM03=9000\n", "9000"},
      {"[appsrvkorvanta]\r\nparam03 = 9000\r\n", "9000"},  // edited by hand on another system
      {"[OUTRA]\nPARAM01=1030D0\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    WriteText(c.text);
    ServerSettings settings{"old-host", "OLD", "1"};
    std::ostringstream out;
    ReadSettings(file_, kDefaultSettingsKey, settings, out);
    EXPECT_EQ(settings.host, "") << c.text;
    EXPECT_EQ(settings.database, "") << c.text;
    EXPECT_EQ(settings.port, c.port) << c.text;
    EXPECT_EQ(out.str(), "");
  }
}

// Three ways to be invalid: letters that are not hex digits, an odd number of digits, and one bad
// digit in the database value rather than the host.
TEST_F(SettingsFileTest, ValueThatDoesNotDecodeThrowsConvertError) {
  for (const char* text :
       {"[APPSRVKORVANTA]\nPARAM01=ZZ00\nPARAM03=8160\n", "[APPSRVKORVANTA]\nPARAM01=1\nPARAM03=8160\n",
        "[APPSRVKORVANTA]\nPARAM02=10G0\nPARAM03=8160\n"}) {
    WriteText(text);
    ServerSettings settings;
    std::ostringstream out;
    EXPECT_THROW(ReadSettings(file_, kDefaultSettingsKey, settings, out), ConvertError) << text;
  }
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores. For cases that are not saved, host and database are ignored and the old settings
// are expected instead.
struct PromptCase {
  const char* name;
  const char* input;
  bool saved;
  const char* host;
  const char* database;
  int hostAsked;
  int questionAsked;
};

class FirstRunPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(FirstRunPrompt, AnswersDecideWhatIsSaved) {
  const PromptCase& c = GetParam();
  std::istringstream in(c.input);
  std::ostringstream out;
  ServerSettings settings{"old-host", "OLD", "1"};

  EXPECT_EQ(RunFirstRunPrompt(in, out, settings), c.saved);

  EXPECT_EQ(settings.host, c.saved ? c.host : "old-host");
  EXPECT_EQ(settings.database, c.saved ? c.database : "OLD");
  // The prompt never asks for a port, so the old one survives even a saved run.
  EXPECT_EQ(settings.port, "1");
  const std::string shown = out.str();
  // Searching backwards from position 0 can only match at the start, so this is a "starts with"
  // check.
  EXPECT_EQ(shown.rfind("Configurar Conexão de Acesso\n", 0), 0u) << shown;
  EXPECT_EQ(Count(shown, kHostLabel), c.hostAsked) << shown;
  // The complaint comes before each repeated question, so three askings show it twice and a single
  // asking not at all.
  EXPECT_EQ(Count(shown, kHostMissing), c.hostAsked > 0 ? c.hostAsked - 1 : 0) << shown;
  EXPECT_EQ(Count(shown, kQuestion), c.questionAsked) << shown;
}

// An empty database answer takes DBTERVANDA, not the old value "OLD". The database is put in
// capitals, accented letters included, while the host keeps its case and blanks. In
// BadAnswerAskedAgain, "x" and "sim" are refused and "G" accepted, so the question appears three
// times. Input that ends early counts as a cancel.
INSTANTIATE_TEST_SUITE_P(
    Settings, FirstRunPrompt,
    ::testing::Values(
        PromptCase{"Save", "db.local\n\nG\n", true, "db.local", "DBTERVANDA", 1, 1},
        PromptCase{"SmallG", "10.0.0.15\nfazenda_01\ng\n", true, "10.0.0.15", "FAZENDA_01", 1, 1},
        PromptCase{"AccentedCapitals", "h\ns\u00e3o jo\u00e3o\nG\n", true, "h", "S\u00c3O JO\u00c3O", 1, 1},
        PromptCase{"BlanksKept", " host \n db x \nG\n", true, " host ", " DB X ", 1, 1},
        PromptCase{"CarriageReturns", "h\r\nx\r\nG\r\n", true, "h", "X", 1, 1},
        PromptCase{"EmptyHostAskedAgain", "\n\nh\n\nG\n", true, "h", "DBTERVANDA", 3, 1},
        PromptCase{"BadAnswerAskedAgain", "h\n\nx\nsim\nG\n", true, "h", "DBTERVANDA", 1, 3},
        PromptCase{"Cancel", "h\n\nC\n", false, "", "", 1, 1},
        PromptCase{"SmallC", "h\nX\nc\n", false, "", "", 1, 1},
        PromptCase{"EndBeforeHost", "", false, "", "", 1, 0},
        PromptCase{"EndAfterEmptyHost", "\n", false, "", "", 2, 0},
        PromptCase{"EndBeforeDatabase", "h\n", false, "", "", 1, 0},
        PromptCase{"EndBeforeAnswer", "h\n\n", false, "", "", 1, 1},
        PromptCase{"EndAfterBadAnswer", "h\n\nx\n", false, "", "", 1, 2}),
    [](const ::testing::TestParamInfo<PromptCase>& param) { return param.param.name; });

TEST(FirstRunPromptText, ShowsCaptionLabelsAndPresetDatabase) {
  std::istringstream in("db.local\n\nG\n");
  std::ostringstream out;
  ServerSettings settings;
  ASSERT_TRUE(RunFirstRunPrompt(in, out, settings));
  EXPECT_EQ(out.str(),
            "Configurar Conexão de Acesso\n"
            "Endereço do Servidor - \"DBTERVANDA\"\n"
            "DataBase [DBTERVANDA]\n"
            "Gravar (G) ou Cancelar (C)?\n");
}

TEST_F(SettingsFileTest, ExistingFileIsReadWithoutPrompt) {
  WriteSettings(file_, kDefaultSettingsKey, {"db.local", "DBTERVANDA", ""});
  // The argument is read in full before WriteText truncates the file. The extra section makes the
  // content differ from what WriteSettings alone produces.
  WriteText(ReadText() + "\n[OUTRA]\nX=1\n");
  const std::string before = ReadText();
  // Usable answers are supplied so that a prompt run by mistake would succeed and show up as host
  // "other".
  std::istringstream in("other\n\nG\n");
  std::ostringstream out;
  ServerSettings settings;

  EXPECT_TRUE(LoadOrCreateSettings(file_, kDefaultSettingsKey, settings, in, out));

  EXPECT_EQ(settings.host, "db.local");
  EXPECT_EQ(settings.database, "DBTERVANDA");
  EXPECT_EQ(settings.port, "8160");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ReadText(), before) << "an existing file is never rewritten";
}

// The result is false even though the settings were saved: true means the program may go on, and
// after a first run it has to be started again.
TEST_F(SettingsFileTest, FirstRunSavedWritesFileAndAsksToRestart) {
  std::istringstream in("10.1.1.1\nbase\nG\n");
  std::ostringstream out;
  ServerSettings settings;

  EXPECT_FALSE(LoadOrCreateSettings(file_, kDefaultSettingsKey, settings, in, out));

  EXPECT_EQ(settings.host, "10.1.1.1");
  EXPECT_EQ(settings.database, "BASE");
  const std::string shown = out.str();
  // Guards the subtraction below, which would wrap around if the output were shorter than the
  // closing text.
  ASSERT_GE(shown.size(), std::string(kClosing).size());
  EXPECT_EQ(shown.substr(shown.size() - std::string(kClosing).size()), kClosing) << shown;
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(Mode(), 0600u);
  ServerSettings read;
  std::ostringstream readOut;
  ReadSettings(file_, kDefaultSettingsKey, read, readOut);
  EXPECT_EQ(read.host, "10.1.1.1");
  EXPECT_EQ(read.database, "BASE");
  EXPECT_EQ(read.port, "8160");
}

TEST_F(SettingsFileTest, FirstRunCancelledWritesNothing) {
  // Covers an explicit cancel, input that ends before the database and no input at all. The rounds
  // share one folder, so a file left by one would also fail the next.
  for (const char* input : {"h\n\nC\n", "h\n", ""}) {
    std::istringstream in(input);
    std::ostringstream out;
    ServerSettings settings;
    EXPECT_FALSE(LoadOrCreateSettings(file_, kDefaultSettingsKey, settings, in, out)) << input;
    EXPECT_FALSE(fs::exists(file_)) << input;
    EXPECT_EQ(Count(out.str(), kClosing), 0) << input;
    EXPECT_TRUE(fs::is_empty(folder_)) << input;
  }
}

}  // namespace
}  // namespace korvanta::test
