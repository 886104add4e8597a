#include "platform/local_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

// A connected pair on loopback: the kernel must name this process's uid as the client's owner.
TEST(LocalCaller, FindsTheOwnerOfALoopbackClient) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in c{};
  len = sizeof c;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len), 0);

  auto uid = LoopbackPeerUID("127.0.0.1", ntohs(c.sin_port), "127.0.0.1", ntohs(a.sin_port));
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  // A connection that does not exist has no owner.
  EXPECT_FALSE(LoopbackPeerUID("127.0.0.1", 1, "127.0.0.1", ntohs(a.sin_port)));
  EXPECT_FALSE(LoopbackPeerUID("not-an-address", 1, "127.0.0.1", 2));
  ::close(client);
  ::close(server);
}

TEST(LocalCaller, WhoIsAllowed) {
  // "nobody" has "nogroup" as its primary group on Debian; membership is what lets it in.
  const std::uint32_t nobody = 65534;
  struct Case {
    std::uint32_t uid;
    std::string group;
    bool allowed;
  } cases[] = {
      {0, "no-such-group-here", true},
      {::geteuid(), "no-such-group-here", true},
      {nobody, "no-such-group-here", false},
      {nobody, "root", false},
      {nobody, "nogroup", true},
      {4000000000u, "nogroup", false},  // no such account
  };
  for (const auto& c : cases) EXPECT_EQ(CallerAllowed(c.uid, c.group), c.allowed) << c.uid << " " << c.group;
}

}  // namespace
}  // namespace platform
