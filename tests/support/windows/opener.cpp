// A stand-in opener for the Wine suite. It records how it was started into a
// file of its own in the folder named by OPENER_RECORD (its command line, its
// arguments as the system splits them, whether it runs inside a job), sleeps
// OPENER_SLEEP_MS, records that it ended, and exits with OPENER_EXIT_CODE.
// Each item is written as "<tag> <byte count>\n<UTF-8 bytes>\n".
// First: the other system headers need its types.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int length = static_cast<int>(std::wcslen(text));
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

void item(std::string& out, const char* tag, const std::string& bytes) {
  out += std::string(tag) + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

void append(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int main() {
  const std::wstring folder = env(L"OPENER_RECORD");
  const std::wstring path = folder + L"\\" + std::to_wstring(GetCurrentProcessId()) + L".rec";

  std::string record;
  item(record, "cmdline", utf8(GetCommandLineW()));
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; arguments != nullptr && i < count; ++i) item(record, "arg", utf8(arguments[i]));
  if (arguments != nullptr) LocalFree(arguments);
  BOOL in_job = FALSE;
  IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
  item(record, "in_job", in_job ? "1" : "0");
  item(record, "console", GetConsoleWindow() != nullptr || GetStdHandle(STD_OUTPUT_HANDLE) != nullptr ? "1" : "0");
  append(path, record);

  const std::wstring sleep_ms = env(L"OPENER_SLEEP_MS");
  if (!sleep_ms.empty()) Sleep(static_cast<DWORD>(std::wcstoul(sleep_ms.c_str(), nullptr, 10)));
  std::string ended;
  item(ended, "ended", "1");
  append(path, ended);

  const std::wstring code = env(L"OPENER_EXIT_CODE");
  ExitProcess(code.empty() ? 0 : static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 0)));
}
