#include "reg_common/log_internal.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <memory>

namespace reg_common {
namespace {

// Formats the level name in capitals: DEBUG, INFO, WARNING, ERROR, CRITICAL.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    spdlog::string_view_t name = spdlog::level::to_string_view(msg.level);
    for (char c : name)
      dest.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

std::shared_ptr<spdlog::logger> RootLogger() {
  if (auto logger = spdlog::get("root")) return logger;
  try {
    auto logger = spdlog::stderr_logger_st("root");
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is added first because set_pattern compiles the pattern with the flags known by
    // then; "%*" would otherwise not print the level.
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%*:%n:%v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::warn);
    return logger;
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile under the same name.
    return spdlog::get("root");
  }
}

void Log(spdlog::level::level_enum level, std::string_view format,
         std::initializer_list<std::string_view> values) {
  auto logger = RootLogger();
  if (!logger || !logger->should_log(level)) return;
  std::string text = FormatRecord(format, values);
  try {
    // Passed as a plain string view, the text is not parsed as a format again, so braces in a
    // value are written as they are.
    logger->log(level, spdlog::string_view_t(text.data(), text.size()));
  } catch (const std::exception&) {
    // A sink that fails must not take an operation down with it.
  }
}

}  // namespace

bool DebugEnabled() {
  auto logger = RootLogger();
  return logger && logger->should_log(spdlog::level::debug);
}

std::string FormatRecord(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size() + 32);
  auto value = values.begin();
  size_t pos = 0;
  while (pos < format.size()) {
    size_t hit = format.find("%s", pos);
    if (hit == std::string_view::npos || value == values.end()) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, hit - pos));
    out.append(*value++);
    // The search resumes after the placeholder in format, so a "%s" inside an inserted value
    // stays: "%s-%s" with "%s" and "b" gives "%s-b".
    pos = hit + 2;
  }
  return out;
}

void LogDebug(std::string_view format, std::initializer_list<std::string_view> values) {
  Log(spdlog::level::debug, format, values);
}

void LogError(std::string_view format, std::initializer_list<std::string_view> values) {
  Log(spdlog::level::err, format, values);
}

}  // namespace reg_common
