// The library's part of the demonstration (scripts/demo.sh).
#ifndef TESTS_DEMO_LIBRARY_HPP_
#define TESTS_DEMO_LIBRARY_HPP_

#include <string>

namespace demo {

// Inside the sandbox: starts a local controller, management gateway and
// artifact repository, makes a veth adapter, runs front_end_path against
// them and shows what it left (files, firewall rules, the DNS drop-in, the
// commands given to the stand-in systemctl). Returns front_end's status.
int RunLibraryDemo(const std::string& front_end_path);

}  // namespace demo

#endif  // TESTS_DEMO_LIBRARY_HPP_
