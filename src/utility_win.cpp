// The Windows half of the utility unit: the start-up helpers that need the
// system (version resource, binary streams, environment, own command line).
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#include <winver.h>

#include <array>
#include <cerrno>
#include <memory>
#include <cstdio>
#include <cwchar>
#include <system_error>
#include <vector>

#include "utility.h"
#include "unicode.h"

namespace utility {

namespace {

std::wstring wide(const std::string& utf8) {
  const std::u16string text = unicode::to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
  return unicode::from_utf16(std::u16string(text, text + length));
}

}  // namespace

std::map<std::string, std::string> get_product_info(const std::string& file_name) {
  static constexpr std::array<const wchar_t*, 12> properties = {
      L"Comments",       L"InternalName", L"ProductName",     L"CompanyName",
      L"LegalCopyright", L"ProductVersion", L"FileDescription", L"LegalTrademarks",
      L"PrivateBuild",   L"FileVersion",  L"OriginalFilename", L"SpecialBuild",
  };
  std::map<std::string, std::string> info;
  const std::wstring path = wide(file_name);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return info;
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return info;

  void* translation = nullptr;
  UINT translation_bytes = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &translation_bytes) ||
      translation_bytes < 2 * sizeof(WORD))
    return info;
  const WORD language = static_cast<const WORD*>(translation)[0];
  const WORD code_page = static_cast<const WORD*>(translation)[1];

  for (const wchar_t* property : properties) {
    wchar_t sub_block[64];
    std::swprintf(sub_block, 64, L"\\StringFileInfo\\%04X%04X\\%ls", language, code_page, property);
    void* value = nullptr;
    UINT length = 0;
    // A property that the string table lacks is not a failed read: the shipped
    // resource lacks four of them, and the identity behind them is still needed.
    if (!VerQueryValueW(block.data(), sub_block, &value, &length)) continue;
    const wchar_t* text = static_cast<const wchar_t*>(value);
    info[narrow(property, std::wcslen(property))] = narrow(text, length == 0 ? 0 : wcsnlen(text, length));
  }
  return info;
}

void configure_io() {
  if (_setmode(_fileno(stdin), _O_BINARY) == -1 || _setmode(_fileno(stdout), _O_BINARY) == -1)
    throw std::system_error(errno, std::generic_category(), "Can't put standard input and output in binary mode");
}

// GetEnvironmentVariableW rather than _wgetenv: in a program entered through
// main() the C runtime's wide environment is a copy made through the ANSI code
// page, which loses the characters a TEMP under a user name may hold.
std::optional<std::string> get_env(const char* name) {
  const std::wstring wide_name = wide(name);
  std::vector<wchar_t> buffer(256);
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) return narrow(buffer.data(), length);
    buffer.resize(length);  // the size it needs, its NUL included
  }
}

std::string own_program_path() {
  int count = 0;
  const std::unique_ptr<wchar_t*, decltype(&LocalFree)> arguments(CommandLineToArgvW(GetCommandLineW(), &count),
                                                                  &LocalFree);
  if (!arguments || count < 1) return {};
  return narrow(arguments.get()[0], std::wcslen(arguments.get()[0]));
}

}  // namespace utility
