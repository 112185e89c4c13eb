// Private staging folders: their creation, the hold a run keeps on its own for
// as long as it lives, the flush and the rename that publish one, and the
// sweep that removes those of runs that died.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "platform.h"
#include "utilities_internal.h"

static const unsigned staging_attempts = 10000;

// "PATH: reason" for the call that just failed on `path`.
static char *failure(const char *path) {
  char *reason = sys_error_text();
  char *why = orv_format("%s: %s", path, reason);
  free(reason);
  return why;
}

// One staging name after another until a folder is made. With `hold` the
// folder is held as soon as it exists; one that a sweep took first (it was
// not held yet) is left to it, and the next name is tried.
static char *new_stage(const char *base, intptr_t *hold, char **why) {
  for (unsigned i = 0; i < staging_attempts; i++) {
    char *name = orv_format(".orv-%lu-%lu-%u", sys_process_id(), sys_ticks(), i);
    char *candidate = orv_path_join(base, name);
    free(name);
    int made = sys_mkdir_private(candidate);
    bool made_here = made == SYS_OK;
    if (made_here && hold) {
      made = sys_hold_folder(candidate, hold);
      if (made == SYS_NOT_FOUND) made = SYS_EXISTS;
    }
    if (made == SYS_OK) return candidate;
    if (made != SYS_EXISTS) {
      if (why) *why = failure(candidate);
      // Made but not held: nobody else would remove it before the next sweep.
      if (made_here) orv_remove_tree(candidate);
      free(candidate);
      return nullptr;
    }
    free(candidate);
  }
  if (why) *why = orv_format("%s: no free staging folder name", base);
  return nullptr;
}

char *orv_temp_dir(const char *parent) {
  char *base = parent ? orv_strdup(parent) : sys_temp_base();
  if (!base) return nullptr;
  char *result = new_stage(base, nullptr, nullptr);
  free(base);
  return result;
}

// orv_mkdirs that names the folder it could not make, and why.
static int make_chain(const char *path, char **why) {
  if (orv_is_dir(path)) return 0;
  char *up = orv_dirname(path);
  int result = 1;
  if (strcmp(up, path) == 0) {
    *why = orv_format("%s: No such file or directory", path);
  } else if (make_chain(up, why) == 0) {
    int made = sys_mkdir(path);
    char *reason = made == SYS_OK ? nullptr : failure(path);
    if (made == SYS_OK || orv_is_dir(path)) {  // or someone else made it meanwhile
      result = 0;
    } else if (made == SYS_EXISTS) {
      *why = orv_format("%s: Not a directory", path);
    } else {
      *why = reason;
      reason = nullptr;
    }
    free(reason);
  }
  free(up);
  return result;
}

int orv_stage_create(const char *parent, OrvStage *stage, char **why) {
  stage->path = nullptr;
  stage->hold = -1;
  *why = nullptr;
  if (make_chain(parent, why) != 0) return 1;
  stage->path = new_stage(parent, &stage->hold, why);
  return stage->path ? 0 : 1;
}

int orv_stage_flush(const OrvStage *stage) { return sys_flush_volume(stage->hold); }

int orv_stage_publish(const OrvStage *stage, const char *target, int durable) {
  return sys_publish_folder(stage->path, target, durable != 0);
}

void orv_stage_end(OrvStage *stage, int remove) {
  // Removed while still held, so that no sweep reports it as another run's.
  if (stage->path && remove) orv_remove_tree(stage->path);
  if (stage->hold != -1) sys_release_folder(stage->hold);
  free(stage->path);
  stage->path = nullptr;
  stage->hold = -1;
}

int orv_file_written(OrvFile file, OrvU64 size) { return sys_file_written(file, size); }

void orv_file_progress(OrvFile file, OrvU64 written) { sys_file_progress(file, written); }

// ".orv-" and three decimal numbers, as new_stage names them.
static bool stage_name(const char *name) {
  if (strncmp(name, ".orv-", 5) != 0) return false;
  const char *p = name + 5;
  for (int part = 0; part < 3; part++) {
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') p++;
    if (part < 2 && *p++ != '-') return false;
  }
  return *p == '\0';
}

// The bytes of the files below `path` (the taken folder when `hold` is
// given); links are not followed.
static OrvU64 tree_bytes(const char *path, const intptr_t *hold, int depth) {
  if (!hold && orv_is_link(path)) return 0;
  if (!hold && !orv_is_dir(path)) return orv_file_size(path);
  char **names;
  size_t count;
  if (depth > 256) return 0;
  if ((hold ? sys_list_taken(path, *hold, &names, &count) : orv_list_dir(path, &names, &count)) != 0)
    return 0;
  OrvU64 total = 0;
  for (size_t i = 0; i < count; i++) {
    char *child = orv_path_join(path, names[i]);
    total += tree_bytes(child, nullptr, depth + 1);
    free(child);
  }
  orv_free_strings(names, count);
  return total;
}

void orv_stage_sweep(const char *parent, OrvSweepReport report, void *data) {
  char **names;
  size_t count;
  if (orv_list_dir(parent, &names, &count) != 0) return;
  for (size_t i = 0; i < count; i++) {
    if (!stage_name(names[i])) continue;
    char *path = orv_path_join(parent, names[i]);
    intptr_t hold;
    // Held: its run is alive, whatever its process ID says. Anything else
    // that cannot be taken (a link, a file) is not a staging folder.
    if (sys_take_folder(path, &hold) == SYS_OK) {
      OrvU64 bytes = tree_bytes(path, &hold, 0);
      int removed = sys_remove_taken(path, hold) == 0;
      if (report) report(data, names[i], bytes, removed);
    }
    free(path);
  }
  orv_free_strings(names, count);
}
