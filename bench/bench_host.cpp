// Measures the host against the minimal C host, side by side in one run, and
// prints one table with both, their ratio, the target and PASS or MISS.
//
// Each host runs as a browser runs it: a child with its standard input and
// output on pipes, HOME in a folder of its own, and fake dpkg and rpm first on
// PATH that answer at once. The two hosts take turns in every round, so that a
// busy moment of the machine falls on both.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- Settings -------------------------------------------------------------

struct Settings {
  std::string host_exe;
  std::string minimal_exe;
  int startup_runs = 31;
  int requests = 20000;    // per round, one at a time and pipelined
  int big_requests = 10;   // 8 MiB requests per round
  int big_pipelined = 20;  // 8 MiB requests written at once, per round
  int rounds = 5;
  std::size_t big_size = 8u * 1024 * 1024;
  std::size_t shape_size = 64u * 1024 * 1024 - 64;  // what the browsers send at most
  fs::path work;
  bool keep = false;
};

void usage() {
  std::cerr << "usage: bench_host --host EXE --minimal EXE [--runs N] [--requests N] [--big N] [--big-piped N]\n"
               "                  [--rounds N] [--shape-mib N] [--work DIR] [--keep]\n"
               "  --runs      start-ups per host (median reported; default 31)\n"
               "  --requests  small requests per round, one at a time and pipelined (default 20000)\n"
               "  --big       8 MiB requests per round, one at a time (default 10)\n"
               "  --big-piped 8 MiB requests per round, all written at once (default 20)\n"
               "  --shape-mib size of each request of the memory shapes, in MiB (default 64, the browsers' limit)\n"
               "  --rounds    rounds of the throughput measures (median reported; default 5)\n"
               "  --work      folder for the fake tools and the HOME folders (default: a new temporary one)\n"
               "  --keep      keep the work folder (the hosts' logs) afterwards; it is always kept on a failure\n";
}

Settings parse_arguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    auto count = [&]() {
      const int n = std::stoi(value());
      if (n < 1) throw std::invalid_argument(arg + " needs a positive count");
      return n;
    };
    if (arg == "--host") s.host_exe = value();
    else if (arg == "--minimal") s.minimal_exe = value();
    else if (arg == "--runs") s.startup_runs = count();
    else if (arg == "--requests") s.requests = count();
    else if (arg == "--big") s.big_requests = count();
    else if (arg == "--big-piped") s.big_pipelined = count();
    else if (arg == "--rounds") s.rounds = count();
    else if (arg == "--shape-mib") s.shape_size = static_cast<std::size_t>(count()) * 1024 * 1024 - 64;
    else if (arg == "--work") s.work = value();
    else if (arg == "--keep") s.keep = true;
    else if (arg == "--help" || arg == "-h") {
      usage();
      std::exit(0);
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (s.host_exe.empty() || s.minimal_exe.empty()) throw std::invalid_argument("--host and --minimal are needed");
  return s;
}

// ---- Frames ---------------------------------------------------------------

std::string frame(const std::string& text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out + text;
}

// A request as an extension sends it, answered with three log lines ("Got
// request", the browser's name and version, "Sent response"): the lines the
// minimal host writes too.
const std::string SMALL_REQUEST = R"({"act": "get_protocols", "b_name": "Chrome", "b_ver": "120.0.6099.109"})";

// A get_protocols request of exactly `size` bytes, most of them in one string.
std::string big_request(std::size_t size) {
  const std::string head = R"({"act": "get_protocols", "b_name": "Chrome", "b_ver": "120.0.6099.109", "data": ")";
  const std::string tail = R"("})";
  std::string text = head;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ/.-_";
  text.reserve(size);
  while (text.size() < size - tail.size()) text += alphabet[text.size() % alphabet.size()];
  text += tail;
  return text;
}

