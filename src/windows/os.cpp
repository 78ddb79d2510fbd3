// The system calls of os.h on Windows. Text crosses into the system as UTF-16
// through the W functions only.
#include "os.h"

// First: the other system headers need its types.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <winver.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <system_error>
#include <vector>

#include "windows/support.h"

namespace os {

using windows::narrow;
using windows::wide;

long read(int fd, char* buffer, std::size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

long write(int fd, const char* buffer, std::size_t size) {
  return _write(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

void write_error(std::string_view text) noexcept {
  while (!text.empty()) {
    const int n = _write(2, text.data(), static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 30)));
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// GetEnvironmentVariableW rather than _wgetenv: in a program entered through
// main() the C runtime's wide environment is a copy made through the ANSI code
// page, which loses the characters a TEMP under a user name may hold.
std::optional<std::string> environment(const char* name) {
  const std::wstring wide_name = wide(name);
  std::vector<wchar_t> buffer(256);
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) return narrow({buffer.data(), length});
    buffer.resize(length);  // the size it needs, its NUL included
  }
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

std::string system_name() { return "Windows"; }

std::string system_description() {
  // RtlGetVersion tells the truth where GetVersionEx answers for the manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version =
      ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
  if (get_version == nullptr || get_version(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

std::string program_path() {
  int count = 0;
  const windows::LocalPointer<wchar_t*> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!arguments || count < 1) return {};
  return narrow(arguments.get()[0]);
}

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  const windows::LocalPointer<wchar_t*> list(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> out;
  for (int i = 1; list && i < count; ++i) out.push_back(narrow(list.get()[i]));
  return out;
}

namespace {

std::string machine_name(USHORT machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64: return "x86_64";
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_ARM64: return "arm64";
    case IMAGE_FILE_MACHINE_ARMNT: return "arm";
    default: return "unknown";
  }
}

}  // namespace

Machine machine() {
  Machine m;
#if defined(_M_X64) || defined(__x86_64__)
  m.program = "x86_64";
#elif defined(_M_IX86) || defined(__i386__)
  m.program = "x86";
#elif defined(_M_ARM64) || defined(__aarch64__)
  m.program = "arm64";
#else
  m.program = "unknown";
#endif
  m.system = m.program;
  // IsWow64Process2 (Windows 10 1511 and later) tells the native machine even
  // where it differs from the one WOW64 shows; IsWow64Process only whether
  // WOW64 runs the program.
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto is_wow64_process2 =
      kernel ? reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")))
             : nullptr;
  USHORT process = 0, native = 0;
  if (is_wow64_process2 != nullptr && is_wow64_process2(GetCurrentProcess(), &process, &native)) {
    m.system = machine_name(native);
    m.emulated = process != IMAGE_FILE_MACHINE_UNKNOWN;
    return m;
  }
  BOOL wow64 = FALSE;
  if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) {
    m.emulated = true;
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    m.system = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64" : "x86_64";
  }
  return m;
}

void ignore_broken_pipe() {}

void binary_standard_streams() {
  if (_setmode(_fileno(stdin), _O_BINARY) == -1 || _setmode(_fileno(stdout), _O_BINARY) == -1)
    throw std::system_error(errno, std::generic_category(), "Can't put standard input and output in binary mode");
}

int make_private_folder(const std::string& path) {
  return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : windows::errno_of(GetLastError());
}

void restrict_folder_to_user(const std::string&) {}

std::string_view path_separators() { return "\\/"; }

std::map<std::string, std::string> identity_strings(const std::string& file_name) {
  std::map<std::string, std::string> strings;
  const std::wstring path = wide(file_name);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return strings;
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return strings;
  void* translation = nullptr;
  UINT bytes = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &bytes) || bytes < 2 * sizeof(WORD))
    return strings;
  const WORD* pair = static_cast<const WORD*>(translation);
  wchar_t table[16];
  std::swprintf(table, 16, L"%04X%04X", pair[0], pair[1]);
  for (const char* name : {"ProductName", "FileVersion", "CompanyName"}) {
    const std::wstring sub_block = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + wide(name);
    void* value = nullptr;
    UINT length = 0;
    // A string the table lacks is left out; an empty one is kept as it is.
    if (!VerQueryValueW(block.data(), sub_block.c_str(), &value, &length)) continue;
    const wchar_t* text = static_cast<const wchar_t*>(value);
    strings[name] = narrow({text, length == 0 ? 0 : wcsnlen(text, length)});
  }
  return strings;
}

}  // namespace os
