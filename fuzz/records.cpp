// The two record files of the install directory, synced-folders.json and connected-servers.json,
// as their loaders read them. Input: one selector line ("folders", or anything else for the
// connected servers), then the file's text. A list that loads is written back and loaded again
// and must come back the same, each record's JSON form decodes to the record, and a file that
// does not load is set aside rather than left in place to fail again.
#include <algorithm>

#include "config/connected_servers.h"
#include "config/folders.h"
#include "fuzz/fuzz.h"

namespace {

template <typename T>
void checkRecordForms(const std::vector<T>& list) {
  for (const T& record : list) {
    T back{};
    FUZZ_CHECK(config::Decode(core::Json::parse(ToJSON(record).dump()), back).has_value());
    FUZZ_CHECK(back == record);
  }
}

void folders(const std::string& dir, const std::filesystem::path& file) {
  auto first = config::LoadFolders(dir);
  FUZZ_CHECK(first.has_value());
  if (first->empty()) return;
  checkRecordForms(*first);
  FUZZ_CHECK(config::SaveFolders(dir, *first).has_value());
  FUZZ_CHECK(std::filesystem::exists(file));
  auto again = config::LoadFolders(dir);
  FUZZ_CHECK(again.has_value() && *again == *first);
}

// Written back through the public operations, one server at a time: a repeated device id
// replaces the earlier entry in place.
void servers(const std::string& dir, const std::filesystem::path& file) {
  auto first = config::LoadConnectedServers(dir);
  FUZZ_CHECK(first.has_value());
  if (first->empty()) return;
  checkRecordForms(*first);
  std::filesystem::remove(file);
  std::vector<config::ConnectedServer> want;
  for (const auto& s : *first) {
    FUZZ_CHECK(config::AddConnectedServer(dir, s.DeviceID, s.Name, s.Host, s.Port, s.ConnectedAt).has_value());
    auto it = std::ranges::find(want, s.DeviceID, &config::ConnectedServer::DeviceID);
    if (it != want.end()) {
      *it = s;
    } else {
      want.push_back(s);
    }
  }
  auto again = config::LoadConnectedServers(dir);
  FUZZ_CHECK(again.has_value() && *again == want);
  FUZZ_CHECK(config::RemoveConnectedServer(dir, want.front().DeviceID).has_value());
  auto removed = config::LoadConnectedServers(dir);
  FUZZ_CHECK(removed.has_value() && removed->size() + 1 == want.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TempDir root;
  const std::filesystem::path dir = root / "app";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  auto [selector, text] = fuzz::FirstLine(fuzz::View(data, size));
  const bool isFolders = selector == "folders";
  const auto file = dir / (isFolders ? config::kFoldersFileName : config::kConnectedServersFileName);
  fuzz::WriteText(file, text);
  if (isFolders) {
    folders(dir.string(), file);
  } else {
    servers(dir.string(), file);
  }
  // Loaded or set aside: the next load never fails on the same text.
  auto next = isFolders ? config::LoadFolders(dir.string()).has_value() : config::LoadConnectedServers(dir.string()).has_value();
  FUZZ_CHECK(next);
  return 0;
}
