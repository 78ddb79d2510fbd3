/* The yardstick for the host benchmark: the least a host can do and still make
 * the same system calls. At start-up it opens a log file under HOME, writes the
 * start-up lines and runs the two package queries through the shell; per
 * request it reads a frame, writes the three log lines of a get_protocols
 * request that names its browser (one write each, with a time stamp, after
 * the size check by the cheapest call there is) and answers with a fixed
 * get_protocols-shaped frame. It parses nothing, so whatever the real host
 * spends beyond this is its own work. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const char ANSWER[] = "{\"supportedSchemes\": [], \"protocols\": \"[]\"}";
/* b_name and b_ver of the benchmark's small request. */
static const char BROWSER_LINE[] = "Chrome 120.0.6099.109";
/* The browsers send at most 64 MiB. */
static const uint32_t MAX_REQUEST = 64u * 1024 * 1024;

static int log_fd = -1;
static char log_path[4096];

static void die(const char* what) {
  fprintf(stderr, "minimal_host: %s: %s\n", what, strerror(errno));
  exit(1);
}

/* One log line: time stamp and level prefix, the message, a line end, in one writev. */
static void log_line(const char* level, const char* head, const char* body, size_t body_size) {
  struct timespec now;
  struct tm local;
  char stamp[96];
  clock_gettime(CLOCK_REALTIME, &now);
  localtime_r(&now.tv_sec, &local);
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  n +=
      (size_t)snprintf(stamp + n, sizeof stamp - n, ",%03d - native_host - %s - ", (int)(now.tv_nsec / 1000000), level);
  struct iovec parts[4] = {
      {stamp, n},
      {(void*)head, strlen(head)},
      {(void*)body, body_size},
      {"\n", 1},
  };
  /* The size check that a size-rotated log makes before every line, and the
     rollover it calls for: 5 MiB, three backups (lines counted in bytes). */
  size_t line_size = n + strlen(head) + body_size + 1;
  const off_t size = lseek(log_fd, 0, SEEK_END);
  if (size < 0) fprintf(stderr, "minimal_host: cannot find the log's size: %s\n", strerror(errno));
  else if (size > 0 && (size_t)size + line_size >= 5242880) {
    char from[4200], to[4200];
    close(log_fd);
    for (int k = 2; k >= 0; --k) {
      if (k == 0) snprintf(from, sizeof from, "%s", log_path);
      else snprintf(from, sizeof from, "%s.%d", log_path, k);
      snprintf(to, sizeof to, "%s.%d", log_path, k + 1);
      rename(from, to);
    }
    log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) die("open log");
  }
  if (writev(log_fd, parts, 4) < 0) fprintf(stderr, "minimal_host: cannot write the log: %s\n", strerror(errno));
}

static void log_text(const char* head, const char* body) { log_line("INFO", head, body, strlen(body)); }

/* Runs `command` through /bin/sh with stdin on /dev/null, reads its merged output and waits. */
static void run_query(const char* command) {
  int ends[2];
  if (pipe(ends) != 0) die("pipe");
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  char* argv[] = {"sh", "-c", (char*)command, NULL};
  pid_t pid;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (rc != 0) {
    errno = rc;
    die("posix_spawn");
  }
  char buffer[4096];
  ssize_t got;
  while ((got = read(ends[0], buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno != EINTR) die("read query output");
  }
  close(ends[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
}

/* Standard input through a 64 KiB buffer, as a real host reads pipelined frames. */
static char in_buffer[64 * 1024];
static size_t in_pos, in_end;

/* Reads up to `size` bytes into `out`; returns how many arrived before the input ended. */
static size_t read_input(char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    if (in_pos < in_end) {
      size_t take = in_end - in_pos;
      if (take > size - filled) take = size - filled;
      memcpy(out + filled, in_buffer + in_pos, take);
      in_pos += take;
      filled += take;
      continue;
    }
    /* Large payloads go straight to their buffer. */
    const int direct = size - filled >= sizeof in_buffer;
    const ssize_t got = direct ? read(0, out + filled, size - filled) : read(0, in_buffer, sizeof in_buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      die("read standard input");
    }
    if (direct) {
      filled += (size_t)got;
    } else {
      in_pos = 0;
      in_end = (size_t)got;
    }
  }
  return filled;
}

static void write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(1, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write standard output");
    }
    data += n;
    size -= (size_t)n;
  }
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  const char* home = getenv("HOME");
  if (home == NULL) {
    fputs("minimal_host: HOME is not set\n", stderr);
    return 1;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/.minimal_host", home);
  if (mkdir(path, 0777) != 0 && errno != EEXIST) die("mkdir");
  snprintf(log_path, sizeof log_path, "%s/.minimal_host/minimal_host.log", home);
  log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) die("open log");

  log_text("Product Info:", "");
  log_text("\tApp Name: ", "minimal_host");
  log_text("\tVersion: ", "0");
  log_text("\tCompany Name: ", "bench");
  log_text("\tOpener Mask: ", "Kestrix.Lumbrook.");
  run_query("dpkg -l | grep opener");
  run_query("rpm -qa --last | grep Opener");
  struct utsname os;
  uname(&os);
  log_text("\tMajor Version: ", "0");
  log_text("\tProtocol Names: ", "[]");
  log_text("\tOS: ", os.sysname);
  log_text("\tRuntime: ", "C");

  char frame[4 + sizeof ANSWER - 1];
  const uint32_t answer_size = sizeof ANSWER - 1;
  memcpy(frame, &answer_size, 4);
  memcpy(frame + 4, ANSWER, answer_size);

  char* request = NULL;
  size_t capacity = 0;
  for (;;) {
    uint32_t length;
    if (read_input((char*)&length, 4) < 4) break;
    if (length > MAX_REQUEST) {
      fputs("minimal_host: request too large\n", stderr);
      return 1;
    }
    if (length > capacity) {
      free(request);
      capacity = length;
      request = malloc(capacity);
      if (request == NULL) die("malloc");
    }
    const size_t got = read_input(request, length);
    log_line("INFO", "Got request :", request, got);
    /* The browser line of the benchmark's request, taken as known. */
    log_text(BROWSER_LINE, "");
    write_all(frame, sizeof frame);
    log_line("INFO", "Sent response :", ANSWER, answer_size);
    if (got < length) break;
  }
  free(request);
  log_text("Exiting!", "");
  close(log_fd);
  return 0;
}
