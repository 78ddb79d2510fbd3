// Holds a file open the way most programs do, shared for reading and writing
// but not for deletion, so that nobody can rename or delete it meanwhile:
// until standard input ends. Prints "held" once the file is open.
// With --lock it holds the lock that the hosts take instead: the file shared
// as the hosts share it, and the byte they lock locked.
// Usage: log_holder.exe [--lock] <path>
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const bool lock = argc == 3 && std::wcscmp(argv[1], L"--lock") == 0;
  if (argc != (lock ? 3 : 2)) return 120;
  const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | (lock ? FILE_SHARE_DELETE : 0);
  const HANDLE file =
      CreateFileW(argv[argc - 1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 121;
  // The byte of the hosts' lock: far beyond any data.
  OVERLAPPED place{};
  place.Offset = 0xFFFFFFFEu;
  place.OffsetHigh = 0x7FFFFFFFu;
  if (lock && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place)) return 122;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  if (lock) UnlockFileEx(file, 0, 1, 0, &place);
  CloseHandle(file);
  return 0;
}
