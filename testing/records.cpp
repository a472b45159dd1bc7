/*
 * Keeps spdlog records in memory through one shared sink behind the "root" logger. Capture
 * installs and empties it, Take moves the records out, and InChild adds an echo to standard error,
 * since a child's memory is lost to the test when it ends.
 */
#include "testing/records.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace records {
namespace {

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;
  bool echo = false;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line;
    for (char c : spdlog::level::to_string_view(msg.level))
      line.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    line.push_back(':');
    line.append(msg.payload.data(), msg.payload.size());
    if (echo) {
      // A direct write leaves nothing in a buffer, so the record survives a process that ends
      // abruptly.
      std::string out = line + "\n";
      if (::write(STDERR_FILENO, out.data(), out.size()) < 0) {
      }
    }
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

std::shared_ptr<MemorySink> g_sink;

}  // namespace

void Capture(spdlog::level::level_enum level) {
  if (!g_sink) g_sink = std::make_shared<MemorySink>();
  auto current = spdlog::get("root");
  if (!current || current->sinks().size() != 1 || current->sinks()[0] != g_sink) {
    // register_logger throws when the name is taken, so the old logger goes first.
    spdlog::drop("root");
    auto logger = std::make_shared<spdlog::logger>("root", g_sink);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  spdlog::get("root")->set_level(level);
  g_sink->lines.clear();
}

std::vector<std::string> Take() {
  if (!g_sink) return {};
  std::vector<std::string> taken;
  taken.swap(g_sink->lines);
  return taken;
}

std::vector<std::string> TakeTexts() {
  std::vector<std::string> texts = Take();
  for (std::string& text : texts)
    if (text.rfind("DEBUG:", 0) == 0) text.erase(0, 6);
  return texts;
}

void EchoToStderr() {
  Capture();
  g_sink->echo = true;
}

void UseDefault() { spdlog::drop("root"); }

child::Outcome InChild(const std::function<void()>& body) {
  // The echo is switched on in the child's copy of the sink; the parent's records and echo setting
  // stay as they were.
  return child::Run([&] {
    EchoToStderr();
    body();
  });
}

}  // namespace records