// Requests of `size` bytes in the shapes that cost a reader the most memory
// per byte, each as the host must read it whole.
struct Shape {
  std::string name;
  std::string text;
};
std::vector<Shape> memory_shapes(std::size_t size) {
  auto filled = [size](std::string head, const std::string& item, const std::string& tail) {
    // Items, with a comma between two, until the next would not fit.
    head.reserve(size);
    bool first = true;
    while (head.size() + item.size() + 1 + tail.size() <= size) {
      if (!first) head += ',';
      head += item;
      first = false;
    }
    return head + tail;
  };
  std::string keys = "{";
  for (std::size_t i = 0; keys.size() + 24 < size; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  std::string deep = "[";
  const std::string nest = std::string(500, '[') + std::string(500, ']');
  deep = filled(deep, nest, "]");
  return {
      {"small numbers", filled("[", "0", "]")},
      {"many keys", keys},
      {"deep nesting", deep},
      {"short strings", filled("[", "\"a\"", "]")},
      {"one string", big_request(size)},
      {"numbers as init_anon params", filled(R"({"act": "init_anon", "params": [)", "0", "]}")},
      {"blank lines", R"({"act": "get_protocols")" + std::string(size - 24, '\n') + "}"},
      {"an unknown act", R"({"act": ")" + std::string(size - 11, 'a') + "\"}"},
      // The log writes each DEL as \u007f, six bytes.
      {"DEL in a browser name", R"({"act": "get_protocols", "b_name": ")" + std::string(size - 38, '\x7f') + "\"}"},
  };
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write to the host");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The host's standard output, read through a buffer so that the driver's own
// reads stay cheap beside the hosts'.
struct Reader {
  int fd;
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  std::size_t pos = 0, end = 0;

  void read_exact(char* out, std::size_t size) {
    while (size > 0) {
      if (pos == end) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) throw std::runtime_error("the host closed its standard output before answering");
        if (n < 0) {
          if (errno == EINTR) continue;
          fail("read from the host");
        }
        pos = 0;
        end = static_cast<std::size_t>(n);
      }
      const std::size_t take = std::min(size, end - pos);
      std::memcpy(out, buffer.data() + pos, take);
      pos += take;
      out += take;
      size -= take;
    }
  }

  std::string read_frame() {
    std::uint32_t length;
    read_exact(reinterpret_cast<char*>(&length), 4);
    std::string text(length, '\0');
    read_exact(text.data(), length);
    return text;
  }
};

// ---- Hosts as child processes ---------------------------------------------

struct HostKind {
  std::string name;
  std::string exe;
  fs::path home;
};

// The driver's environment with HOME and PATH replaced and the log level left
// at its default, so that both hosts run as a browser starts them.
std::vector<std::string> child_environment(const fs::path& home, const fs::path& fake_bin) {
  std::vector<std::string> env;
  std::string path = fake_bin.string();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("PATH=", 0) == 0) path.append(":").append(entry, 5);
    else if (entry.rfind("HOME=", 0) == 0 || entry.rfind("KESTRIX_LOGLEVEL=", 0) == 0) continue;
    else env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("PATH=" + path);
  return env;
}

child_process::Options host_options(const HostKind& kind, const fs::path& fake_bin, const fs::path& stderr_file) {
  child_process::Options options;
  options.argv = {kind.exe};
  options.env = child_environment(kind.home, fake_bin);
  options.in = child_process::Stream::pipe();
  options.out = child_process::Stream::pipe();
  options.err = child_process::Stream::append(stderr_file.string());
  return options;
}

