// What the package suite needs inside Wine:
//   msi_helper.exe hold <path>     holds the file open for reading, shared for
//                                  reading only (no writing, no deletion), as
//                                  a scanner or an indexer may; prints "held"
//                                  and lets go when standard input ends
//   msi_helper.exe probe <path>    tries what an installer does to a file and
//                                  prints one line per try: "<try> ok" or
//                                  "<try> <error code>"; the file is as before
//                                  afterwards unless "delete" succeeded
//   msi_helper.exe run <program> [arguments...]
//                                  runs the program, waits for it and prints
//                                  "exit <code>" with the whole 32-bit code
//                                  (Wine hands Linux only its low byte)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void report(const char* what, bool ok) {
  if (ok) std::printf("%s ok\n", what);
  else std::printf("%s %lu\n", what, GetLastError());
}

int hold(const wchar_t* path) {
  const HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("hold %lu\n", GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(file);
  return 0;
}

int probe(const std::wstring& path) {
  const HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  report("write", writer != INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  // A copy of the file stands in for a new release's file.
  const std::wstring copy = path + L".probe-copy";
  if (!CopyFileW(path.c_str(), copy.c_str(), FALSE)) {
    report("copy", false);
    return 1;
  }
  report("overwrite", CopyFileW(copy.c_str(), path.c_str(), FALSE) != 0);
  report("replace", MoveFileExW(copy.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0);
  DeleteFileW(copy.c_str());

  const std::wstring aside = path + L".probe-aside";
  const bool renamed = MoveFileExW(path.c_str(), aside.c_str(), 0) != 0;
  report("rename", renamed);
  if (renamed && !MoveFileExW(aside.c_str(), path.c_str(), 0)) {
    report("rename back", false);
    return 1;
  }
  report("delete", DeleteFileW(path.c_str()) != 0);
  return 0;
}

// One argument as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

int run(int argc, wchar_t** argv) {
  std::wstring command_line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) command_line += L' ';
    command_line += quoted(argv[i]);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[2], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::printf("start %lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::printf("exit %lu\n", code);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"hold") == 0) return hold(argv[2]);
  if (argc == 3 && std::wcscmp(argv[1], L"probe") == 0) return probe(argv[2]);
  if (argc >= 3 && std::wcscmp(argv[1], L"run") == 0) return run(argc, argv);
  std::fputs("usage: msi_helper.exe hold|probe <path> | run <program> [arguments...]\n", stderr);
  return 2;
}
