// Path text (join, parent folder) and the two questions put to the file
// system: the canonical absolute location and containment.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "platform.h"
#include "utilities_internal.h"

char *orv_path_join(const char *a, const char *b) {
  size_t n = strlen(a), m = strlen(b);
  bool slash = n > 0 && !separator(a[n - 1]);
  char *out = (char *)orv_alloc(n + (slash ? 1 : 0) + m + 1);
  memcpy(out, a, n);
  if (slash) out[n++] = '/';
  memcpy(out + n, b, m + 1);
  return out;
}

char *orv_dirname(const char *path) {
  size_t n = strlen(path);
  if (n == 0) return orv_strdup(".");
  while (n > 1 && separator(path[n - 1])) n--;
  size_t cut = n;
  while (cut > 0 && !separator(path[cut - 1])) cut--;
  if (cut == 0) return orv_strdup(".");
  cut--;  // index of the last separator
  if (cut == 0) {
    char root[2] = {path[0], '\0'};
    return orv_strdup(root);
  }
  size_t keep = cut;
  while (keep > 1 && separator(path[keep - 1])) keep--;
  // A drive keeps the separator that followed it, as it stood: "C:\x" gives "C:\".
  if (keep == 2 && path[1] == ':') keep = 3;
  char *out = (char *)orv_alloc(keep + 1);
  memcpy(out, path, keep);
  out[keep] = '\0';
  return out;
}

// Length of the path without trailing separators, but never below its root.
static size_t trimmed_length(const char *path) {
  size_t n = strlen(path);
  while (n > 1 && separator(path[n - 1]) && !(n == 3 && path[1] == ':')) n--;
  return n;
}

// Length of the part of an absolute path that no climb may leave: "C:\",
// "\\server\share", or one leading separator.
static size_t root_length(const char *path) {
  if (path[0] && path[1] == ':' && separator(path[2])) return 3;
  if (separator(path[0]) && separator(path[1])) {
    size_t n = 2, parts = 0;
    while (path[n] && parts < 2) {
      while (path[n] && !separator(path[n])) n++;
      parts++;
      if (parts < 2 && path[n]) n++;
    }
    return n;
  }
  return separator(path[0]) ? 1 : 0;
}

static const char *leaf(const char *path) {
  const char *last = path;
  for (const char *p = path; *p; p++)
    if (separator(*p)) last = p + 1;
  return last;
}

char *orv_absolute(const char *path) {
  char *full = sys_full_path(path);
  if (!full) return nullptr;
  // Climb to the nearest existing ancestor, keeping the missing components;
  // they are re-appended one per level, spelled as the full path spells them.
  char **missing = nullptr;
  size_t count = 0, capacity = 0;
  char *resolved = nullptr;
  char *current = full;
  for (;;) {
    int found = sys_final_path(current, &resolved);
    if (found == SYS_OK) break;
    if (found != SYS_NOT_FOUND) break;
    current[trimmed_length(current)] = '\0';
    char *parent = orv_dirname(current);
    // A missing root (a drive or share that is not there) has nothing above
    // it: climbing on would land in the working folder.
    if (strcmp(parent, current) == 0 || strlen(parent) < root_length(current)) {
      free(parent);
      break;
    }
    if (count == capacity) {
      capacity = capacity ? capacity * 2 : 8;
      missing = (char **)orv_realloc(missing, capacity * sizeof *missing);
    }
    missing[count++] = orv_strdup(leaf(current));
    free(current);
    current = parent;
  }
  free(current);
  for (size_t i = count; resolved && i > 0; i--) {
    char *longer = orv_path_join(resolved, missing[i - 1]);
    free(resolved);
    resolved = longer;
  }
  orv_free_strings(missing, count);
  return resolved;
}

static bool same_byte(char a, char b, bool fold) {
  if (separator(a) && separator(b)) return true;
  if (fold) {
    if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
  }
  return a == b;
}

int orv_names_ignore_case(void) { return sys_names_ignore_case() ? 1 : 0; }

int orv_path_within(const char *path, const char *parent) {
  char *p = orv_absolute(path);
  char *q = orv_absolute(parent);
  int answer = 1;  // what cannot be resolved counts as inside, so overlap tests refuse
  if (p && q) {
    size_t n = strlen(q);
    while (n > 1 && separator(q[n - 1])) n--;
    bool fold = sys_names_ignore_case();
    size_t i = 0;
    while (i < n && p[i] && same_byte(p[i], q[i], fold)) i++;
    if (i < n)
      answer = 0;
    else if (p[n] == '\0' || separator(p[n]))
      answer = 1;
    else
      answer = n == 1 && separator(q[0]);
  }
  free(p);
  free(q);
  return answer;
}

static const char *const reserved_names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};

// Windows opens these names (any case, any suffix) as devices in every folder.
int orv_device_name(const char *name) {
  size_t length = strcspn(name, ".");
  if (length > 7) return 0;
  char base[8];
  for (size_t i = 0; i < length; i++) {
    char c = name[i];
    base[i] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
  }
  base[length] = '\0';
  for (const char *device : reserved_names)
    if (strcmp(base, device) == 0) return 1;
  if (length < 4 || (memcmp(base, "COM", 3) != 0 && memcmp(base, "LPT", 3) != 0)) return 0;
  const unsigned char *tail = (const unsigned char *)base + 3;
  if (length == 4) return tail[0] >= '1' && tail[0] <= '9';
  // Superscript one, two and three count as digits for these device names.
  return length == 5 && tail[0] == 0xC2 && (tail[1] == 0xB9 || tail[1] == 0xB2 || tail[1] == 0xB3);
}