// One running host: its stdin to write, its stdout to read. Ending it closes
// its input and waits, so that it ends the way a browser lets it end.
class Child {
 public:
  Child(const HostKind& kind, const fs::path& fake_bin, const fs::path& stderr_file)
      : process_(host_options(kind, fake_bin, stderr_file)) {
    reader.fd = process_.out();
  }
  ~Child() {
    try {
      finish();
    } catch (...) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int stdin_fd() const { return process_.in(); }
  pid_t pid() const { return process_.pid(); }

  void send(const std::string& framed) { write_all(process_.in(), framed.data(), framed.size()); }

  // Closes the host's input and waits for it; returns the exit status and its peak memory.
  int finish(long* max_rss_kib = nullptr) {
    process_.close_in();
    const int status = process_.wait();
    if (max_rss_kib) *max_rss_kib = process_.peak_rss_kib();
    process_.close_out();
    reader.fd = -1;
    return status;
  }

  Reader reader{-1};

 private:
  child_process::Process process_;
};

// The peak resident size so far (VmHWM) of a running process, in KiB; -1 where /proc has none.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---- The bench ------------------------------------------------------------

constexpr unsigned watchdog_seconds = 300;

extern "C" void on_watchdog(int) {
  static const char message[] = "bench_host: a host stopped answering (no measure ended within 300 s)\n";
  [[maybe_unused]] const ssize_t n = ::write(2, message, sizeof message - 1);
  _exit(2);
}

struct Bench {
  Settings settings;
  fs::path fake_bin;
  std::vector<HostKind> hosts;  // [0] the host, [1] the minimal host

  fs::path stderr_file(const HostKind& kind) const { return settings.work / (kind.name + ".stderr"); }

  // Every measure starts a host; a host that stops answering would otherwise
  // leave the driver waiting for ever.
  Child launch(const HostKind& kind) const {
    alarm(watchdog_seconds);
    return Child(kind, fake_bin, stderr_file(kind));
  }

  // An empty HOME before each long measure: the minimal host never rotates its
  // log, and hundreds of MiB of earlier logs would only add write-back noise.
  void fresh_home(const HostKind& kind) const {
    fs::remove_all(kind.home);
    fs::create_directories(kind.home);
  }

  void expect_answer(const HostKind& kind, const std::string& answer) const {
    if (answer.rfind("{\"supportedSchemes\": ", 0) != 0)
      throw std::runtime_error(kind.name + " answered something else than get_protocols: " + answer.substr(0, 200));
  }

  void expect_clean_exit(const HostKind& kind, Child& child) const {
    const int status = child.finish();
    if (status != 0)
      throw std::runtime_error(kind.name + " ended with status " + std::to_string(status) + "; see " +
                               stderr_file(kind).string());
  }

  // (1) From starting the process to holding its first answer.
  double startup_seconds(const HostKind& kind) const {
    const std::string request = frame(SMALL_REQUEST);
    const Clock::time_point start = Clock::now();
    Child child = launch(kind);
    child.send(request);
    const std::string answer = child.reader.read_frame();
    const double elapsed = seconds_since(start);
    expect_answer(kind, answer);
    expect_clean_exit(kind, child);
    return elapsed;
  }

  // (2) Send one, wait for its answer, send the next. Returns seconds per request.
  double one_at_a_time(const HostKind& kind) const {
    fresh_home(kind);
    const std::string request = frame(SMALL_REQUEST);
    Child child = launch(kind);
    for (int i = 0; i < 200; ++i) {  // past start-up and first-touch costs
      child.send(request);
      child.reader.read_frame();
    }
    const Clock::time_point start = Clock::now();
    std::string answer;
    for (int i = 0; i < settings.requests; ++i) {
      child.send(request);
      answer = child.reader.read_frame();
    }
    const double elapsed = seconds_since(start);
    expect_answer(kind, answer);
    expect_clean_exit(kind, child);
    return elapsed / settings.requests;
  }

  // (3) Every request written at once on one pipe while the answers are read.
  double pipelined(const HostKind& kind) const {
    const std::string one = frame(SMALL_REQUEST);
    std::string all;
    all.reserve(one.size() * static_cast<std::size_t>(settings.requests));
    for (int i = 0; i < settings.requests; ++i) all += one;
    return pipelined(kind, one, all, 1, settings.requests);
  }

