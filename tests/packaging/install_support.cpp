/*
 * Reads a Wine prefix's registry and C: drive into a Snapshot, compares two of them, and finds
 * from one which manifest a browser would use. The registry comes through exported .reg files,
 * whose key and value names are lower-cased on the way in; lookups lower-case their path to match.
 * Comparisons and lookups work on those maps alone, without running Wine again. Another group
 * makes test certificates with openssl, serves time stamps and checks signatures; make_authority
 * has to come first, as the others use its files. Snapshots and signature checks use fixed names
 * under suite.work, so calls that share a suite must not overlap.
 */
#include "install_support.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "unicode.h"

namespace install {

namespace fs = std::filesystem;

// Folds ASCII letters alone, whatever the locale: the bytes of a UTF-8 character such as Ô pass
// through unchanged, so a path must spell those letters exactly as the registry does.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Takes two bytes at a time, low byte first: AC 20 becomes the unit 0x20AC. An odd last byte is
// dropped. The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over
// the other half.
std::string from_utf16le(std::string_view bytes) {
  std::u16string units;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2)
    units +=
        static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  return unicode::from_utf16(units);
}

fs::path linux_path(const wine::Suite& suite, const std::string& windows) {
  if (!lower(windows).starts_with("c:\\")) return {};
  // Drops the backslash after the colon too: a remainder that began with '/' would count as
  // absolute and replace the prefix in the join below.
  std::string rest = windows.substr(3);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return suite.prefix / "drive_c" / rest;
}

namespace {

std::string decode_multi_string(const std::string& hex) {
  std::string bytes;
  // Each byte is two hex digits and a comma, hence steps of three: 61,00,00,00,62,00,00,00,00,00
  // is "a", NUL, "b", NUL, NUL, which ends as "a" and "b" joined by a newline.
  for (std::size_t at = 0; at + 1 < hex.size(); at += 3)
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  std::string text = from_utf16le(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // The closing NULs are gone by now, so those left stand between strings and no newline is added
  // at the end.
  for (char& c : text)
    if (c == '\0') c = '\n';
  return text;
}

// A quoted .reg string at `at` (its opening quotation mark); `at` ends past it.
std::string reg_quoted(const std::string& line, std::size_t& at) {
  // Undoes the escapes while it looks for the closing quotation mark, so that an escaped mark does
  // not end the string.
  std::string out;
  for (++at; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) {
      const char next = line[++at];
      // After a backslash, n, r and 0 stand for control characters and any other character for
      // itself: a\\b\"c gives a\b"c.
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == '0' ? '\0' : next;
    } else {
      out += line[at];
    }
  }
  ++at;
  return out;
}

// Appends a line for each difference. A key that is wholly new or gone gets one line without its
// values; in a key present on both sides, a new value and a changed one read alike, with the data
// from `after`.
void diff_registry(const std::string& what, const Registry& before, const Registry& after,
                   std::vector<std::string>& out) {
  for (const auto& [key, values] : after) {
    const auto old = before.find(key);
    if (old == before.end()) {
      out.push_back(what + ": new key " + key);
      continue;
    }
    for (const auto& [name, data] : values) {
      const auto old_value = old->second.find(name);
      if (old_value == old->second.end() || old_value->second != data)
        out.push_back(what + ": " + key + " [" + name + "] = " + data);
    }
    for (const auto& [name, data] : old->second)
      if (!values.contains(name)) out.push_back(what + ": " + key + " [" + name + "] gone");
  }
  for (const auto& [key, values] : before)
    if (!after.contains(key)) out.push_back(what + ": key gone " + key);
}

}  // namespace

