#include "ferrowick/journal.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.hpp"

namespace ferrowick {
namespace {

// A socket of type connected to kJournalSocketPath without waiting, or
// none (errno set) when it cannot be at once.
base::ScopedFd ConnectJournal(int type) {
  base::ScopedFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof kJournalSocketPath <= sizeof address.sun_path);
  std::memcpy(address.sun_path, kJournalSocketPath, sizeof kJournalSocketPath);
  // A non-blocking connect that has not completed at once (EINPROGRESS,
  // EAGAIN: a full backlog, EINTR) is one that cannot go now.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error_number = errno;
    fd.Reset();
    errno = error_number;
  }
  return fd;
}

// Sends bytes whole on socket without waiting; false when it cannot.
bool SendWhole(int fd, std::string_view bytes) {
  ssize_t sent;
  do {
    sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent >= 0 && static_cast<size_t>(sent) == bytes.size();
}

}  // namespace

const char* JournalOutcomeName(JournalOutcome outcome) {
  return outcome == JournalOutcome::kSent ? "sent" : "dropped";
}

std::string JournalDatagram(int priority, const struct tm& local, pid_t pid,
                            std::string_view text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", LOG_MAKEPRI(LOG_USER, priority),
                kMonths[month], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += "ferrowick[" + std::to_string(pid) + "]: ";
  line.append(text);
  return line;
}

JournalOutcome SendJournalLine(int priority, std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (!::localtime_r(&now, &local)) return JournalOutcome::kDropped;
  std::string line = JournalDatagram(priority, local, ::getpid(), text);
  base::ScopedFd fd = ConnectJournal(SOCK_DGRAM);
  if (fd.valid())
    return SendWhole(fd.get(), line) ? JournalOutcome::kSent : JournalOutcome::kDropped;
  if (errno != EPROTOTYPE) return JournalOutcome::kDropped;
  // A stream socket reads a NUL as the end of each line.
  fd = ConnectJournal(SOCK_STREAM);
  line.push_back('\0');
  return fd.valid() && SendWhole(fd.get(), line) ? JournalOutcome::kSent : JournalOutcome::kDropped;
}

}  // namespace ferrowick
