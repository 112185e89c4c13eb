// Windows path text: the extended-length spelling that the Windows twins hand
// to every file call, and back. Pure text, built on every host, so that its
// table is tested everywhere and not only under Windows.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "utilities_internal.h"

static const char extended_prefix[] = "\\\\?\\";

static bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

static bool drive_letter(const char *p) {
  char c = (char)(p[0] | 0x20);
  return c >= 'a' && c <= 'z' && p[1] == ':';
}

static bool drive_absolute(const char *p) { return drive_letter(p) && separator(p[2]); }

static bool share_path(const char *p) { return separator(p[0]) && separator(p[1]); }

// "\\.\", "\\?\" with forward slashes, and "\??\" name devices or the object
// manager's namespace, never a file the program should make.
static bool device_namespace(const char *p) {
  if (share_path(p) && (p[2] == '.' || p[2] == '?') && (separator(p[3]) || !p[3])) return true;
  return separator(p[0]) && p[1] == '?' && p[2] == '?' && separator(p[3]);
}

// Appends the components of `rest` to `out` (which holds the root, `root`
// bytes long): separators of any kind and "." vanish, ".." drops the last
// component but never the root. False for a component that the system's
// clean-up would have changed: one ending in a dot or a blank, which it trims,
// and a device name, which it turns into the device.
static bool append_components(char *out, size_t root, const char *rest) {
  size_t length = strlen(out);
  while (*rest) {
    size_t n = 0;
    while (rest[n] && !separator(rest[n])) n++;
    const char *name = rest;
    rest += n;
    while (separator(*rest)) rest++;
    if (n == 0 || (n == 1 && name[0] == '.')) continue;
    if (n == 2 && name[0] == '.' && name[1] == '.') {
      while (length > root && out[length - 1] != '\\') length--;
      if (length > root) length--;  // the separator before the dropped component
      out[length] = '\0';
      continue;
    }
    if (name[n - 1] == '.' || name[n - 1] == ' ') return false;
    out[length++] = '\\';
    memcpy(out + length, name, n);
    length += n;
    out[length] = '\0';
    if (orv_device_name(out + length - n)) return false;
  }
  // A bare root keeps its separator: "\\?\C:" alone would name the drive's device.
  if (length == root) {
    out[length++] = '\\';
    out[length] = '\0';
  }
  return true;
}

// An absolute drive or share path in the extended form, or null.
static char *from_absolute(const char *path) {
  char *root;
  const char *rest;
  if (drive_absolute(path)) {
    root = orv_format("%s%c:", extended_prefix, path[0]);
    rest = path + 3;
  } else {
    // \\server\share: both names are needed; what follows is ordinary components.
    const char *server = path + 2;
    size_t server_length = strcspn(server, "/\\");
    const char *share = server + server_length;
    while (separator(*share)) share++;
    size_t share_length = strcspn(share, "/\\");
    if (!server_length || !share_length) return nullptr;
    root = orv_format("%sUNC\\%.*s\\%.*s", extended_prefix, (int)server_length, server, (int)share_length,
                      share);
    rest = share + share_length;
  }
  // Each component takes at most its own bytes and one separator; a bare root one more.
  size_t root_length = strlen(root);
  char *out = (char *)orv_alloc(root_length + strlen(rest) + 2);
  memcpy(out, root, root_length + 1);
  free(root);
  if (!append_components(out, root_length, rest)) {
    free(out);
    return nullptr;
  }
  return out;
}

char *extended_path(const char *path, const char *current) {
  if (!path[0]) return nullptr;
  if (starts_with(path, extended_prefix)) return orv_strdup(path);  // already literal: as it stands
  if (device_namespace(path)) return nullptr;
  if (drive_absolute(path) || share_path(path)) return from_absolute(path);
  // The rest are relative to a folder: the current one, or only its root.
  char *base = current ? usual_path(current) : nullptr;
  char *result = nullptr;
  if (base && (drive_absolute(base) || share_path(base)) && !device_namespace(base)) {
    char *combined = nullptr;
    if (separator(path[0])) {
      // Rooted: the drive ("C:") or the share ("\\server\share") of the current folder.
      size_t root = 2;
      if (share_path(base)) {
        root = 2 + strcspn(base + 2, "/\\");
        while (separator(base[root])) root++;
        root += strcspn(base + root, "/\\");
      }
      combined = orv_format("%.*s%s", (int)root, base, path);
    } else if (drive_letter(path)) {
      // "C:name" goes on from the current folder of that drive, which the caller passes.
      char a = (char)(path[0] | 0x20), b = (char)(base[0] | 0x20);
      if (drive_letter(base) && a == b) combined = orv_format("%s\\%s", base, path + 2);
    } else {
      combined = orv_format("%s\\%s", base, path);
    }
    if (combined) result = from_absolute(combined);
    free(combined);
  }
  free(base);
  return result;
}

char *usual_path(const char *path) {
  if (starts_with(path, "\\\\?\\UNC\\")) return orv_format("\\\\%s", path + 8);
  if (starts_with(path, extended_prefix)) return orv_strdup(path + 4);
  return orv_strdup(path);
}
