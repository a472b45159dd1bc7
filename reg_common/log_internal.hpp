// The library's records, written to the spdlog logger "root". When no logger
// of that name is registered by the first record, the default is registered:
// standard error, level warning, each record as LEVEL:root:message.
#ifndef REG_COMMON_LOG_INTERNAL_HPP_
#define REG_COMMON_LOG_INTERNAL_HPP_

#include <initializer_list>
#include <string>
#include <string_view>

namespace reg_common {

// True when a debug record would be written; callers that build values
// record by record check it first so that a disabled level costs nothing.
bool DebugEnabled();

// Replaces each "%s" of format, in order, with the next value. A "%s" with no
// value left stays as it is; extra values are dropped.
std::string FormatRecord(std::string_view format, std::initializer_list<std::string_view> values);

// Writes one debug or error record: format with its "%s" replaced by values.
void LogDebug(std::string_view format, std::initializer_list<std::string_view> values = {});
void LogError(std::string_view format, std::initializer_list<std::string_view> values = {});

}  // namespace reg_common

#endif  // REG_COMMON_LOG_INTERNAL_HPP_
