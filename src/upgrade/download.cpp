#include <charconv>
#include <optional>
#include <system_error>

#include "platform/private_file.h"
#include "upgrade/upgrade.h"

namespace upgrade {
namespace {

namespace fs = std::filesystem;

// The body's length as the response declares it, or -1. A body that the HTTP client decodes
// (Content-Encoding) arrives longer than the declared length, which then counts for nothing.
std::int64_t declaredLength(const core::HttpResponse& resp) {
  std::string encoding = resp.Header("content-encoding");
  if (!encoding.empty() && encoding != "identity") return -1;
  std::string text = resp.Header("content-length");
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

}  // namespace

core::Status DownloadWithProgress(const core::Context& ctx, const core::HttpClient& http, const std::string& url,
                                  const fs::path& dest, const std::function<void(int)>& progress) {
  long status = 0;
  std::int64_t declared = -1, total = 0;
  int reported = -1;
  std::optional<platform::PrivateFile> file;
  std::optional<core::Error> failure;

  // The file is made only once the answer is known to be the build.
  auto onHeaders = [&](const core::HttpResponse& resp) {
    status = resp.Status;
    if (status != 200) return;
    declared = declaredLength(resp);
    auto f = platform::PrivateFile::Create(dest, fs::perms::owner_read | fs::perms::owner_write);
    if (f) {
      file.emplace(std::move(*f));
    } else {
      failure = f.error();
    }
  };
  auto sink = [&](std::string_view chunk) {
    if (!file) return false;  // an error status or no file: nothing more to read
    if (auto s = file->Write(chunk); !s) {
      failure = s.error();
      return false;
    }
    total += static_cast<std::int64_t>(chunk.size());
    if (declared >= 0 && total > declared) {
      failure = core::Errorf("the server sent more than the {} bytes it declared", declared);
      return false;
    }
    if (progress && declared > 0) {
      int pct = static_cast<int>(total * 100 / declared);
      if (pct != reported) {
        reported = pct;
        progress(pct);
      }
    }
    return true;
  };

  auto r = http.Stream(ctx, {"GET", url}, onHeaders, sink);
  core::Status result;
  if (failure) {
    result = std::unexpected(*failure);
  } else if (status != 0 && status != 200) {
    result = core::Fail(core::Errorf("download returned {}", status));
  } else if (!r) {
    result = std::unexpected(r.error());
  } else if (declared >= 0 && total != declared) {
    result = core::Fail(core::Errorf("the download ended after {} of {} bytes", total, declared));
  } else if (file) {
    result = file->Close();
  }
  if (!result) {
    if (file) {
      file.reset();
      std::error_code ec;
      fs::remove(dest, ec);  // best effort: a partial build is of no use to anyone
    }
    return result;
  }
  if (progress && reported != 100) progress(100);
  return {};
}

}  // namespace upgrade
