// Runs a program inside a job object the way a browser runs its native host:
// the program gets this process's standard handles, the job is killed as a
// whole once the program has ended or after KILL_AFTER_MS, and the program's
// exit code becomes this process's.
// Usage: job_run.exe <allow-breakaway|forbid-breakaway> <kill-after-ms> <program> [arguments...]
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 120;
  const bool allow_breakaway = std::wcscmp(argv[1], L"allow-breakaway") == 0;
  const DWORD kill_after_ms = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return 121;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (allow_breakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return 122;

  std::wstring command_line;
  for (int i = 3; i < argc; ++i) {
    if (i > 3) command_line += L' ';
    command_line += L'"';
    command_line += argv[i];
    command_line += L'"';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &process))
    return 123;
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    TerminateProcess(process.hProcess, 1);
    return 124;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, kill_after_ms);
  // What a browser does when it is done with its host: the whole job goes.
  TerminateJobObject(job, 1);
  DWORD code = 125;
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(job);
  return static_cast<int>(code);
}
