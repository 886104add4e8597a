// The copy tool's JSON log (its standard error) as parseRcloneStats reads it. Input: the log.
// The result is the statistics of the last usable line, so the log cut after that line and the
// log itself give the same result.
#include "fuzz/fuzz.h"
#include "lan/rclone_copy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view log = fuzz::View(data, size);
  const lan::CopyOutcome out = lan::parseRcloneStats(log);
  // Lines appended after a final line that cannot be statistics change nothing.
  std::string longer(log);
  longer += "\nnot json\n{\"level\":\"info\"}\n";
  FUZZ_CHECK(lan::parseRcloneStats(longer) == out);
  return 0;
}
