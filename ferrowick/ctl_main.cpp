// ferrowickctl: the operator's command beside the launcher; never runs the
// tool.
//   ferrowickctl check [FILE]   the settings file (or FILE, to be pushed
//                               there) and every file and folder a start
//                               judges; every problem listed; status 0 or 1
//   ferrowickctl status [--json | --prometheus]
//   ferrowickctl refresh [--now]  the refresh alone, as a start does it
//                               when due (--now: whatever the copy's age)
//   ferrowickctl --version
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/safe_file.hpp"
#include "base/text.hpp"
#include "base/trusted_file.hpp"
#include "ferrowick/fetch_loader.hpp"
#include "ferrowick/launcher.hpp"
#include "ferrowick/refresh.hpp"
#include "ferrowick/report.hpp"
#include "ferrowick/settings.hpp"
#include "ferrowick/start.hpp"
#include "ferrowick/status.hpp"

namespace {

constexpr char kUsage[] =
    "usage: ferrowickctl check [FILE] | status [--json | --prometheus] | refresh [--now] | "
    "--version";
// Far more than a status holds.
constexpr size_t kMaxStatusSize = 16 * 1024;

// Returns 2 so that a caller can write return Usage(); from a subcommand the 2 travels back
// through main's status like any other result.
int Usage() {
  base::StderrLine(kUsage);
  return 2;
}

// The settings problems of FILE, a candidate read as it stands (any owner,
// as it is not yet in place), into *problems.
bool CheckCandidate(const std::string& path, ferrowick::Settings* settings,
                    ferrowick::SettingsProblems* problems) {
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO that has no writer.
  base::ScopedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  if (!file.valid() || !base::ReadAtMost(file.get(), ferrowick::kMaxSettingsSize, &text)) {
    // errno is saved before the message is built, since the string work in between may allocate
    // and change it.
    int error_number = errno;
    problems->errors.push_back(path + ": " + base::ErrnoText(error_number));
    return false;
  }
  // Collected apart from *problems so that each message can be given the file's path in front.
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool parsed = ferrowick::ParseEverySetting(text, settings, &warnings, &errors);
  for (const std::string& warning : warnings) problems->warnings.push_back(path + ": " + warning);
  for (const std::string& error : errors) problems->errors.push_back(path + ": " + error);
  // Check ignores this result and goes by problems->errors alone, so a failure has to leave an
  // entry there to be reported.
  return parsed;
}

// The problems a start would meet with settings on this host: the copy's
// path and folder, the download module (with refresh = auto), the CA file,
// a copy missing with refresh = never.
void CheckHost(const ferrowick::Settings& settings, std::vector<std::string>* problems) {
  // A path can be judged good with no copy there; copy.file is then not valid, which the test for
  // refresh = never below relies on.
  ferrowick::Copy copy;
  if (!ferrowick::JudgeCopyPath(&copy)) problems->push_back(copy.reason);
  struct stat folder;
  if (::stat(ferrowick::kFolder, &folder) != 0)
    problems->push_back(std::string(ferrowick::kFolder) + ": " + base::ErrnoText(errno));
  base::ScopedFd module;
  std::string module_path;
  std::string module_error;
  bool refused = false;
  // The module is opened only with refresh = auto, as && stops at the first false operand. The
  // descriptor is closed on return and nothing is loaded. refused goes unused because module_error
  // carries the text in either case.
  if (settings.refresh == ferrowick::RefreshMode::kAuto &&
      !ferrowick::OpenFetchModule(&module, &module_path, &module_error, &refused))
    problems->push_back(module_error);
  // The validity test comes first so that copy.st is looked at only when a copy was opened.
  const bool trusted = copy.file.valid() && base::IsRootOnlyFile(copy.st);
  if (settings.refresh == ferrowick::RefreshMode::kNever && !trusted)
    problems->push_back("refresh = never and no copy");
  if (settings.ca_file) {
    base::ScopedFd file;
    struct stat st;
    std::string reason;
    // Each outcome but kOpened adds one problem. A missing file gets its text from ENOENT rather
    // than from reason, and a refusal's reason is listed without the ca_file prefix.
    switch (base::OpenTrustedFile(*settings.ca_file, base::kTrustRootOnly, O_RDONLY | O_NONBLOCK,
                                  &file, &st, &reason)) {
      case base::TrustOutcome::kOpened: break;
      case base::TrustOutcome::kMissing:
        problems->push_back("ca_file " + *settings.ca_file + ": " + base::ErrnoText(ENOENT));
        break;
      case base::TrustOutcome::kRefused: problems->push_back(reason); break;
      case base::TrustOutcome::kFailed: problems->push_back("ca_file " + reason); break;
    }
  }
}

// Host problems are appended to the same list as settings errors, so either kind gives status 1.
// CheckHost runs even after the settings failed, with whatever settings then holds, so one run can
// show both. Warnings alone still end in "ok" and 0.
int Check(const std::vector<std::string>& args) {
  if (args.size() > 1) return Usage();
  ferrowick::Settings settings;
  ferrowick::SettingsProblems problems;
  if (args.empty())
    ferrowick::ReadSettingsFile(&settings, &problems);
  else
    CheckCandidate(args[0], &settings, &problems);
  CheckHost(settings, &problems.errors);
  for (const std::string& warning : problems.warnings)
    base::StdoutLine("warning: " + base::EscapeControls(warning));
  for (const std::string& error : problems.errors)
    base::StdoutLine("error: " + base::EscapeControls(error));
  if (!problems.errors.empty()) return 1;
  base::StdoutLine("ok");
  return 0;
}

// Gives nullopt both for a path that is refused and for a copy that is not there, so the status
// forms cannot tell these two apart.
std::optional<ferrowick::CopyFacts> CopyInPlace() {
  ferrowick::Copy copy;
  if (!ferrowick::JudgeCopyPath(&copy) || !copy.file.valid()) return std::nullopt;
  return ferrowick::CopyFacts{copy.st.st_mtim.tv_sec, static_cast<uint64_t>(copy.st.st_size)};
}

int Status(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "--json" && args[0] != "--prometheus"))
    return Usage();
  // An empty form stands for the plain-words output.
  const std::string form = args.empty() ? "" : args[0];
  bool unreadable = false;
  std::optional<std::string> text =
      ferrowick::ReadRootOnlyFile(ferrowick::kStatusPath, kMaxStatusSize, &unreadable);
  if (!text) {
    base::StderrLine(
        std::string("ferrowickctl: ") + ferrowick::kStatusPath +
        (unreadable ? ": cannot be read" : ": none (no refresh yet), or not root's alone"));
    return 1;
  }
  // The stored text goes out byte for byte, without being parsed or compared with the copy in
  // place.
  if (form == "--json") {
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  std::string out;
  std::string error;
  // Both forms combine the stored text with the copy's present time and size and the current time.
  // They fill out rather than print, so a failure leaves standard output empty.
  const bool made =
      form == "--prometheus"
          ? ferrowick::StatusForPrometheus(*text, CopyInPlace(), ::time(nullptr), &out, &error)
          : ferrowick::StatusInWords(*text, CopyInPlace(), ::time(nullptr), &out, &error);
  if (!made) {
    base::StderrLine(std::string("ferrowickctl: ") + ferrowick::kStatusPath + ": " + error);
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Refresh(const std::vector<std::string>& args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "--now")) return Usage();
  ferrowick::root_check();
  ferrowick::Settings settings;
  ferrowick::ReadSettings(&settings);
  // This comes before the --now argument is considered, so refresh = never wins over it.
  if (settings.refresh == ferrowick::RefreshMode::kNever) {
    base::StdoutLine("ferrowickctl: refresh = never; nothing refreshed");
    return 0;
  }
  ferrowick::Refresh refresh;
  refresh.runs_tool = false;
  refresh.copy = ferrowick::OpenCopy();
  // The argument check above let only --now through, so a non-empty args means the refresh is
  // forced. A false result means the copy was not due.
  if (!ferrowick::RefreshWhenDue(settings, !args.empty(), &refresh)) {
    base::StdoutLine("ferrowickctl: the copy is fresh (modified " +
                     ferrowick::UtcTimeText(refresh.copy.st.st_mtim.tv_sec) + ")");
    return 0;
  }
  base::StdoutLine(std::string("ferrowickctl: ") + ferrowick::ResultName(refresh.result));
  return 0;
}

}  // namespace

// The standard streams are dealt with before anything else opens a descriptor. Subcommands return
// their status here instead of exiting, so the flush and EndLauncher at the end serve them all.
int main(int argc, char** argv) {
  ferrowick::OpenStandardStreams();
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  // The argc test above keeps this range valid: "status --json" has argc 3 and gives one element,
  // while "status" alone has argc 2 and gives none.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "--version" && args.empty()) {
    base::StdoutLine("ferrowickctl " QV_PROJECT_VERSION);
    return 0;
  }
  int status = 2;
  if (command == "check")
    status = Check(args);
  else if (command == "status")
    status = Status(args);
  else if (command == "refresh")
    status = Refresh(args);
  else
    return Usage();
  // Status writes through stdio's buffer, so every stream is flushed before EndLauncher takes
  // over.
  std::fflush(nullptr);
  // The status leaves only through this call; falling off the end of main would give 0.
  ferrowick::EndLauncher(status);
}
