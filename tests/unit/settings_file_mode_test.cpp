// Who may read the settings file after the server has written it. The Debian package keeps the file in
// /etc/servidor-korvanta, a set-group-ID folder of the service's group, and root writes it with
// --configure: the service must be able to read it, nobody else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "server/SettingCipher.h"
#include "server/Settings.h"

namespace korvanta::test {
namespace {

namespace fs = std::filesystem;

// A user and a group that exist on every Debian system and are not ours: nobody / nogroup.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

struct stat Stat(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(SettingsFileMode, OwnerAloneOrTheGroupOfASetGroupIdFolder) {
  const bool root = ::geteuid() == 0;
  // Root can hand the folder to a group of its choice; anyone else uses a group of their own.
  const gid_t folder_group = root ? kOtherGroup : ::getegid();

  struct Case {
    std::string name;
    bool set_group_id_folder;
    std::optional<unsigned> existing_mode;  // a file there before, with this mode
    bool existing_owned_by_other;           // ... owned by another user (needs root)
    unsigned expected_mode;
  };
  const Case cases[] = {
      {"new file in a plain folder", false, std::nullopt, false, 0600},
      {"world-readable file in a plain folder", false, 0644, false, 0600},
      {"new file in a set-group-ID folder", true, std::nullopt, false, 0640},
      {"world-readable file in a set-group-ID folder", true, 0644, false, 0640},
      {"file of another user in a set-group-ID folder", true, 0600, true, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing_owned_by_other && !root) continue;

    std::string pattern = (fs::temp_directory_path() / "korvanta-mode-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    if (c.set_group_id_folder) {
      ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), folder_group), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 02750), 0);
    }
    const fs::path file = SettingsFilePath(folder);
    if (c.existing_mode) {
      std::ofstream(file) << "[APPSRVKORVANTA]\nPARAM03=9000\n";
      ASSERT_EQ(::chmod(file.c_str(), *c.existing_mode), 0);
      if (c.existing_owned_by_other) {
        ASSERT_EQ(::chown(file.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
      }
    }

    WriteSettings(file, kDefaultSettingsKey, {"db.local", "DBTERVANDA", ""});

    const struct stat info = Stat(file);
    EXPECT_EQ(info.st_mode & 07777, c.expected_mode);
    if (c.set_group_id_folder) {
      EXPECT_EQ(info.st_gid, folder_group);
    }
    EXPECT_EQ(info.st_uid, c.existing_owned_by_other ? kOtherUser : ::geteuid());
    // Nothing but the settings file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace korvanta::test
