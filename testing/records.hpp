// The library's log records as a test sees them: a "root" logger that keeps
// every record in memory. Every suite captures records through it.
#ifndef TESTING_RECORDS_HPP_
#define TESTING_RECORDS_HPP_

#include <spdlog/common.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/child.hpp"

namespace records {

// Makes the capturing logger the "root" logger at level (records below it
// are not kept) and empties it.
void Capture(spdlog::level::level_enum level = spdlog::level::debug);

// The records since the last Capture or Take, oldest first, each as
// "LEVEL:text" (DEBUG, ERROR, ...); the store is emptied.
std::vector<std::string> Take();

// As Take, with "DEBUG:" cut from debug records (any other level keeps its
// name, and so shows in a comparison).
std::vector<std::string> TakeTexts();

// From now on each record is also written at once to standard error as
// "LEVEL:text" and a line feed: for children whose process ends in the code
// under test.
void EchoToStderr();

// Drops the "root" logger so that the library registers its default one on
// the next record.
void UseDefault();

// Runs body in a child (child::Run) whose records go to its standard error.
child::Outcome InChild(const std::function<void()>& body);

}  // namespace records

#endif  // TESTING_RECORDS_HPP_
