// What the delta suites share: builds made for a run and zstd frames made
// with libzstd as a publisher or a hostile server would make them
// (delta_test reads them with the delta reader, launcher_record_test
// serves them to the launcher).
#ifndef TESTS_DELTA_SUPPORT_HPP_
#define TESTS_DELTA_SUPPORT_HPP_

#include <cstddef>
#include <cstdint>
#include <string>

namespace delta_support {

// size bytes that compress to nothing much, the same for the same seed.
std::string Noise(std::size_t size, std::uint32_t seed);

// build with about 1 % of it changed, in runs, and a run inserted: what a
// rebuild does to a program.
std::string Changed(std::string build, std::uint32_t seed);

// A frame of build with earlier as its prefix, window_log set, made in
// steps so that libzstd neither knows nor declares its length when
// declare_length is false (and keeps the window as set).
std::string Frame(const std::string& earlier, const std::string& build, int window_log,
                  bool declare_length);

// A frame against copy of a build twice build's size whose header declares
// build's size: a decoding bomb that would write past it.
std::string BombFrame(const std::string& copy, const std::string& build);

// A frame of build against copy whose header asks for a window of 2^28
// bytes, past the reader's bound.
std::string WideFrame(const std::string& copy, const std::string& build);

}  // namespace delta_support

#endif  // TESTS_DELTA_SUPPORT_HPP_
