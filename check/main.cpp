// native_host_check: tells why a browser would or would not find the native
// messaging host. The report goes to standard output; see check.h.
#include <iostream>
#include <string>
#include <vector>

#include "check.h"
#include "check_build.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return check::run(check::native_platform(), check_build::build(), arguments, std::cout, std::cerr);
}
