/* Runs a program and reports its peak resident set and CPU time.
 *
 *   rusage_run OUT_JSON PROGRAM [ARG...]
 *
 * Forks, executes PROGRAM in the child, waits for it with wait4 and writes
 * {"exit":...,"max_rss_kib":...,"user_s":...,"sys_s":...} to OUT_JSON; the
 * exit status is the child's (128 + signal when it was killed).
 *
 * Why not take wait4 of a child of the comparison script directly: the
 * kernel keeps a process's peak RSS across exec, so a child forked from a
 * Python interpreter starts with the interpreter's resident set (about
 * 14 MiB) as its peak. Forked from this small program, the child's peak
 * starts at about 1 MiB and the figure is the measured program's own.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static double seconds(struct timeval tv) {
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: rusage_run OUT_JSON PROGRAM [ARG...]\n");
    return 127;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    perror("rusage_run: fork");
    return 127;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror("rusage_run: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) {
    perror("rusage_run: wait4");
    return 127;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) {
    perror("rusage_run: open output");
    return 127;
  }
  fprintf(out, "{\"exit\":%d,\"max_rss_kib\":%ld,\"user_s\":%.6f,\"sys_s\":%.6f}\n",
          code, ru.ru_maxrss, seconds(ru.ru_utime), seconds(ru.ru_stime));
  fclose(out);
  return code;
}
