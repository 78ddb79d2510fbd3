// What differs between the systems the host runs on, as plain calls that make
// no decisions: standard streams, the environment, the system's name, the
// program's own path and version resource, path separators. Each system family
// has one file that implements it: posix/os.cpp and windows/os.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os {

// Up to `size` bytes: their count, 0 at the end of the input, -1 with errno set.
long read(int fd, char* buffer, std::size_t size);
// Up to `size` bytes: their count, or -1 with errno set.
long write(int fd, const char* buffer, std::size_t size);
// All of `text` to standard error, as far as it will go. Never throws.
void write_error(std::string_view text) noexcept;

// An environment variable as UTF-8 (WTF-8 where the system's text is
// UTF-16), or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// The local time of `t`, by the system's time zone rules.
std::tm local_time(std::time_t t);

// "Windows", or the kernel's own name for itself ("Linux", "Darwin").
std::string system_name();
// One line: the system's name, release and version.
std::string system_description();

// The program name that heads the process's own command line, where the
// system keeps it apart from the arguments (Windows); empty elsewhere.
std::string program_path();

// The arguments the program was started with, after its name, as UTF-8
// (Windows: from the process's UTF-16 command line, not main()'s code page).
std::vector<std::string> arguments(int argc, char** argv);

// The machine the system runs on and the one this program was built for
// ("x86_64", "x86", "arm64", ...), and whether the system emulates the
// program's (Windows: WOW64, by IsWow64Process2 where it exists; macOS:
// Rosetta).
struct Machine {
  std::string system;
  std::string program;
  bool emulated = false;
};
Machine machine();

// A reader that went away must show as a failed write, not end the process.
void ignore_broken_pipe();
// No line-end translation or end-of-file character on standard input and
// output. Throws std::system_error.
void binary_standard_streams();

// Makes one folder that only the user may enter (mode 0700 on POSIX; on
// Windows the folder's inherited access). 0, or an errno value (EEXIST when
// something is there already).
int make_private_folder(const std::string& path);

// Makes a folder of the user's that others may enter the user's alone (mode
// 0700 on POSIX), following no link at its name. Anything else at the path is
// left as it is, for the log's open to refuse. Nothing on Windows, where the
// log lies in the user's TEMP, closed to other users by the system.
void restrict_folder_to_user(const std::string& path);

// The characters that end a folder's name in a path, the preferred one first.
std::string_view path_separators();

// The identity strings of an executable's version resource (Windows):
// "ProductName", "FileVersion" and "CompanyName" of its first translation, each
// as stored (an empty one included) when the string table holds it. Empty
// elsewhere, or when the file has no resource.
std::map<std::string, std::string> identity_strings(const std::string& file_name);

}  // namespace os
