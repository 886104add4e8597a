/*
 * Table tests for the WAN path helpers. joinServerPath is fed folder names taken with BaseWindows,
 * the same way handleCreateWANBackup builds a destination. foldersOnly is checked for its
 * filtering by type and leading dot, and for how it joins and cleans paths under several parents.
 */
#include "api/wan.h"

#include <gtest/gtest.h>

#include "core/paths.h"

namespace api {
namespace {

TEST(JoinServerPath, DestinationOfALocalFolderOnTheServer) {
  struct Case {
    std::string volume, rel, source, want;
  };
  // The last case trims every part to nothing and so expects "". The drive-root cases show an
  // empty folder name being dropped rather than leaving a trailing separator.
  const Case cases[] = {
      {"/volume1/backups", "clients/pc1", "C:\\Users\\ann\\Documents", "/volume1/backups/clients/pc1/Documents"},
      {"/volume1/backups/", "", "C:\\Users\\ann\\Documents\\", "/volume1/backups/Documents"},
      {"/", "", "/home/ann/Photos", "/Photos"},
      {"D:\\Backups\\", "pc1", "/home/ann/Documents", "D:\\Backups\\pc1\\Documents"},
      {"E:", "/team/", "E:\\Work", "E:\\team\\Work"},
      {"share", "a/b", "Work", "share/a/b/Work"},
      // A drive root has no folder name of its own, and neither has "/".
      {"/volume1/backups", "pc1", "C:\\", "/volume1/backups/pc1"},
      {"/volume1/backups", "", "/", "/volume1/backups"},
      {"/volume1", "", "C:", "/volume1"},
      // Separators inside a part stay; the first part alone decides the separator.
      {"D:\\Backups", "team/sub", "Work", "D:\\Backups\\team/sub\\Work"},
      {"vol\\x", "", "Work", "vol\\x\\Work"},
      {"//", "\\", "/", ""},
  };
  // The folder name is derived from the source as the create handler derives it, so each case
  // covers the whole path from a local folder to its destination.
  for (const auto& c : cases) {
    std::string name = core::paths::BaseWindows(c.source);
    EXPECT_EQ(joinServerPath({c.volume, c.rel, name}), c.want) << c.volume << " | " << c.rel << " | " << c.source;
  }
}

TEST(FoldersOnly, KeepsVisibleFoldersWithTheirPathBelowTheParent) {
  // The types differ in letter case to show that matching ignores case. ".snapshots" is hidden;
  // "file", "symlink" and "folders" are not folders. The given Path values are ignored: "Projects"
  // always comes back under the parent.
  const std::vector<beFile> listing = {
      {"clients", "/clients", "folder"}, {"Projects", "/x", "Folder"},   {"Big", "", "FOLDER"},
      {".snapshots", "", "folder"},      {"README.txt", "", "file"},      {"link", "", "symlink"},
      {"folderish", "", "folders"},
  };
  struct Case {
    std::string parent;
    std::vector<dirOut> want;
  };
  // The cases cover an empty parent (relative results), "/", a parent with "//" and "." to be
  // cleaned, and a relative parent whose ".." is resolved.
  const Case cases[] = {
      {"", {{"clients", "clients"}, {"Projects", "Projects"}, {"Big", "Big"}}},
      {"/", {{"clients", "/clients"}, {"Projects", "/Projects"}, {"Big", "/Big"}}},
      {"/a//b/./c/", {{"clients", "/a/b/c/clients"}, {"Projects", "/a/b/c/Projects"}, {"Big", "/a/b/c/Big"}}},
      {"a/b/../c", {{"clients", "a/c/clients"}, {"Projects", "a/c/Projects"}, {"Big", "a/c/Big"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(foldersOnly(listing, c.parent), c.want) << c.parent;
  // An empty listing gives an empty result.
  EXPECT_TRUE(foldersOnly({}, "/").empty());
}

}  // namespace
}  // namespace api