Registry parse_registry(const std::string& utf16) {
  // Skips the two bytes of the byte-order mark. The minimum keeps substr from throwing on shorter
  // input, which then gives an empty registry.
  const std::string text = from_utf16le(std::string_view(utf16).substr(std::min<std::size_t>(2, utf16.size())));
  Registry registry;
  std::string key, pending;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    // For a last line without a newline, this goes past the end of the text and stops the loop.
    begin = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Long binary data goes on over lines that end in a backslash.
    if (!pending.empty()) {
      // A continuation line is indented, so its blanks go before the join. If it is all blanks,
      // find_first_not_of returns npos and the minimum makes the added part empty.
      line = pending + line.substr(std::min(line.size(), line.find_first_not_of(' ')));
      pending.clear();
    }
    // Runs on the joined line, which still has its "=hex", so a value may go on over many lines.
    // Asking for "=hex" keeps other lines that end in a backslash from swallowing the next one.
    if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
      pending = line.substr(0, line.size() - 1);
      continue;
    }
    if (line.starts_with("[") && line.ends_with("]")) {
      key = lower(line.substr(1, line.size() - 2));
      // Creates the key even if no value follows, so that an empty key still counts in lookups and
      // comparisons.
      registry[key];
    } else if (line.starts_with("@=") || line.starts_with("\"")) {
      std::size_t at = 0;
      std::string name;
      // "@" is the default value, stored under the empty name. Either way `at` is left on the '='
      // sign, and the data starts one further.
      if (line[0] == '@') at = 1;
      else name = lower(reg_quoted(line, at));
      const std::string data = line.substr(at + 1);
      if (data.starts_with("\"")) {
        std::size_t data_at = at + 1;
        registry[key][name] = reg_quoted(line, data_at);
      } else if (data.starts_with("hex(7):") || data.starts_with("hex(2):")) {
        // REG_MULTI_SZ, REG_EXPAND_SZ
        registry[key][name] = decode_multi_string(data.substr(7));
      } else {
        // Other types stay as text, for example dword:00000001, and are compared in that form.
        registry[key][name] = data;
      }
    }
  }
  return registry;
}

// The pointer leads into this snapshot and lasts no longer than its map entry. A view that the
// snapshot does not hold makes at() throw; a key that is not there gives nullptr.
const std::map<std::string, std::string>* Snapshot::key(const std::string& path, int view) const {
  const Registry& registry = views.at(view);
  const auto found = registry.find(lower(path));
  return found == registry.end() ? nullptr : &found->second;
}

// A missing key and a key without a default value both give nullopt; an empty default value comes
// back as an empty string.
std::optional<std::string> Snapshot::default_value(const std::string& path, int view) const {
  const auto* values = key(path, view);
  if (values == nullptr || !values->contains("")) return std::nullopt;
  return values->at("");
}

