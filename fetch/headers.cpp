#include "fetch/headers.hpp"

#include <cstdio>
#include <limits>

#include "base/text.hpp"

namespace fetch {
namespace {

using base::Lower;
using base::Trim;

// Calls take with each item of a comma-separated list, trimmed and in lower
// case, empty items left out.
template <typename Take>
void ForEachItem(std::string_view list, Take take) {
  for (std::string_view piece : base::Split(list, ',')) {
    std::string item = Lower(Trim(piece));
    if (!item.empty()) take(std::move(item));
  }
}

// Sets *field to value, or for a continued field adds a blank and value.
void SetText(std::string_view value, bool continued, std::string* field) {
  if (continued) {
    *field += ' ';
    *field += value;
  } else {
    *field = std::string(value);
  }
}

void SetText(std::string_view value, bool continued, std::optional<std::string>* field) {
  // A continuation with no value yet starts one, so the dereference below is valid.
  if (!*field) continued = false;
  if (!continued) field->emplace();
  SetText(value, continued, &**field);
}

// Takes the field name (in lower case) with value (trimmed) into *headers.
void ReadField(const std::string& name, std::string_view value, bool continued,
               AnswerHeaders* headers) {
  if (name == "content-encoding") {
    ForEachItem(value, [headers](std::string coding) {
      if (coding != "identity") headers->codings.push_back(std::move(coding));
    });
  } else if (name == "transfer-encoding") {
    ForEachItem(value, [headers](std::string coding) {
      headers->chunked = coding.substr(0, coding.find(';')) == "chunked";
    });
  } else if (name == "content-length") {
    // A length libcurl could not read would frame nothing.
    headers->content_length = base::IsDecimalDigits(value);
  } else if (name == "x-checksum-sha256") {
    SetText(Lower(value), continued, &headers->announced_sha256);
  } else if (name == "etag") {
    SetText(value, continued, &headers->etag);
  } else if (name == "last-modified") {
    SetText(value, continued, &headers->last_modified);
  } else if (name == "retry-after") {
    SetText(value, continued, &headers->retry_after);
  }
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (month 1 to 12).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The month (1 to 12) of a three-letter English name; 0 for anything else.
int MonthOf(const char* name) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (std::string_view(name) == kMonths[i]) return i + 1;
  return 0;
}

// The unix time of an HTTP-date in any of its three forms; nothing when text
// is none of them, or names no real moment.
std::optional<std::int64_t> HttpDate(const std::string& text) {
  char month_name[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = -1;
  const int length = static_cast<int>(text.size());
  // Six fields read and nothing left over.
  auto whole = [&used, length](int fields) { return fields == 6 && used == length; };
  // IMF-fixdate, then the obsolete RFC 850 form (a two-digit year), then
  // asctime's.
  bool read = whole(std::sscanf(text.c_str(), "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n",
                                &day, month_name, &year, &hour, &minute, &second, &used));
  if (!read) {
    used = -1;
    read = whole(std::sscanf(text.c_str(), "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day,
                             month_name, &year, &hour, &minute, &second, &used));
    if (read) year += year < 70 ? 2000 : 1900;
  }
  if (!read) {
    used = -1;
    read = whole(std::sscanf(text.c_str(), "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n",
                             month_name, &day, &hour, &minute, &second, &year, &used));
  }
  const int month = MonthOf(month_name);
  if (!read || month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      hour < 0 || minute < 0 || second < 0)
    return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

void ReadHeaderLine(std::string_view line, AnswerHeaders* headers) {
  if (line.substr(0, 5) == "HTTP/") {
    *headers = AnswerHeaders();
    headers->multiplexed = line.size() > 5 && line[5] >= '2' && line[5] <= '9';
    return;
  }
  // Tested before the colon search, since a continued value may itself hold a colon.
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // Right after a status line last_name is empty, so a continuation there has no field to join.
    if (headers->last_name.empty() || Trim(line).empty()) return;
    ReadField(headers->last_name, Trim(line), true, headers);
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers->last_name = Lower(Trim(line.substr(0, colon)));
  ReadField(headers->last_name, Trim(line.substr(colon + 1)), false, headers);
}

bool LengthFramed(const AnswerHeaders& headers) {
  return headers.multiplexed || headers.content_length || headers.chunked;
}

std::optional<std::int64_t> RetryAfterSeconds(std::string_view value, std::int64_t now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  if (base::IsDecimalDigits(value)) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::optional<std::uint64_t> seconds = base::ParseDecimal(value);
    if (!seconds || *seconds > static_cast<std::uint64_t>(kMax)) return kMax;
    return static_cast<std::int64_t>(*seconds);
  }
  std::optional<std::int64_t> date = HttpDate(std::string(value));
  if (!date) return std::nullopt;
  return *date > now ? *date - now : 0;
}

std::string CodingsText(const AnswerHeaders& headers) {
  std::string text;
  for (const std::string& coding : headers.codings) {
    if (!text.empty()) text += ", ";
    text += coding;
  }
  return text;
}

}  // namespace fetch
