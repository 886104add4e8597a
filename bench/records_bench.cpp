// Reading and updating the folder file at a size well beyond normal use (1,000 folders).
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/folders.h"

namespace {

// Holds a temporary directory with a saved file of 1,000 folder records, built in the constructor
// and deleted with the directory in the destructor.
class FolderFile {
 public:
  FolderFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvb-bench-XXXXXX").string();
    // mkdtemp swaps the trailing XXXXXX for a unique name in the string's own buffer and creates
    // the directory; without it nothing can be measured, so failure aborts.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    std::vector<config::Folder> folders;
    for (int i = 0; i < 1000; ++i) {
      // IDs are the index as 16 lowercase hex digits, for example 500 becomes "00000000000001f4",
      // the record BM_UpdateFolder changes.
      folders.push_back({.ID = fmt::format("{:016x}", i),
                         .Path = fmt::format("/home/user/projects/folder-{}", i),
                         .Label = fmt::format("folder {}", i),
                         .AddedAt = "2026-01-02T03:04:05Z",
                         .DestDeviceID = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5",
                         .DestSource = "volume1",
                         .DestPath = fmt::format("/backups/user/folder-{}", i),
                         .Status = std::string(config::kStatusSynced),
                         .LastSyncAt = "2026-01-03T00:00:00Z",
                         .BytesSynced = 123456789});
    }
    if (!config::SaveFolders(dir_, folders)) std::abort();
  }
  ~FolderFile() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void BM_LoadFolders(benchmark::State& state) {
  // Built before the loop, so writing the file is not timed.
  FolderFile file;
  for (auto _ : state) {
    auto folders = config::LoadFolders(file.dir());
    if (!folders) state.SkipWithError(folders.error().message().c_str());
    benchmark::DoNotOptimize(folders);
  }
}
BENCHMARK(BM_LoadFolders)->Unit(benchmark::kMillisecond);

// One status write of a folder loop: read, change one folder, write atomically with fsync.
void BM_UpdateFolder(benchmark::State& state) {
  FolderFile file;
  // Rising from 1, so each iteration stores a new BytesSynced value.
  std::int64_t n = 0;
  for (auto _ : state) {
    auto s = config::UpdateFolder(file.dir(), fmt::format("{:016x}", 500),
                                  [&n](config::Folder& f) { f.BytesSynced = ++n; });
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
}
BENCHMARK(BM_UpdateFolder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