// Starts every export, waits for all, repeats those that must succeed, then parses the files and
// lists the drive. The registry and the files are therefore read at slightly different moments:
// programs that change either should have finished first.
Snapshot snapshot(const wine::Suite& suite, const std::vector<std::string>& keys) {
  // Compared exactly as spelled, case included: a caller that writes one of these keys differently
  // gets no second attempt for it.
  static const std::set<std::string> always = {
      "HKEY_CURRENT_USER\\Software", "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager"};
  const fs::path folder = suite.work / "snapshot";
  // File names repeat from one snapshot to the next, so an old export left here would pass for the
  // new one of a key that has since gone.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // One after another the exports take over a second.
  std::vector<std::unique_ptr<test_support::Process>> exports;
  for (const int view : {32, 64}) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // View and position in `keys` name the file, as in 32-0.reg. The two later loops build the
      // same name to find it again, so all three must agree.
      const fs::path file = folder / (std::to_string(view) + "-" + std::to_string(i) + ".reg");
      exports.push_back(std::make_unique<test_support::Process>(
          std::vector<std::string>{wine::loader64, "reg", "export", keys[i], wine::windows_path(file), "/y",
                                   "/reg:" + std::to_string(view)},
          suite.env));
      exports.back()->close_in();
    }
  }
  // A key that does not exist fails its export and leaves no file.
  for (const auto& process : exports) process->wait();
  for (const int view : {32, 64}) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!always.contains(keys[i])) continue;
      const fs::path file = folder / (std::to_string(view) + "-" + std::to_string(i) + ".reg");
      // Up to three more attempts, one at a time; none when the first export left its file.
      for (int attempt = 0; attempt < 3 && !fs::exists(file); ++attempt) {
        test_support::RunOptions again;
        again.argv = {
            wine::loader64, "reg", "export", keys[i], wine::windows_path(file), "/y", "/reg:" + std::to_string(view)};
        again.env = suite.env;
        test_support::run(again);
      }
      // Records a test failure but does not stop: the snapshot is still returned, without that
      // export's keys.
      EXPECT_TRUE(fs::exists(file)) << "no export of " << keys[i];
    }
  }
  Snapshot shot;
  for (const int view : {32, 64}) {
    // Creates the map for the view even when no export succeeded, since differences() and key()
    // expect both 32 and 64.
    Registry& registry = shot.views[view];
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const fs::path file = folder / (std::to_string(view) + "-" + std::to_string(i) + ".reg");
      // merge keeps the entry already there, so keys that overlap, one inside another, give each
      // path once.
      if (fs::exists(file)) registry.merge(parse_registry(test_support::read_file(file)));
    }
  }
  const fs::path drive = suite.prefix / "drive_c";
  for (auto it = fs::recursive_directory_iterator(drive); it != fs::recursive_directory_iterator(); ++it) {
    // Links are left out, and the iterator does not follow links to folders by default, so what
    // they point to outside the drive is not listed either.
    if (it->is_symlink()) continue;
    shot.files.insert(fs::relative(it->path(), drive).string() + (it->is_directory() ? "/" : ""));
  }
  return shot;
}

// Files are compared by name: changed contents do not show. `ignore` is asked about new files,
// while one that has gone is always reported. It is tested before the call because calling an
// empty std::function throws.
std::vector<std::string> differences(const Snapshot& before, const Snapshot& after,
                                     const std::function<bool(const std::string& file)>& ignore) {
  std::vector<std::string> out;
  for (const int view : {32, 64})
    diff_registry(std::to_string(view) + "-bit view", before.views.at(view), after.views.at(view), out);
  for (const auto& file : after.files)
    if (!before.files.contains(file) && (!ignore || !ignore(file))) out.push_back("new file " + file);
  for (const auto& file : before.files)
    if (!after.files.contains(file)) out.push_back("file gone " + file);
  return out;
}

// The list lives as long as the program, so references to it stay valid. The installer suite takes
// the first entry as Chrome when it keeps a host in use, so Chrome must stay in front.
const std::vector<Browser>& browsers() {
  static const std::vector<std::pair<std::string, int>> chrome_order = {
      {"HKEY_CURRENT_USER", 32}, {"HKEY_CURRENT_USER", 64}, {"HKEY_LOCAL_MACHINE", 32}, {"HKEY_LOCAL_MACHINE", 64}};
  static const std::vector<Browser> all = {
      {"Chrome", "Software\\Google\\Chrome\\NativeMessagingHosts", "chrome", chrome_order},
      {"Chromium", "Software\\Chromium\\NativeMessagingHosts", "chrome", chrome_order},
      {"Edge", "Software\\Microsoft\\Edge\\NativeMessagingHosts", "chrome", chrome_order},
      {"Firefox",
       "Software\\Mozilla\\NativeMessagingHosts",
       "firefox",
       {{"HKEY_CURRENT_USER", 64}, {"HKEY_LOCAL_MACHINE", 32}, {"HKEY_LOCAL_MACHINE", 64}}},
  };
  return all;
}

// A key that is absent or has no default value passes the search on to the next place; an empty
// default value ends it as a find.
std::optional<Registration> find_registration(const Snapshot& now, const Browser& browser, const std::string& name) {
  for (const auto& [root, view] : browser.order) {
    if (auto value = now.default_value(root + "\\" + browser.key + "\\" + name, view))
      return Registration{root, view, *value};
  }
  return std::nullopt;
}

