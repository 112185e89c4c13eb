// Program and data locations: the running program, programs on the search
// path, the per-user folders, and the data and work folders.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "platform.h"
#include "utilities_internal.h"

// Works out where the program, its tools and its folders are, leaving system questions to the sys_
// functions. orv_data_dir picks the data folder, with the per-user one as its last resort;
// orv_user_path maps a path below the per-user data folder to the folder of another kind and
// copies other paths as they stand. Returned strings are heap blocks for the caller to free.
const OrvGameFile orv_game_files[4] = {
    {".log", ORV_USER_STATE},
    {"threads.txt", ORV_USER_STATE},
    {".ini", ORV_USER_CONFIG},
    {"shader_cache/vk_pipelines.bin", ORV_USER_CACHE},
};

static const char family[] = "orvalis";

char *orv_executable(const char *argv0) {
  char *path = sys_executable();
  return path ? path : orv_find_tool(argv0);
}

static bool has_separator(const char *s) {
  for (; *s; s++)
    if (separator(*s)) return true;
  return false;
}

// A name with a separator is a path and skips the search; a bare name is tried in the PATH folders
// in order, and the first match wins.
char *orv_find_tool(const char *name) {
  if (name[0] && has_separator(name)) return orv_is_file(name) ? orv_absolute(name) : nullptr;
  char *search = sys_getenv("PATH");
  if (!search) return nullptr;
  char split = sys_search_separator();
  char *result = nullptr;
  for (const char *entry = search;;) {
    const char *end = strchr(entry, split);
    size_t length = end ? (size_t)(end - entry) : strlen(entry);
    // An empty entry means the current folder: split at ':', "/usr/bin::/bin" gives lengths 8, 0
    // and 4, and the second is searched as ".".
    char *folder = length ? orv_format("%.*s", (int)length, entry) : orv_strdup(".");
    char *found = sys_tool_candidate(folder, name);
    free(folder);
    if (found) {
      result = orv_absolute(found);
      free(found);
      break;
    }
    if (!end) break;
    entry = end + 1;
  }
  free(search);
  return result;
}

char *orv_user_dir(int kind) {
  if (kind < ORV_USER_DATA || kind > ORV_USER_CACHE) return nullptr;
  char *base = sys_user_base(kind);
  if (!base) return nullptr;
  char *folder = orv_path_join(base, family);
  free(base);
  return folder;
}

char *orv_user_data_dir(void) { return orv_user_dir(ORV_USER_DATA); }

char *orv_user_path(const char *path, int kind) {
  char *data = orv_user_data_dir();
  char *root = orv_user_dir(kind);
  char *result = nullptr;
  // Where both kinds share one folder, as on Windows, or either is unknown, the path stays
  // unmoved.
  if (data && root && strcmp(data, root) != 0) {
    char *resolved = orv_absolute(path);
    char *resolved_data = orv_absolute(data);
    // orv_path_within also answers 1 for what it cannot resolve, so the length test keeps the
    // offset below inside the string.
    if (resolved && resolved_data && strlen(resolved) >= strlen(resolved_data) &&
        orv_path_within(resolved, resolved_data)) {
      const char *rest = resolved + strlen(resolved_data);
      while (separator(*rest)) rest++;
      // For the cache kind, /home/u/.local/share/orvalis/work leaves "work" as rest and becomes
      // /home/u/.cache/orvalis/work.
      result = *rest ? orv_path_join(root, rest) : orv_strdup(root);
    }
    free(resolved);
    free(resolved_data);
  }
  free(data);
  free(root);
  return result ? result : orv_strdup(path);
}

int orv_left_behind(const char *old, const char *now) {
  if (strcmp(old, now) == 0) return 0;
  return orv_path_exists(old);
}

// "Orvalis-3ds" and "orvalis.exe" match, "orvalisx" does not. Reading name[n] stays in bounds
// because the n characters before it all matched.
int orv_launcher_name(const char *name) {
  size_t n = sizeof family - 1;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != family[i]) return 0;  // also at the end of a shorter name
  }
  char next = name[n];
  return next == '\0' || next == '-' || next == '.';
}

char *orv_work_dir(const char *data_dir) {
  char *old = orv_path_join(data_dir, "work");
  // An installed build keeps its extractions with its cache.
  char *work = orv_user_path(old, ORV_USER_CACHE);
  // A note, not a result: standard output carries only what a command promises.
  if (orv_left_behind(old, work))
    fprintf(stderr, "orvalis-3ds: %s was left by an older version: this one keeps extractions in %s\n", old,
            work);
  free(old);
  return work;
}

static bool set(const char *value) { return value && value[0]; }

// The folder of a portable copy, or null: the folder holding the application
// image when the program runs from its mount, else the program's own folder.
static char *portable_candidate(const char *program_dir) {
  char *image = sys_getenv("APPIMAGE");
  char *image_dir = sys_getenv("APPDIR");
  char *candidate = nullptr;
  // A child process inherits these variables from another application image, so they count only
  // when program_dir lies inside the mount.
  if (image && image[0] == '/' && set(image_dir) && program_dir && orv_path_within(program_dir, image_dir))
    candidate = orv_dirname(image);
  else if (program_dir)
    candidate = orv_strdup(program_dir);
  free(image);
  free(image_dir);
  return candidate;
}

char *orv_data_dir(const char *checkout, const char *build, const char *program_dir) {
  if (checkout) {
    char *marker = orv_path_join(checkout, "CMakeLists.txt");
    // The marker alone is enough when build or program_dir is null; otherwise the program must
    // also run from the build folder, so a copy elsewhere passes over the checkout.
    bool development = orv_is_file(marker) &&
                       (!build || !program_dir || (orv_is_dir(build) && orv_path_within(program_dir, build)));
    free(marker);
    if (development) return orv_strdup(checkout);
  }
  char *candidate = portable_candidate(program_dir);
  if (candidate) {
    char *games = orv_path_join(candidate, "games");
    bool portable = orv_is_dir(games);
    free(games);
    if (portable) return candidate;
    free(candidate);
  }
  return orv_user_data_dir();
}