  // `batch` written `repeats` times at once, `count` answers read meanwhile,
  // after one untimed `one`. Returns seconds per request.
  double pipelined(const HostKind& kind, const std::string& one, const std::string& batch, int repeats,
                   int count) const {
    fresh_home(kind);
    Child child = launch(kind);
    child.send(one);
    child.reader.read_frame();
    const Clock::time_point start = Clock::now();
    // A host that stops reading ends the writer with an error, not the driver.
    std::thread writer([&] {
      try {
        for (int i = 0; i < repeats; ++i) write_all(child.stdin_fd(), batch.data(), batch.size());
      } catch (const std::exception&) {
      }
    });
    std::string answer;
    try {
      for (int i = 0; i < count; ++i) answer = child.reader.read_frame();
    } catch (...) {
      // Kill first: the writer then fails on a dead pipe and can be joined
      // before its descriptor is closed.
      kill(child.pid(), SIGKILL);
      writer.join();
      child.finish();
      throw;
    }
    const double elapsed = seconds_since(start);
    writer.join();
    expect_answer(kind, answer);
    expect_clean_exit(kind, child);
    return elapsed / count;
  }

  // (4) 8 MiB requests one at a time. Returns the median seconds per request.
  double big(const HostKind& kind, const std::string& framed) const {
    fresh_home(kind);
    Child child = launch(kind);
    child.send(framed);  // the first one pays for growing the buffers
    child.reader.read_frame();
    std::vector<double> times;
    std::string answer;
    for (int i = 0; i < settings.big_requests; ++i) {
      const Clock::time_point start = Clock::now();
      child.send(framed);
      answer = child.reader.read_frame();
      times.push_back(seconds_since(start));
    }
    expect_answer(kind, answer);
    expect_clean_exit(kind, child);
    return median(times);
  }

