// The web UI's files, served from memory like a plain static file server, with the index page
// as the answer for every address that names no file (the single-page application's own routes).
#include <set>

#include "api/router.h"
#include "api/web_files.h"

namespace api {
namespace {

std::string_view ContentTypeFor(std::string_view name, std::string_view data) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"},
      {".webmanifest", "application/manifest+json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"}, {".webp", "image/webp"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    auto it = kTypes.find(name.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  // Unknown extension: a small look at the content.
  std::string_view head = data.substr(0, 512);
  if (head.starts_with("\x89PNG")) return "image/png";
  if (head.starts_with("<!DOCTYPE html") || head.starts_with("<!doctype html") || head.starts_with("<html"))
    return "text/html; charset=utf-8";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

const std::set<std::string_view>& Folders() {
  static const std::set<std::string_view> folders = [] {
    std::set<std::string_view> out;
    for (const auto& [name, data] : web::Files()) {
      for (auto slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
        out.insert(name.substr(0, slash));
    }
    return out;
  }();
  return folders;
}

void Redirect(Call& call, const std::string& to) {
  auto q = call.Req.Target.find('?');
  call.Res.Status = 301;
  call.Res.SetHeader("Location", q == std::string::npos ? to : to + call.Req.Target.substr(q));
}

// The one byte range of a "Range: bytes=..." header, as [first, last]. Several ranges, other
// units or a malformed header read as none (the whole file is sent, as RFC 9110 allows); a range
// that starts past the end is unsatisfiable.
struct ByteRange {
  enum { None, Ok, Unsatisfiable } kind = None;
  std::size_t first = 0, last = 0;
};

ByteRange ParseRange(std::string_view header, std::size_t size) {
  ByteRange r;
  if (!header.starts_with("bytes=")) return r;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return r;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return r;
  auto number = [](std::string_view s, std::size_t& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  std::size_t a = 0, b = 0;
  bool hasA = number(spec.substr(0, dash), a), hasB = number(spec.substr(dash + 1), b);
  if (hasA) {
    if (!hasB && dash + 1 != spec.size()) return r;
    if (hasB && b < a) return r;
    if (a >= size) {
      r.kind = ByteRange::Unsatisfiable;
      return r;
    }
    r.first = a;
    r.last = hasB ? std::min(b, size - 1) : size - 1;
  } else {
    if (!hasB || dash != 0) return r;
    if (b == 0 || size == 0) {
      r.kind = ByteRange::Unsatisfiable;
      return r;
    }
    r.first = size - std::min(b, size);
    r.last = size - 1;
  }
  r.kind = ByteRange::Ok;
  return r;
}

void ServeFile(Call& call, std::string_view name, std::string_view data) {
  // Hashed asset names change whenever their content does, so browsers may keep them for good.
  if (name.starts_with("assets/")) call.Res.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  call.Res.SetHeader("Accept-Ranges", "bytes");
  std::string_view type = ContentTypeFor(name, data);
  ByteRange range = ParseRange(call.Req.Header("Range"), data.size());
  switch (range.kind) {
    case ByteRange::None:
      call.Res.Status = 200;
      SetStaticBody(call.Res, data, type);
      return;
    case ByteRange::Unsatisfiable:
      call.Res.Status = 416;
      call.Res.SetHeader("Content-Range", "bytes */" + std::to_string(data.size()));
      SetStaticBody(call.Res, "", type);
      return;
    case ByteRange::Ok:
      call.Res.Status = 206;
      call.Res.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                              "/" + std::to_string(data.size()));
      SetStaticBody(call.Res, data.substr(range.first, range.last - range.first + 1), type);
      return;
  }
}

}  // namespace

void spaHandler(Call& call) {
  const auto& files = web::Files();
  std::string_view name = std::string_view(call.Req.Path).substr(1);
  auto file = files.find(name);
  bool folder = !name.empty() && Folders().contains(name);

  if (file == files.end() && !folder) {
    // Not a file of the UI: answer as for "/", the index page.
    auto index = files.find("index.html");
    if (index == files.end()) {
      call.Res.Status = 404;
      SetStaticBody(call.Res, "404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    ServeFile(call, index->first, index->second);
    return;
  }
  if (folder) {
    // Folders are never listed: with a final "/" the name does not open, so the index page comes.
    Redirect(call, "/" + std::string(name) + "/");
    return;
  }
  if (name == "index.html" || name.ends_with("/index.html")) {
    Redirect(call, "/" + std::string(name.substr(0, name.size() - std::string_view("index.html").size())));
    return;
  }
  ServeFile(call, file->first, file->second);
}

}  // namespace api
