// The refresh's journal line, sent to the system log's socket (/dev/log)
// without ever waiting: a datagram socket of the launcher's own, or a
// stream one where /dev/log is a stream socket, each non-blocking. A line
// that cannot go at once (no socket, a full queue or backlog) is dropped.
#ifndef FERROWICK_JOURNAL_HPP_
#define FERROWICK_JOURNAL_HPP_

#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>

namespace ferrowick {

// The socket the system log reads.
inline constexpr const char kJournalSocketPath[] = "/dev/log";

// What came of a journal line, as the status names it: "sent" or "dropped".
enum class JournalOutcome { kSent, kDropped };
const char* JournalOutcomeName(JournalOutcome outcome);

// The line as syslog(3) writes it for the identifier "ferrowick" with the
// process's id and the user facility, at local (the local time now):
// "<PRI>Mmm dd hh:mm:ss ferrowick[pid]: text", the day padded with a blank,
// the month's name in English. Pure.
std::string JournalDatagram(int priority, const struct tm& local, pid_t pid, std::string_view text);

// Sends text at priority (LOG_INFO, LOG_WARNING, LOG_ERR) to
// kJournalSocketPath without waiting: a datagram, or on a stream socket the
// line and a NUL, whole or not at all. Returns kDropped when it cannot go
// at once.
JournalOutcome SendJournalLine(int priority, std::string_view text);

}  // namespace ferrowick

#endif  // FERROWICK_JOURNAL_HPP_