  // (5) Peak resident memory, in KiB, of a host that served one request.
  long peak_memory_kib(const HostKind& kind, const std::string& framed, bool get_protocols = true) const {
    fresh_home(kind);
    Child child = launch(kind);
    child.send(framed);
    const std::string answer = child.reader.read_frame();
    if (get_protocols) expect_answer(kind, answer);
    const long hwm = peak_rss_kib(child.pid());
    long max_rss = -1;
    const int status = child.finish(&max_rss);
    if (status != 0) throw std::runtime_error(kind.name + " ended with status " + std::to_string(status));
    return hwm >= 0 ? hwm : max_rss;
  }
};

void write_script(const fs::path& path, const std::string& text) {
  {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// Package tools that answer at once with one listing line each.
void make_fake_tools(const fs::path& bin) {
  fs::create_directories(bin);
  write_script(bin / "dpkg",
               "#!/bin/sh\n"
               "echo 'ii  lumbrook-opener  5.21.6001.0  amd64  Lumbrook opener for dav5'\n");
  write_script(bin / "rpm",
               "#!/bin/sh\n"
               "echo 'lumbrook-Opener-dav5-5.21.6001.0-1.x86_64       Fri 18 Dec 2026 10:00:00 AM UTC'\n");
}

// ---- The table ------------------------------------------------------------

struct Row {
  std::string measure;
  std::string host;
  std::string minimal;
  double ratio;
  std::string ratio_of;  // what the ratio compares
  double target;
  bool strictly_below;  // "under" rather than "at most"
  std::string spread;   // range of the ratio over the paired runs or rounds
};

// The lowest and highest ratio of paired runs: how far one run can sway the verdict.
std::string spread_of(const std::vector<double>& host, const std::vector<double>& minimal) {
  double low = 0, high = 0;
  for (std::size_t i = 0; i < host.size() && i < minimal.size(); ++i) {
    const double ratio = host[i] / minimal[i];
    low = i == 0 ? ratio : std::min(low, ratio);
    high = i == 0 ? ratio : std::max(high, ratio);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f-%.2f", low, high);
  return text;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

bool print_table(const std::vector<Row>& rows) {
  const std::size_t w0 = 40, w1 = 15, w2 = 15, w3 = 22, w4 = 9, w5 = 8;
  std::cout << pad("measure", w0) << pad("native_host", w1) << pad("minimal_host", w2) << pad("ratio", w3)
            << pad("target", w4) << pad("result", w5) << "ratio range over runs\n";
  std::cout << std::string(w0 + w1 + w2 + w3 + w4 + w5 + 21, '-') << "\n";
  bool all_pass = true;
  for (const Row& row : rows) {
    const bool pass = row.strictly_below ? row.ratio < row.target : row.ratio <= row.target;
    all_pass = all_pass && pass;
    std::cout << pad(row.measure, w0) << pad(row.host, w1) << pad(row.minimal, w2)
              << pad(fixed(row.ratio, 2) + "x " + row.ratio_of, w3)
              << pad((row.strictly_below ? "< " : "<= ") + fixed(row.target, 1) + "x", w4)
              << pad(pass ? "PASS" : "MISS", w5) << row.spread << "\n";
  }
  return all_pass;
}

int run(int argc, char** argv) {
  Bench bench;
  bench.settings = parse_arguments(argc, argv);
  Settings& s = bench.settings;
  const bool own_work = s.work.empty();
  if (own_work) {
    std::string pattern = (fs::temp_directory_path() / "native-host-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    s.work = pattern;
  }
  fs::create_directories(s.work);
  bench.fake_bin = s.work / "bin";
  make_fake_tools(bench.fake_bin);
  bench.hosts = {{"native_host", fs::absolute(s.host_exe).string(), s.work / "home-native_host"},
                 {"minimal_host", fs::absolute(s.minimal_exe).string(), s.work / "home-minimal_host"}};
  for (const HostKind& kind : bench.hosts) {
    fs::create_directories(kind.home);
    fs::remove(bench.stderr_file(kind));
  }

  const std::string big_text = big_request(s.big_size);
  const std::string big_framed = frame(big_text);
  const double mib = static_cast<double>(s.big_size) / (1024.0 * 1024.0);

  std::cout << "native_host:  " << bench.hosts[0].exe << "\nminimal_host: " << bench.hosts[1].exe
            << "\nwork folder:  " << s.work.string() << "\n"
            << s.startup_runs << " start-ups per host; " << s.rounds << " rounds of " << s.requests
            << " small requests (" << SMALL_REQUEST.size() << " bytes) one at a time and pipelined, and of "
            << s.big_requests << " requests of " << fixed(mib, 0) << " MiB one at a time and " << s.big_pipelined
            << " pipelined\n\n"
            << std::flush;

  // Warm the page cache and the fake tools before anything is timed.
  for (const HostKind& kind : bench.hosts) bench.startup_seconds(kind);

  std::vector<double> startup[2], single[2], piped[2], large[2], large_piped[2];
  for (int run = 0; run < s.startup_runs; ++run)
    for (int h = 0; h < 2; ++h) startup[h].push_back(bench.startup_seconds(bench.hosts[h]));
  for (int round = 0; round < s.rounds; ++round) {
    for (int h = 0; h < 2; ++h) single[h].push_back(bench.one_at_a_time(bench.hosts[h]));
    for (int h = 0; h < 2; ++h) piped[h].push_back(bench.pipelined(bench.hosts[h]));
  }
  for (int round = 0; round < s.rounds; ++round) {
    for (int h = 0; h < 2; ++h) large[h].push_back(bench.big(bench.hosts[h], big_framed));
    for (int h = 0; h < 2; ++h)
      large_piped[h].push_back(
          bench.pipelined(bench.hosts[h], big_framed, big_framed, s.big_pipelined, s.big_pipelined));
  }
  long peak[2], idle[2];
  for (int h = 0; h < 2; ++h) {
    peak[h] = bench.peak_memory_kib(bench.hosts[h], big_framed);
    idle[h] = bench.peak_memory_kib(bench.hosts[h], frame(SMALL_REQUEST));
  }
  // The host alone: beyond what a small request costs it, how many times the
  // request's size each shape takes at its peak.
  struct ShapePeak {
    std::string name;
    long kib;
  };
  std::vector<ShapePeak> shapes;
  for (Shape& shape : memory_shapes(s.shape_size)) {
    const std::string framed = frame(shape.text);
    shape.text.clear();
    shape.text.shrink_to_fit();
    shapes.push_back({shape.name, bench.peak_memory_kib(bench.hosts[0], framed, false)});
  }
  const double shape_kib = static_cast<double>(s.shape_size) / 1024.0;
  auto shape_ratio = [&](long kib) { return static_cast<double>(kib - idle[0]) / shape_kib; };
  const ShapePeak worst = *std::max_element(shapes.begin(), shapes.end(),
                                            [&](const ShapePeak& a, const ShapePeak& b) { return a.kib < b.kib; });

  auto ms = [](double seconds) { return fixed(seconds * 1e3, 2) + " ms"; };
  auto per_second = [](double seconds) { return fixed(1.0 / seconds, 0) + "/s"; };
  auto mib_text = [](long kib) { return fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB"; };

  const double start_h = median(startup[0]), start_m = median(startup[1]);
  const double single_h = median(single[0]), single_m = median(single[1]);
  const double piped_h = median(piped[0]), piped_m = median(piped[1]);
  const double large_h = median(large[0]), large_m = median(large[1]);
  const double large_piped_h = median(large_piped[0]), large_piped_m = median(large_piped[1]);
  const double request_kib = static_cast<double>(s.big_size) / 1024.0;

  const std::vector<Row> rows = {
      {"start-up to first answer (median)", ms(start_h), ms(start_m), start_h / start_m, "time", 1.5, false,
       spread_of(startup[0], startup[1])},
      {"one at a time (requests per second)", per_second(single_h), per_second(single_m), single_h / single_m, "time",
       1.2, false, spread_of(single[0], single[1])},
      {"pipelined (requests per second)", per_second(piped_h), per_second(piped_m), piped_h / piped_m, "time", 1.3,
       false, spread_of(piped[0], piped[1])},
      {fixed(mib, 0) + " MiB request (time per request)", ms(large_h), ms(large_m), large_h / large_m, "time", 2.0,
       false, spread_of(large[0], large[1])},
      {std::to_string(s.big_pipelined) + " pipelined " + fixed(mib, 0) + " MiB requests (time each)", ms(large_piped_h),
       ms(large_piped_m), large_piped_h / large_piped_m, "time", 1.3, false, spread_of(large_piped[0], large_piped[1])},
      {"peak memory, one " + fixed(mib, 0) + " MiB request", mib_text(peak[0]), mib_text(peak[1]),
       static_cast<double>(peak[0]) / request_kib, "of the request", 4.0, true, "-"},
      {"peak memory, worst shape of " + fixed(shape_kib / 1024.0, 0) + " MiB", mib_text(worst.kib), "-",
       shape_ratio(worst.kib), "beyond idle", 3.0, false, worst.name},
  };
  const bool all_pass = print_table(rows);
  std::cout << "\nper request: native_host " << fixed(single_h * 1e6, 1) << " us one at a time, "
            << fixed(piped_h * 1e6, 1) << " us pipelined; minimal_host " << fixed(single_m * 1e6, 1) << " us, "
            << fixed(piped_m * 1e6, 1) << " us\n"
            << "peak memory after one small request: native_host " << mib_text(idle[0]) << ", minimal_host "
            << mib_text(idle[1]) << "\n"
            << "native_host's peak memory by request shape (beyond idle, in request sizes):";
  for (const ShapePeak& shape : shapes)
    std::cout << "\n  " << pad(shape.name, 30) << mib_text(shape.kib) << "  " << fixed(shape_ratio(shape.kib), 2)
              << "x";
  std::cout << "\n" << (all_pass ? "all targets met\n" : "some targets missed\n");

  alarm(0);
  if (own_work && !s.keep) fs::remove_all(s.work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A host that dies mid-run must show up as an error here, not kill the driver.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, on_watchdog);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "bench_host: " << e.what() << "\n";
    return 2;
  }
}
