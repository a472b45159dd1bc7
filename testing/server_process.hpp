// The one model of the test servers (HTTPS and TLS): each runs in a process
// of its own, forked while the test program has no other thread, so that the
// test program stays single-threaded and every fork of the child runner is
// safe. The server listens before its Start returns, holds no descriptor of
// the test program but those it serves on, writes what the test needs to
// know as lines that the test reads when it asks, and ends when stopped or
// when the test program ends.
#ifndef TESTING_SERVER_PROCESS_HPP_
#define TESTING_SERVER_PROCESS_HPP_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fd.hpp"

class ServerProcess {
 public:
  // The descriptors the server's process is given.
  struct Ends {
    int stop;   // reads its end when the server must stop
    int lines;  // the lines for the test, each written whole in one write
    int ready;  // one byte written here tells the test that the server listens
  };

  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Forks the server. The child closes every descriptor but standard input,
  // output and error, keep and its Ends, then runs serve and exits with
  // status 0 when serve returns. Returns once serve wrote its ready byte.
  // Aborts the test program when the child ends before that, or when the
  // test program has another thread.
  void Start(const std::vector<int>& keep, const std::function<void(const Ends&)>& serve);

  // Every whole line the server wrote so far, oldest first.
  const std::vector<std::string>& Lines();

  // Tells the server to stop, waits for its end and returns every line it
  // wrote. Once stopped, only returns the lines.
  const std::vector<std::string>& Stop();

 private:
  pid_t pid_ = -1;
  base::ScopedFd stop_;   // closing it stops the server
  base::ScopedFd lines_;  // a memory file that the server appends to
  off_t read_ = 0;        // how far lines_ has been read
  std::string partial_;   // a line read before its end was written
  std::vector<std::string> seen_;
};

#endif  // TESTING_SERVER_PROCESS_HPP_
