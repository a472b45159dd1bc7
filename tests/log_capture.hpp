// Captures the library's records: registers the test's own "root" logger
// (as a calling program would) with a sink that keeps each record's text.
#ifndef QV_TESTS_LOG_CAPTURE_HPP_
#define QV_TESTS_LOG_CAPTURE_HPP_

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace logcap {

class Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    texts_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> texts_;
};

inline std::shared_ptr<Sink> TheSink() {
  static std::shared_ptr<Sink> sink = [] {
    auto made = std::make_shared<Sink>();
    spdlog::drop("root");
    spdlog::register_logger(std::make_shared<spdlog::logger>("root", made));
    return made;
  }();
  return sink;
}

// Forgets the records so far and shows records of `level` and above.
inline void Start(spdlog::level::level_enum level = spdlog::level::debug) {
  auto sink = TheSink();
  spdlog::get("root")->set_level(level);
  sink->Clear();
}

// The texts of the records since Start, in order.
inline std::vector<std::string> Records() { return TheSink()->Texts(); }

// For a forked child whose end is fatal: from here on every record goes to
// standard error, one text a line, where child::Run captures it.
inline void ToStderr() {
  spdlog::drop("root");
  auto logger = spdlog::stderr_logger_st("root");
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::debug);
}

}  // namespace logcap

#endif  // QV_TESTS_LOG_CAPTURE_HPP_
