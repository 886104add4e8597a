// A LAN backup server's answer to the credential exchange, as authorizeSync reads it. Input: the
// answer "<status>\n<body>" (or a bare body, answered with 200). The server is a scripted one on
// loopback. A refusal's text is bounded as peer texts are.
#include "fuzz/fuzz.h"
#include "lan/server_api.h"

namespace {

constexpr std::string_view kToken = "secret-lan-access-token";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& server = fuzz::Shared<fuzz::Peer>();
  server.Script({fuzz::ParseAnswer(fuzz::View(data, size))});
  auto r = lan::authorizeSync(core::Context::Background(), "127.0.0.1", server.Port(), std::string(kToken), "vol1");
  FUZZ_CHECK(server.Requests().size() == 1);
  if (r) return 0;
  const std::string message = r.error().message();
  // 1,000 bytes of the server's text, the "…" that marks a cut, and the words around it.
  FUZZ_CHECK(message.size() <= 1100);
  return 0;
}
