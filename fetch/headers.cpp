/*
 * Turns the raw header lines of an answer, handed over one at a time, into flags and values for
 * the download. ReadHeaderLine sorts each line into status line, continuation or new field and
 * passes name and value to ReadField, which picks the parser for the fields it knows and drops the
 * others. The state between calls is the AnswerHeaders itself: last_name lets a continuation find
 * its field, and a status line resets everything, so lines must come in the order received.
 */
#include "fetch/headers.hpp"

namespace fetch {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string_view Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

// Calls take with each item of a comma-separated list, trimmed and in lower
// case, empty items left out.
template <typename Take>
void ForEachItem(std::string_view list, Take take) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = Lower(Trim(list.substr(0, comma)));
    if (!item.empty()) take(std::move(item));
    // Without the test for npos, comma + 1 would wrap to 0 and the last item would be read
    // forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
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
      // Each item overwrites the flag, so the last one decides: "chunked, gzip" leaves it false.
      // Parameters are cut off first, so "chunked;a=b" counts.
      headers->chunked = coding.substr(0, coding.find(';')) == "chunked";
    });
  } else if (name == "content-length") {
    // A length libcurl could not read would frame nothing.
    headers->content_length =
        !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  } else if (name == "x-checksum-sha256") {
    SetText(Lower(value), continued, &headers->announced_sha256);
  } else if (name == "etag") {
    SetText(value, continued, &headers->etag);
  } else if (name == "last-modified") {
    SetText(value, continued, &headers->last_modified);
  }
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

std::string CodingsText(const AnswerHeaders& headers) {
  std::string text;
  for (const std::string& coding : headers.codings) {
    if (!text.empty()) text += ", ";
    text += coding;
  }
  return text;
}

}  // namespace fetch
