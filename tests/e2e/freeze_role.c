/* Preloaded into a program under test: a process started with
   VOICELINES_FREEZE_ROLE as its one argument stops itself as it starts,
   before its main, as a process stopped by a signal the moment it was
   forked does. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void freezeIfAsked(int argc, char** argv, char** envp) {
  (void)envp;
  const char* role = getenv("VOICELINES_FREEZE_ROLE");
  if (role != NULL && argc == 2 && strcmp(argv[1], role) == 0) {
    raise(SIGSTOP);
  }
}
