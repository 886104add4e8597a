// The local Syncthing's REST answers, as the client's ensure operations read them. Input: an
// operation line ("reconcile", "remove", "listen" or "id"), the backup's fields one a line
// (folder id, path, peer device id, role, enabled 0|1) or the relay address for "listen", then
// Syncthing's answers cut by "\n%%\n", each "<status>\n<body>". Syncthing is a scripted server
// on loopback; once its answers run out it answers 404.
#include "fuzz/fuzz.h"
#include "syncthing/client.h"

namespace {

struct World {
  fuzz::Peer syncthing;
  syncthing::Client client;
  World() : client(syncthing::Client::New(syncthing.Base(), "fuzz-api-key", std::chrono::seconds(2))) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = fuzz::Shared<World>();
  auto parts = fuzz::Parts(fuzz::View(data, size), 16);
  auto fields = fuzz::Lines(parts[0]);
  auto field = [&](std::size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
  std::vector<fuzz::Answer> answers;
  for (std::size_t i = 1; i < parts.size(); ++i) answers.push_back(fuzz::ParseAnswer(parts[i]));
  w.syncthing.Script(std::move(answers));

  const auto ctx = core::Context::Background();
  const std::string op = field(0);
  if (op == "remove") {
    auto s = syncthing::RemoveFolder(ctx, w.client, field(1));
    FUZZ_CHECK(w.syncthing.Requests().size() == 1);
    if (!s) FUZZ_CHECK(!s.error().message().empty());
  } else if (op == "listen") {
    auto s = syncthing::EnsureListenAddresses(ctx, w.client, field(1));
    FUZZ_CHECK(w.syncthing.Requests().size() <= 2);
    if (field(1).empty()) FUZZ_CHECK(s.has_value() && w.syncthing.Requests().empty());
  } else if (op == "id") {
    auto id = w.client.DeviceID(ctx);
    FUZZ_CHECK(w.syncthing.Requests().size() == 1);
    if (!id) FUZZ_CHECK(!id.error().message().empty());
  } else {
    syncthing::CrossDeviceConfig c{field(1), field(2), field(3), field(4), field(5) == "1"};
    auto s = syncthing::Reconcile(ctx, w.client, c);
    // Four reads and at most three writes, whatever Syncthing answers.
    FUZZ_CHECK(w.syncthing.Requests().size() <= 7);
    if (!s) FUZZ_CHECK(!s.error().message().empty());
  }
  return 0;
}
