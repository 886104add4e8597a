// The record files' shared form: a JSON array of records, read and written whole. Used by the
// connected-server and folder files only; the callers hold the file's lock.
#pragma once

#include <filesystem>
#include <vector>

#include "config/atomic.h"
#include "core/json.h"

namespace config::internal {

// Reads and decodes the list; every failure, a missing file included, is returned as it comes.
template <typename T>
core::Result<std::vector<T>> readRecordList(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return core::Fail(text.error());
  std::vector<T> list;
  if (auto s = core::DecodeJSON(*text, list); !s) return core::Fail(s.error());
  return list;
}

// The loaders' rule: a missing file is an empty list, and a file that does not decode is set
// aside and read as an empty list (or its decoding error returned when it cannot be moved).
template <typename T>
core::Result<std::vector<T>> loadRecordList(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (core::Is(text.error(), ErrNotExist)) return std::vector<T>{};
    return core::Fail(text.error());
  }
  std::vector<T> list;
  if (auto s = core::DecodeJSON(*text, list); !s) {
    if (quarantineCorruptFile(path, s.error())) return std::vector<T>{};
    return core::Fail(s.error());
  }
  return list;
}

// Two-space indent, fields in record order, [] for an empty list, no final newline.
template <typename T>
core::Status saveRecordList(const std::filesystem::path& path, const std::vector<T>& list) {
  core::OrderedJson array = core::OrderedJson::array();
  for (const T& record : list) array.push_back(ToJSON(record));
  return writeFileAtomic(path, core::EncodeJSON(array, 2), kPrivateFileMode);
}

}  // namespace config::internal
