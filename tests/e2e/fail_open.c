/* Preloaded into a program under test: opening any file whose name is
   VOICELINES_FAIL_OPEN fails as it does when the process has no descriptor
   left, whatever the limit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int refused(const char* path) {
  const char* name = getenv("VOICELINES_FAIL_OPEN");
  if (path == NULL || name == NULL) {
    return 0;
  }
  const char* base = strrchr(path, '/');
  return strcmp(base != NULL ? base + 1 : path, name) == 0;
}

/* The C library's `symbol`, unless the path is refused. */
static FILE* openUnlessRefused(const char* symbol, const char* path, const char* mode) {
  if (refused(path)) {
    errno = EMFILE;
    return NULL;
  }
  FILE* (*real)(const char*, const char*) = dlsym(RTLD_NEXT, symbol);
  return real(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
  return openUnlessRefused("fopen", path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  return openUnlessRefused("fopen64", path, mode);
}
