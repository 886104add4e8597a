# Turns the built web UI (DIST) into a C++ source (OUT) defining web::Files(): the program serves
# the UI from memory, so the executable is all that must be installed.
# Run at build time: cmake -DDIST=<dir> -DOUT=<file.cpp> -P embed_web.cmake
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(defs "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${DIST}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND defs "alignas(16) const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND table "  {\"${f}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the built web UI; do not edit.\n#include \"api/web_files.h\"\n\nnamespace web {\nnamespace {\n${defs}}  // namespace\n\nconst std::map<std::string_view, std::string_view>& Files() {\n  static const std::map<std::string_view, std::string_view> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace web\n")
file(RENAME "${OUT}.tmp" "${OUT}")
