// The extraction driver: validate, stage beside the output, verify the input did
// not change, then publish by one rename. A failure publishes nothing.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

// True when no prefix of `path` (as typed) is a symbolic link, so that an output
// path cannot be redirected somewhere else through a link.
static bool no_links(const char *path) {
  char *copy = orv_strdup(path);
  size_t n = strlen(copy);
  bool clean = true;
  for (size_t i = 1; i <= n && clean; i++) {
    if (i < n && copy[i] != '/' && copy[i] != '\\') continue;
    char kept = copy[i];
    copy[i] = '\0';
    if (orv_is_link(copy)) clean = false;
    copy[i] = kept;
  }
  free(copy);
  return clean;
}

static bool visible(const char *text) {
  for (const unsigned char *p = (const unsigned char *)text; *p; p++)
    if (*p < 32 || *p == 127) return false;
  return true;
}

// Opens and measures the input, validates the container and starts hashing
// the whole input beside the rest of the work.
static bool load(CtrReader *r, const char *input, CtrCia *cia) {
  if (!input || !orv_is_file(input) || !(r->input = orv_fopen(input, "rb")))
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot open CIA input");
  if (orv_stream_size(r->input, &r->size) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot measure CIA input");
  orv_read_sequential(r->input);
  if (!ctr_cia_check(r, cia)) return false;
  // Without a second thread the hash is taken here, as part of the load.
  r->identity = ctr_identity_start(r);
  return r->identity || ctr_hash(r, CtrSpan{0, r->size}, cia->input_hash);
}

// Fills the staging folder, checks the input once more and publishes it at `target`.
static bool build_and_publish(CtrReader *r, const CtrCia *cia, const char *stage, const char *target,
                              const CtrHooks *hooks) {
  if (!ctr_cia_contents(r, cia, stage) || !ctr_ncch_extract(r, cia, stage)) return false;
  if (hooks && hooks->before_verify) hooks->before_verify(hooks->data, stage);
  // A full pass after everything was read: it catches an input changed meanwhile.
  const uint8_t *input_hash = ctr_input_hash(r, cia);
  CtrSpan whole = {0, r->size};
  if (!input_hash || !ctr_hash_matches(r, whole, input_hash) || ctr_stopped(r)) return false;
  if (orv_path_exists(target) || orv_replace(stage, target) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_IO,
                    "cannot publish extraction without overwriting an existing output");
  return true;
}

OrvCtrExtractResult ctr_extract(const char *input, const char *destination, const char *work,
                                char **published, char *error, size_t error_size, const CtrHooks *hooks) {
  CtrReader r = {};
  r.error = error;
  r.error_size = error_size;
  r.hooks = hooks;
  CtrCia cia = {};
  char *generated = nullptr, *target = nullptr, *parent = nullptr, *stage = nullptr;
  if (published) *published = nullptr;
  if (error_size) error[0] = '\0';

  if (!load(&r, input, &cia)) goto done;
  if (!destination) {
    // The default name is the input's hash, needed before anything is created.
    const uint8_t *input_hash = ctr_input_hash(&r, &cia);
    if (!input_hash) goto done;
    char hash[65];
    ctr_hex(input_hash, hash);
    generated = orv_format("%s/%016llx-%s", work ? work : "work/3ds", (unsigned long long)cia.title_id, hash);
    destination = generated;
  }
  if (!*destination || !no_links(destination) || !(target = orv_absolute(destination))) {
    ctr_fail(&r, ORV_CTR_EXTRACT_IO, "invalid output path or symlink ancestor");
    goto done;
  }
  if (!visible(target)) {
    ctr_fail(&r, ORV_CTR_EXTRACT_IO, "output path may not contain control characters");
    goto done;
  }
  if (orv_path_exists(target)) {
    ctr_fail(&r, ORV_CTR_EXTRACT_EXISTS, "output already exists; no cache reuse or overwrite: %s", target);
    goto done;
  }
  parent = orv_dirname(target);
  if (orv_mkdirs(parent) != 0 || !(stage = orv_temp_dir(parent))) {
    ctr_fail(&r, ORV_CTR_EXTRACT_IO, "cannot create private staging directory");
    goto done;
  }
  if (!build_and_publish(&r, &cia, stage, target, hooks)) {
    orv_remove_tree(stage);
  } else if (published) {
    *published = target;
    target = nullptr;
  }

done:
  ctr_identity_end(r.identity);
  if (r.input) fclose(r.input);
  ctr_cia_free(&cia);
  free(generated);
  free(target);
  free(parent);
  free(stage);
  return r.result;
}

OrvCtrExtractResult orv_ctr_extract(const char *input, const char *destination, const char *work,
                                    char **published, char *error, size_t error_size) {
  return ctr_extract(input, destination, work, published, error, error_size, nullptr);
}

OrvCtrExtractResult orv_ctr_extract_stoppable(const char *input, const char *destination, const char *work,
                                              char **published, char *error, size_t error_size,
                                              const volatile sig_atomic_t *stop) {
  CtrHooks hooks = {};
  hooks.stop = stop;
  return ctr_extract(input, destination, work, published, error, error_size, &hooks);
}
