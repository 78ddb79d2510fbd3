// The frame loop fed an arbitrary byte stream. Every answer is a whole frame
// holding one of the answers the host gives, rendered by the wire rules, and
// the loop ends in a documented way: it returns at end of input, having
// answered every frame whose length arrived, or it throws a std::exception
// (bad UTF-8, bad JSON, an oversized length) after answering fewer.
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.h"
#include "discovery.h"
#include "host.h"
#include "json.h"
#include "logging.h"
#include "startup.h"

namespace {

std::string expected_get_protocols;
std::string expected_not_needed;

// A file descriptor that holds `bytes`, read from its start.
int memory_file(const char* name, std::string_view bytes) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) fuzz::fail(__FILE__, __LINE__, "memfd_create", std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzz::fail(__FILE__, __LINE__, "write", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the loop must do with the input: each length that arrives whole
// starts a frame, whose payload may be cut short by the end of input. The
// first frame that is too long, not UTF-8 or not JSON ends the loop with a
// failure; every frame before it is answered.
struct Expected {
  std::size_t answers = 0;
  bool fails = false;
};
Expected expected_outcome(std::string_view in) {
  Expected e;
  while (in.size() >= 4) {
    std::uint32_t length;
    std::memcpy(&length, in.data(), 4);
    in.remove_prefix(4);
    const std::string_view payload = in.substr(0, std::min<std::size_t>(length, in.size()));
    in.remove_prefix(payload.size());
    bool ok = length <= 64u * 1024 * 1024 && fuzz::valid_utf8(payload);
    if (ok && !payload.empty()) {
      try {
        json::parse(payload);
      } catch (const json::ParseError&) {
        ok = false;
      }
    }
    if (!ok) {
      e.fails = true;
      return e;
    }
    ++e.answers;
  }
  return e;
}

void check_answer(std::string_view answer) {
  fuzz::check_wire_text(answer);
  if (answer == expected_get_protocols || answer == expected_not_needed) return;
  // init_anon: {"cmd_result": <text>} with the result or the failure's description.
  json::Value value;
  try {
    value = json::parse(answer);
  } catch (const std::exception& e) {
    fuzz::fail(__FILE__, __LINE__, "answer parses", e.what() + (" in " + fuzz::shown(answer)));
  }
  FUZZ_CHECK(value.is_object() && value.as_object().size() == 1 && value.as_object()[0].first == "cmd_result" &&
                 value.as_object()[0].second.is_string(),
             "not an answer of the host: " + fuzz::shown(answer));
  FUZZ_CHECK(json::dump(value) == answer, "answer not in canonical form: " + fuzz::shown(answer));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Start the host once as a browser would, with an empty standard input and
  // no package tools on PATH: that configures its logger on a temporary file
  // and its state; the loop is then driven directly.
  char home[] = "/tmp/fuzz_frame_loop_XXXXXX";
  if (mkdtemp(home) == nullptr) fuzz::fail(__FILE__, __LINE__, "mkdtemp", std::strerror(errno));
  setenv("HOME", home, 1);
  setenv("PATH", home, 1);
  setenv("KESTRIX_LOGLEVEL", "DEBUG", 1);
  const int saved_stdin = ::dup(0);
  const int empty = memory_file("empty", "");
  ::dup2(empty, 0);
  ::close(empty);
  char name[] = "native_host";
  char* argv[] = {name, nullptr};
  const int status = startup::run(1, argv);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  if (status != 0) fuzz::fail(__FILE__, __LINE__, "host start-up", "status " + std::to_string(status));

  // Two opener schemes, so that init_anon has a highest one to pick.
  host::State& state = host::state();
  state.protocols = {{"5.21.6001.0", "dav10"}, {"5.20.1.0", "dav9"}};
  state.protocols_json = discovery::to_json(state.protocols);
  expected_get_protocols = "{\"supportedSchemes\": [], \"protocols\": ";
  json::dump_string(expected_get_protocols, state.protocols_json);
  expected_get_protocols += "}";
  expected_not_needed = "{\"cmd_result\": \"Not needed\"}";
  return 0;
}

namespace {

struct Run {
  bool threw = false;
  std::string output;
};

// The loop over `in_fd`; what it wrote, and whether it threw.
Run run_loop(int in_fd) {
  Fd out{memory_file("out", "")};
  Run run;
  try {
    host::read_loop(in_fd, out.fd);
  } catch (const std::exception&) {
    run.threw = true;
  } catch (...) {
    fuzz::fail(__FILE__, __LINE__, "read_loop", "threw something that is not a std::exception");
  }
  run.output = read_all(out.fd);
  return run;
}

// The same input through a pipe, written in small pieces by another thread,
// so that reads come back short and frames arrive split at any byte.
Run run_loop_through_pipe(std::string_view input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fuzz::fail(__FILE__, __LINE__, "pipe2", std::strerror(errno));
  Fd read_end{fds[0]};
  int write_end = fds[1];
  const std::size_t piece = 1 + (input.size() * 2654435761u) % 997;
  std::thread writer([&] {
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(write_end, input.data() + done, std::min(piece, input.size() - done));
      if (n <= 0) break;  // the loop stopped reading: a failure ended it
      done += static_cast<std::size_t>(n);
    }
    ::close(write_end);
  });
  Run run = run_loop(read_end.fd);
  // A loop that stopped early leaves the writer blocked until the pipe's
  // read end goes; SIGPIPE is ignored since the host's start-up.
  ::close(read_end.fd);
  read_end.fd = -1;
  writer.join();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Fd in{memory_file("in", input)};
  const Run run = run_loop(in.fd);
  const bool threw = run.threw;
  const std::string& output = run.output;
  const Run piped = run_loop_through_pipe(input);
  FUZZ_CHECK(piped.threw == threw && piped.output == output, "reading through a pipe in pieces changes the outcome");

  std::vector<std::string_view> answers;
  std::string_view rest = output;
  while (!rest.empty()) {
    FUZZ_CHECK(rest.size() >= 4, "partial length at the end of the output");
    std::uint32_t length;
    std::memcpy(&length, rest.data(), 4);
    FUZZ_CHECK(rest.size() - 4 >= length, "partial frame at the end of the output");
    answers.push_back(rest.substr(4, length));
    rest.remove_prefix(4 + length);
  }
  for (std::string_view answer : answers) check_answer(answer);

  const Expected expected = expected_outcome(input);
  FUZZ_CHECK(threw == expected.fails, threw ? "read_loop failed on good input" : "read_loop returned on bad input");
  FUZZ_CHECK(answers.size() == expected.answers,
             std::to_string(answers.size()) + " answers where " + std::to_string(expected.answers) + " are due");
  return 0;
}
