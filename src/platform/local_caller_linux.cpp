/*
 * Finds who owns the client end of a loopback TCP connection by sending one socket-diagnostics
 * request over a netlink socket and reading the kernel's first reply. It then decides from the
 * group and account databases whether that uid may use the program. LocalCallerAllowed chains the
 * two steps, so a failed lookup denies the caller and CallerAllowed only ever sees a uid the
 * kernel reported.
 */
#include "platform/local_caller.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Copies a numeric address into the diagnostics id; false when it is not one.
bool PutAddress(const std::string& text, int family, std::uint32_t (&out)[4]) {
  // An IPv4 address fills only the first of the four words; the rest are cleared so nothing stale
  // is left in the request.
  std::memset(out, 0, sizeof out);
  return ::inet_pton(family, text.c_str(), out) == 1;
}

}  // namespace

core::Result<std::uint32_t> LoopbackPeerUID(const std::string& clientAddr, std::uint16_t clientPort,
                                            const std::string& serverAddr, std::uint16_t serverPort) {
  int family = clientAddr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the connection matches in any TCP state.
  msg.req.idiag_states = ~0u;
  // The client's socket: its source is the client end, its destination our listening side.
  msg.req.id.idiag_sport = htons(clientPort);
  msg.req.id.idiag_dport = htons(serverPort);
  // No cookie is known, so the kernel must find the socket by addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!PutAddress(clientAddr, family, msg.req.id.idiag_src) || !PutAddress(serverAddr, family, msg.req.id.idiag_dst))
    return core::Fail(core::Errorf("not a numeric address: {} or {}", clientAddr, serverAddr));

  // SOCK_CLOEXEC keeps this descriptor out of any child the daemon starts.
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return core::Fail(core::Errorf("socket diagnostics: {}", std::strerror(errno)));
  // Closes the netlink socket on every return path from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_nl kernel{};
  // nl_pid stays 0, which addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return core::Fail(core::Errorf("socket diagnostics: send: {}", std::strerror(errno)));

  // Aligned for nlmsghdr so that the header casts below are valid.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return core::Fail(core::Errorf("socket diagnostics: receive: {}", std::strerror(errno)));
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  // NLMSG_OK checks that the received bytes hold a whole header and the full length that header
  // claims.
  if (!NLMSG_OK(h, static_cast<std::uint32_t>(n))) return core::Fail("socket diagnostics: short answer");
  // A lookup that finds no socket answers with an error message, whose error field is a negative
  // errno.
  if (h->nlmsg_type == NLMSG_ERROR) {
    auto* e = reinterpret_cast<const nlmsgerr*>(buf + NLMSG_HDRLEN);
    return core::Fail(core::Errorf("socket diagnostics: no such connection: {}", std::strerror(-e->error)));
  }
  // Only the first message is read; it must be a diagnostics reply long enough to hold an
  // inet_diag_msg.
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return core::Fail("socket diagnostics: unexpected answer");
  return reinterpret_cast<const inet_diag_msg*>(buf + NLMSG_HDRLEN)->idiag_uid;
}

bool CallerAllowed(std::uint32_t uid, std::string_view group) {
  // Root and the daemon's own effective uid pass without any database lookup.
  if (uid == 0 || uid == ::geteuid()) return true;
  std::string name(group);
  std::vector<char> buf(16384);
  struct group gr{};
  struct group* grp = nullptr;
  // A missing group or a failed lookup, such as a buffer too small, denies everyone except root
  // and the daemon.
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &grp) != 0 || grp == nullptr) return false;
  const gid_t gid = grp->gr_gid;

  struct passwd pw{};
  struct passwd* pwp = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr) return false;
  // A match on the primary group is decided here, without reading the membership list.
  if (pw.pw_gid == gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // With 64 entries too few, getgrouplist returns -1 and stores the needed count in count; the
  // second call then has room for that many.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  // Shrinks the vector to the number of groups actually stored.
  groups.resize(static_cast<std::size_t>(count));
  return std::ranges::find(groups, gid) != groups.end();
}

bool LocalCallerAllowed(const std::string& clientAddr, std::uint16_t clientPort, const std::string& serverAddr,
                        std::uint16_t serverPort) {
  auto uid = LoopbackPeerUID(clientAddr, clientPort, serverAddr, serverPort);
  // A uid that cannot be found denies the caller.
  return uid && CallerAllowed(*uid);
}

}  // namespace platform
