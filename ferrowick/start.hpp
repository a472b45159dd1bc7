// The steps of a start that the launcher and ferrowickctl share: the
// settings read as a start reads them, and the refresh when it is due.
#ifndef FERROWICK_START_HPP_
#define FERROWICK_START_HPP_

#include "ferrowick/refresh.hpp"
#include "ferrowick/settings.hpp"

namespace ferrowick {

// Reads the settings file into *settings (ReadSettingsFile), each warning
// a line on standard error ("ferrowick: <path>: ..."). A file refused,
// unreadable or holding a bad line ends the process through EndNotRun with
// the first problem as the cause: a refusal as "ERROR: <refusal>" on
// standard output, any other problem as "ferrowick: <problem>" on standard
// error.
void ReadSettings(Settings* settings);

// The refresh of refresh->copy (judged already) as a start does it: with
// refresh = never, none (RefuseWithoutCopy); otherwise, when the copy needs
// it or always is set, under the refresh lock, the copy judged again and
// refreshed when it still needs it (or always), temporary files swept,
// an untrusted copy removed first (download_file); a start with a fresh
// copy sweeps only what a refresh ended early left. Returns true when a
// refresh was attempted.
bool RefreshWhenDue(const Settings& settings, bool always, Refresh* refresh);

}  // namespace ferrowick

#endif  // FERROWICK_START_HPP_
