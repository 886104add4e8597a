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
  auto q = call.req.target.find('?');
  call.res.status = 301;
  call.res.set_header("Location", q == std::string::npos ? to : to + call.req.target.substr(q));
}

void ServeFile(Call& call, std::string_view name, std::string_view data) {
  // The library cuts the content to the requested ranges when it writes the reply.
  call.res.status = call.req.ranges.empty() ? 200 : 206;
  // Hashed asset names change whenever their content does, so browsers may keep them for good.
  if (name.starts_with("assets/")) call.res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  SetStaticBody(call.res, data, ContentTypeFor(name, data));
}

}  // namespace

void spaHandler(Call& call) {
  const auto& files = web::Files();
  std::string_view name = std::string_view(call.req.path).substr(1);
  auto file = files.find(name);
  bool folder = !name.empty() && Folders().contains(name);

  if (file == files.end() && !folder) {
    // Not a file of the UI: answer as for "/", the index page.
    auto index = files.find("index.html");
    if (index == files.end()) {
      call.res.status = 404;
      SetStaticBody(call.res, "404 page not found\n", "text/plain; charset=utf-8");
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