// The time limit covers the whole call, not each read. End of input, an error and the deadline all
// return what has arrived, so callers tell failure by the length.
std::string read_bytes(int fd, std::size_t count, int seconds) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (out.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    // Never asks for more than is still wanted: what follows, such as the body after a length,
    // stays in the pipe for the next call.
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// An answer is a four-byte length in this machine's byte order, then that many bytes. A short
// write or an incomplete length gives "<no answer>"; a body cut short is returned as far as it
// came. Each of the two reads has its own 30 seconds.
std::string ask(test_support::Process& host, const std::string& frame) {
  if (::write(host.in(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return "<no answer>";
  const std::string length = read_bytes(host.out(), 4);
  if (length.size() != 4) return "<no answer>";
  std::uint32_t size = 0;
  std::memcpy(&size, length.data(), 4);
  return read_bytes(host.out(), size);
}

std::string configure_command(const std::string& cmake, const std::string& source, const fs::path& build,
                              const std::string& generator, const std::map<std::string, std::string>& variables) {
  std::string command = wine::shell_quote(cmake) + " -S " + wine::shell_quote(source) + " -B " +
                        wine::shell_quote(build.string()) + " -G " + wine::shell_quote(generator) +
                        " -DCMAKE_TOOLCHAIN_FILE=" + wine::shell_quote(source + "/cmake/mingw-i686.cmake");
  // Values are quoted for the shell, names are not, so a name must be plain text.
  for (const auto& [name, value] : variables) command += " -D" + name + "=" + wine::shell_quote(value);
  return command;
}

std::optional<std::string> missing_tool(const std::vector<std::pair<std::string, std::string>>& tools) {
  for (const auto& [tool, package] : tools)
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0)
      return tool + " is missing (" + package + ")";
  return std::nullopt;
}

// Runs the commands in order of need: the authority first, the certificates it signs next, the
// PKCS#12 file last. The first failure skips the rest and gives nullopt, with files made so far
// left in `dir`.
std::optional<Authority> make_authority(const wine::Suite& suite, const fs::path& dir, const fs::path& log) {
  fs::create_directories(dir);
  Authority made;
  std::random_device random;
  // Blanks, a dollar sign and both kinds of quotation marks show any step that lets a shell
  // interpret the password. The random number makes it differ between runs.
  made.password = "t3st pass $HOME 'q' \"x\" " + std::to_string(random());
  made.password_file = dir / "password";
  // The newline is not part of the password: openssl reads the first line without it, and the
  // shell's $(cat ...) drops it, so both get the same text.
  test_support::write_file(made.password_file, made.password + "\n");
  test_support::write_file(
      dir / "signer.cnf",
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
  // Time-stamp certificates need timeStamping as their sole extended use, marked critical, hence a
  // separate file from the signer's.
  test_support::write_file(dir / "tsa-extensions.cnf",
                           "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                           "extendedKeyUsage=critical,timeStamping\n");
  made.ca = dir / "ca.pem";
  made.other_ca = dir / "other-ca.pem";
  made.pkcs12 = dir / "signer.p12";
  // The quoted folder and a plain file name written right after it form one shell word, so folders
  // with blanks work while the names stay unquoted.
  const std::string d = wine::shell_quote(dir.string()) + "/";
  const std::string authority =
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  // Makes a key and a request, then has the authority sign the request, taking the extensions from
  // the given file. The subject stands between single quotes and must contain none.
  auto issue = [&](const std::string& name, const std::string& subject, const std::string& extensions) {
    return suite.sh("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + subject + "' -keyout " + d + name +
                        ".key -out " + d + name + ".csr",
                    log) == 0 &&
           suite.sh("openssl x509 -req -days 2 -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                        "ca.key -CAcreateserial -extfile " + d + extensions + " -out " + d + name + ".pem",
                    log) == 0;
  };
  const bool ok =
      suite.sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Kestrix Throwaway Test CA' -keyout " + d +
                   "ca.key -out " + d + "ca.pem" + authority,
               log) == 0 &&
      suite.sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Kestrix Other Test CA' -keyout " + d +
                   "other-ca.key -out " + d + "other-ca.pem" + authority,
               log) == 0 &&
      issue("signer", "Kestrix Test Signer", "signer.cnf") && issue("tsa", "Kestrix Test TSA", "tsa-extensions.cnf") &&
      suite.sh("openssl pkcs12 -export -inkey " + d + "signer.key -in " + d + "signer.pem -certfile " + d +
                   "ca.pem -passout file:" + d + "password -out " + d + "signer.p12",
               log) == 0;
  if (!ok) return std::nullopt;
  return made;
}

// Needs the tsa.pem, tsa.key and ca.pem that make_authority left in the same `dir`. The caller
// keeps the returned process for as long as it wants time stamps, and `url` is not touched on
// failure.
std::unique_ptr<test_support::Process> start_timestamp_authority(const wine::Suite& suite, const fs::path& dir,
                                                                 std::string& url) {
  // openssl takes the next serial number from this file and updates it. The server below handles
  // one request at a time, so two replies do not compete for it.
  test_support::write_file(dir / "tsaserial", "01\n");
  test_support::write_file(dir / "tsa.cnf",
                           "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
                           "serial = " +
                               (dir / "tsaserial").string() +
                               "\n"
                               "signer_cert = " +
                               (dir / "tsa.pem").string() +
                               "\n"
                               "signer_key = " +
                               (dir / "tsa.key").string() +
                               "\n"
                               "certs = " +
                               (dir / "ca.pem").string() +
                               "\n"
                               "default_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\n"
                               "ess_cert_id_alg = sha256\nsigner_digest = sha256\n");
  // Port 0 lets the system pick a free port, which the script prints as its first line. The flush
  // matters: output to a pipe is buffered, and the port would otherwise not arrive while the
  // server runs.
  test_support::write_file(dir / "tsa.py", R"(import http.server, os, subprocess, sys, tempfile

class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        with tempfile.TemporaryDirectory() as folder:
            query, reply = os.path.join(folder, "query.tsq"), os.path.join(folder, "reply.tsr")
            with open(query, "wb") as f:
                f.write(self.rfile.read(int(self.headers["Content-Length"])))
            subprocess.run(["openssl", "ts", "-reply", "-config", sys.argv[1], "-queryfile", query, "-out", reply],
                           check=True, capture_output=True)
            with open(reply, "rb") as f:
                body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
print(server.server_address[1], flush=True)
server.serve_forever()
)");
  auto authority = std::make_unique<test_support::Process>(
      std::vector<std::string>{test_support::python_exe(), (dir / "tsa.py").string(), (dir / "tsa.cnf").string()},
      suite.env);
  std::string port;
  // Reads single bytes up to the newline, waiting at most 10 seconds for each. If the script ends
  // early, the read comes back empty and the loop stops; the check below then refuses an empty
  // port or one that is not all digits.
  for (std::string got; (got = read_bytes(authority->out(), 1, 10)).size() == 1 && got != "\n";) port += got;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  url = "http://127.0.0.1:" + port + "/";
  return authority;
}

std::pair<int, std::string> verify_signature(const wine::Suite& suite, const fs::path& file, const fs::path& ca) {
  const fs::path log = suite.work / "verify.log";
  // Output is appended to the log, so without this the report would still hold the verdicts of
  // earlier calls.
  fs::remove(log);
  const int status = suite.sh("osslsigncode verify -CAfile " + wine::shell_quote(ca.string()) + " -TSA-CAfile " +
                                  wine::shell_quote(ca.string()) + " -in " + wine::shell_quote(file.string()),
                              log);
  return {status, test_support::read_file(log)};
}

}  // namespace install
