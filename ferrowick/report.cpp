#include "ferrowick/report.hpp"

#include <nlohmann/json.hpp>

#include "ferrowick/status.hpp"

namespace ferrowick {
namespace {

using nlohmann::json;

bool ParseObject(std::string_view text, json* object, std::string* error) {
  *object = json::parse(text, nullptr, false);
  if (object->is_object()) return true;
  *error = "the status is not one JSON object";
  return false;
}

// A field's value as shown in words: a text as it stands, null as "none".
std::string Shown(const json& value) {
  if (value.is_null()) return "none";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string Age(time_t seconds) {
  if (seconds < 0) seconds = 0;
  const long long s = seconds;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min";
  if (s < 172800) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

// The seconds a field holds: a number, or an RFC 3339 UTC time.
std::optional<double> SecondsOf(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::optional<time_t> t = UtcTimeOf(value.get<std::string>());
  if (!t) return std::nullopt;
  return static_cast<double>(*t);
}

// A label value in the text format: '\', '"' and line feeds escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string Number(double value) {
  json number = value;
  if (value == static_cast<double>(static_cast<long long>(value)))
    return std::to_string(static_cast<long long>(value));
  return number.dump();
}

void Metric(std::string* out, const char* name, const char* help, const std::string& samples) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + samples;
}

}  // namespace

std::optional<time_t> UtcTimeOf(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  auto field = [&](size_t at, size_t length, int* value) {
    *value = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      *value = *value * 10 + (text[i] - '0');
    }
    return true;
  };
  struct tm utc {};
  if (!field(0, 4, &utc.tm_year) || !field(5, 2, &utc.tm_mon) || !field(8, 2, &utc.tm_mday) ||
      !field(11, 2, &utc.tm_hour) || !field(14, 2, &utc.tm_min) || !field(17, 2, &utc.tm_sec))
    return std::nullopt;
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const time_t t = ::timegm(&utc);
  // A date that timegm had to carry over (31 February) is none.
  if (t == -1 || UtcTimeText(t) != text) return std::nullopt;
  return t;
}

bool StatusInWords(std::string_view status_text, const std::optional<CopyFacts>& copy, time_t now,
                   std::string* words, std::string* error) {
  json status;
  if (!ParseObject(status_text, &status, error)) return false;
  words->clear();
  for (const auto& [name, value] : status.items()) {
    std::string shown = Shown(value);
    if (name == "last_success" && value.is_null()) shown = "never";
    if (name == "cause" && shown.empty()) continue;
    if (name == "signature_timestamp" && value.is_number_unsigned())
      shown += " (" + UtcTimeText(value.get<time_t>()) + ")";
    if (std::optional<double> t = SecondsOf(value);
        value.is_string() && t && name.find("last_") == 0)
      shown += " (" + Age(now - static_cast<time_t>(*t)) + " ago)";
    *words += name + ": " + shown + "\n";
  }
  if (copy)
    *words += "copy: " + std::to_string(copy->size) + " bytes, modified " +
              UtcTimeText(copy->modified) + " (" + Age(now - copy->modified) + " ago)\n";
  else
    *words += "copy: none\n";
  return true;
}

bool StatusForPrometheus(std::string_view status_text, const std::optional<CopyFacts>& copy,
                         time_t now, std::string* metrics, std::string* error) {
  json status;
  if (!ParseObject(status_text, &status, error)) return false;
  std::string out;
  auto seconds = [&](const char* field) {
    return status.contains(field) ? SecondsOf(status[field]) : std::nullopt;
  };
  if (std::optional<double> t = seconds("last_attempt"))
    Metric(&out, "ferrowick_last_attempt_timestamp_seconds",
           "Time of the last refresh attempt, or of the last start that did not run the tool.",
           "ferrowick_last_attempt_timestamp_seconds " + Number(*t) + "\n");
  if (std::optional<double> t = seconds("last_success"))
    Metric(&out, "ferrowick_last_success_timestamp_seconds",
           "Time of the last refresh that succeeded.",
           "ferrowick_last_success_timestamp_seconds " + Number(*t) + "\n");
  const std::string result = status.contains("result") && status["result"].is_string()
                                 ? status["result"].get<std::string>()
                                 : "";
  std::string samples;
  bool listed = false;
  for (const char* known : kKnownResults) {
    samples += std::string("ferrowick_result{result=\"") + known + "\"} " +
               (result == known ? "1" : "0") + "\n";
    listed = listed || result == known;
  }
  if (!listed && !result.empty())
    samples += "ferrowick_result{result=\"" + LabelValue(result) + "\"} 1\n";
  Metric(&out, "ferrowick_result", "The result of the last attempt: 1 for the one it had.",
         samples);
  if (status.contains("http_status") && status["http_status"].is_number())
    Metric(&out, "ferrowick_http_status",
           "The HTTP status of the last answer that told the result.",
           "ferrowick_http_status " + Number(status["http_status"].get<double>()) + "\n");
  if (copy) {
    Metric(&out, "ferrowick_copy_age_seconds", "Seconds since the copy was last refreshed.",
           "ferrowick_copy_age_seconds " +
               Number(static_cast<double>(now > copy->modified ? now - copy->modified : 0)) + "\n");
    Metric(&out, "ferrowick_copy_size_bytes", "Size of the copy.",
           "ferrowick_copy_size_bytes " + Number(static_cast<double>(copy->size)) + "\n");
  }
  if (std::optional<double> sequence = seconds("release_sequence"))
    Metric(&out, "ferrowick_release_sequence", "Sequence number of the release the copy is.",
           "ferrowick_release_sequence " + Number(*sequence) + "\n");
  if (std::optional<double> t = seconds("release_expires"))
    Metric(&out, "ferrowick_release_expires_timestamp_seconds",
           "Time the release record of the copy expires.",
           "ferrowick_release_expires_timestamp_seconds " + Number(*t) + "\n");
  if (status.contains("running") && status["running"].is_string())
    Metric(
        &out, "ferrowick_running", "The copy that runs: the current one or the previous.",
        "ferrowick_running{copy=\"" + LabelValue(status["running"].get<std::string>()) + "\"} 1\n");
  *metrics = std::move(out);
  return true;
}

}  // namespace ferrowick
