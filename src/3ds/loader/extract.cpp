// The extraction driver: check the container's tables, then a given output
// and the free space where the output goes, before the bulk of the input is
// read; validate the rest, stage beside the output, verify the input did not
// change, then publish by one rename. A failure publishes nothing.
#include <cstdlib>
#include <cstring>
#include <thread>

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

// Why the system refused an output path that it could not make absolute, when
// a component says: one it takes for a device, or one ending in a dot or a
// blank, which its clean-up would trim (both only on Windows). Null otherwise.
static char *unusable_component(const char *path) {
  for (const char *at = path; *at;) {
    size_t n = strcspn(at, "/\\");
    char *name = orv_format("%.*s", (int)n, at);
    bool dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    char *reason = nullptr;
    if (n && !dots && orv_device_name(name))
      reason = orv_format("\"%s\" is a reserved device name", name);
    else if (n && !dots && (name[n - 1] == '.' || name[n - 1] == ' '))
      reason = orv_format("\"%s\" ends in a dot or a blank", name);
    free(name);
    if (reason) return reason;
    at += n;
    if (*at) at++;
  }
  return nullptr;
}

static bool visible(const char *text) {
  for (const unsigned char *p = (const unsigned char *)text; *p; p++)
    if (*p < 32 || *p == 127) return false;
  return true;
}

// The containers by suffix, compared without regard to letter case.
struct Suffix {
  const char *text;
  OrvCtrContainer container;
};
static const Suffix suffixes[] = {
    {".cia", ORV_CTR_CIA}, {".3ds", ORV_CTR_CCI},   {".cci", ORV_CTR_CCI},
    {".cxi", ORV_CTR_CXI}, {".3dsx", ORV_CTR_3DSX},
};

static bool ends_with(const char *path, const char *suffix) {
  size_t n = strlen(path), k = strlen(suffix);
  if (n < k) return false;
  for (size_t i = 0; i < k; i++) {
    unsigned char c = (unsigned char)path[n - k + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != (unsigned char)suffix[i]) return false;
  }
  return true;
}

OrvCtrContainer orv_ctr_container(const char *path) {
  for (const Suffix &s : suffixes)
    if (path && ends_with(path, s.text)) return s.container;
  return ORV_CTR_NONE;
}

const char *orv_ctr_container_name(OrvCtrContainer container) {
  switch (container) {
    case ORV_CTR_CIA:
      return "cia";
    case ORV_CTR_CCI:
      return "cci";
    case ORV_CTR_CXI:
      return "cxi";
    case ORV_CTR_3DSX:
      return "3dsx";
    default:
      return "";
  }
}

const CtrFormat *ctr_format_of(OrvCtrContainer container) {
  static const CtrFormat *const formats[] = {&ctr_cia_format, &ctr_cci_format, &ctr_cxi_format,
                                             &ctr_3dsx_format};
  for (const CtrFormat *format : formats)
    if (format->container == container) return format;
  return &ctr_cia_format;
}

void ctr_package_free(CtrPackage *p) {
  free(p->header);
  free(p->metadata);
  p->header = nullptr;
  p->metadata = nullptr;
}

// The kinds by the upper half of the title ID; anything else is a system title.
struct Kind {
  uint32_t upper;
  OrvCtrTitleKind kind;
  const char *name;
};
static const Kind kinds[] = {
    {0x00040000, ORV_CTR_KIND_APPLICATION, "application"},
    {0x00040001, ORV_CTR_KIND_DLP_CHILD, "dlp_child"},
    {0x00040002, ORV_CTR_KIND_DEMO, "demo"},
    {0x0004000E, ORV_CTR_KIND_UPDATE, "update"},
    {0x0004008C, ORV_CTR_KIND_DLC, "dlc"},
};

OrvCtrTitleKind orv_ctr_title_kind(uint64_t title_id) {
  for (const Kind &k : kinds)
    if (title_id >> 32 == k.upper) return k.kind;
  return ORV_CTR_KIND_SYSTEM;
}

const char *orv_ctr_title_kind_name(OrvCtrTitleKind kind) {
  for (const Kind &k : kinds)
    if (k.kind == kind) return k.name;
  return kind == ORV_CTR_KIND_SYSTEM ? "system" : "";
}

uint64_t orv_ctr_base_title_id(uint64_t title_id) {
  OrvCtrTitleKind kind = orv_ctr_title_kind(title_id);
  if (kind != ORV_CTR_KIND_UPDATE && kind != ORV_CTR_KIND_DLC) return 0;
  return (uint64_t)0x00040000 << 32 | (title_id & 0xFFFFFFFF);
}

void ctr_title_facts(CtrReader *r, CtrPackage *p) {
  p->kind = orv_ctr_title_kind(p->title_id);
  if (OrvCtrFacts *f = ctr_facts(r)) {
    f->title_id = p->title_id;
    f->title_version = p->version;
    f->title_kind = p->kind;
    f->base_title_id = orv_ctr_base_title_id(p->title_id);
    f->have |= ORV_FACT_TITLE;
  }
}

bool ctr_title(CtrReader *r, CtrPackage *p) {
  ctr_title_facts(r, p);
  if (p->kind == ORV_CTR_KIND_SYSTEM)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED,
                    "only applications, demos, download-play children, updates and DLC are supported; "
                    "not system titles");
  return true;
}

// Opens and measures the input and validates the container, reading only its
// tables.
static bool load(CtrReader *r, const char *input, CtrPackage *p) {
  if (!input || !orv_is_file(input) || !(r->input = orv_fopen(input, "rb")))
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot open %s input", r->input_name);
  if (orv_stream_size(r->input, &r->size) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot measure %s input", r->input_name);
  r->run->facts->input_size = r->size;
  r->run->facts->have |= ORV_FACT_INPUT;
  // A first guess for the progress line, until the container tells more.
  r->run->total = 2 * r->size;
  orv_read_sequential(r->input);
  return p->format->check(r, p);
}

// Starts hashing the whole input beside the rest of the work; without a
// second thread the hash is taken here.
static bool begin_identity(CtrReader *r, CtrPackage *p) {
  r->identity = ctr_identity_start(r);
  return r->identity || ctr_hash(r, CtrSpan{0, r->size}, p->input_hash);
}

// What is left to read once the container is known: the identity pass on
// its thread, the format's own reads and, for an extraction, the final pass.
static void estimate(CtrReader *r, const CtrPackage *p, bool extracting) {
  r->run->total =
      r->run->done + (r->identity ? r->size : 0) + p->format->rest(r, p) + (extracting ? r->size : 0);
}

// The nearest folder of `path` (itself included) that exists: where the
// output would be created, and so the volume whose free space counts.
static char *existing_folder(const char *path) {
  char *folder = orv_strdup(path);
  while (!orv_path_exists(folder)) {
    char *up = orv_dirname(folder);
    if (strcmp(up, folder) == 0) {
      free(up);
      break;
    }
    free(folder);
    folder = up;
  }
  return folder;
}

// The space the extraction needs, counted from sizes the container's check
// held to the input, against the free space where the output goes: refused
// before the bulk of the input is read and before anything is created. A
// volume that cannot say (0) is not held to it.
static bool room(CtrReader *r, const CtrPackage *p, const char *folder, const CtrHooks *hooks) {
  uint64_t needed = 0;
  if (!p->format->space(r, p, &needed)) return false;
  needed += CTR_MANIFEST_ROOM;
  r->run->facts->space_needed = needed;
  r->run->facts->have |= ORV_FACT_SPACE;
  char *existing = folder ? existing_folder(folder) : nullptr;
  uint64_t available = 0;
  if (existing)
    available =
        hooks && hooks->free_space ? hooks->free_space(hooks->data, existing) : orv_free_space(existing);
  free(existing);
  if (available != 0 && available < needed)
    return ctr_fail(r, ORV_CTR_EXTRACT_IO,
                    "not enough free space: the extraction needs %llu bytes, %llu available",
                    (unsigned long long)needed, (unsigned long long)available);
  return true;
}

// Resolves the output folder and refuses one that is not usable or exists.
static bool resolve_output(CtrReader *r, const char *destination, char **target) {
  if (!*destination || !no_links(destination))
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "invalid output path or symlink ancestor");
  if (!(*target = orv_absolute(destination))) {
    char *reason = unusable_component(destination);
    if (reason)
      ctr_fail(r, ORV_CTR_EXTRACT_IO, "invalid output path or symlink ancestor: %s", reason);
    else
      ctr_fail(r, ORV_CTR_EXTRACT_IO, "invalid output path or symlink ancestor");
    free(reason);
    return false;
  }
  if (!visible(*target))
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "output path may not contain control characters");
  r->run->facts->output = orv_strdup(*target);
  r->run->facts->have |= ORV_FACT_OUTPUT;
  if (orv_path_exists(*target))
    return ctr_fail(r, ORV_CTR_EXTRACT_EXISTS, "output already exists; no cache reuse or overwrite: %s",
                    *target);
  return true;
}

// The input's SHA-256 (waiting for its thread), kept among the facts.
static const uint8_t *input_hash(CtrReader *r, const CtrPackage *p) {
  const uint8_t *hash = ctr_input_hash(r, p);
  if (hash) {
    memcpy(r->run->facts->input_sha256, hash, sizeof r->run->facts->input_sha256);
    r->run->facts->have |= ORV_FACT_HASH;
  }
  return hash;
}

// The flush of a filled stage on a thread of its own, beside the final pass
// over the input: the disk then works while the input is hashed again, not after.
struct StageFlush {
  const OrvStage *stage;
  int status;
  std::thread thread;
};

static void flush_stage(StageFlush *job) { job->status = orv_stage_flush(job->stage); }

// Starts the flush; without a thread it is made when it is awaited.
static void begin_flush(StageFlush *job, const OrvStage *stage) {
  job->stage = stage;
  job->status = 0;
  ctr_start_thread(&job->thread, flush_stage, job);
}

// Waits for the flush: 0 once everything staged is on stable storage, else 1.
static int await_flush(StageFlush *job) {
  if (!job->thread.joinable()) return orv_stage_flush(job->stage);
  job->thread.join();
  return job->status;
}

// Fills the staging folder, checks the input once more and publishes it at
// `target`. A durable run renames nothing that is not on stable storage, so
// that after a crash the output is either whole or absent.
static bool build_and_publish(CtrReader *r, const CtrPackage *p, const OrvStage *stage, const char *target) {
  if (!p->format->write(r, p, stage->path)) return false;
  ctr_last_read(r);
  // Nothing in the stage changes any more (the large files' writeback began
  // as each was closed): it is flushed while the input is checked.
  StageFlush flush = {};
  if (r->durable) begin_flush(&flush, stage);
  // A full pass after everything was read: it catches an input changed meanwhile.
  const uint8_t *first = input_hash(r, p);
  bool ok = first && ctr_rehash_matches(r, first) && !ctr_stopped(r);
  // Awaited whatever the check found; its failure counts only after the check's.
  if (r->durable && await_flush(&flush) != 0 && ok)
    return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot flush extracted files to disk");
  if (!ok) return false;
  bool there = orv_path_exists(target);
  if (!there && orv_stage_publish(stage, target, r->durable) == 0) return true;
  // Another run published it meanwhile: the same answer as when it was there
  // before, so that a batch can take "output already exists" for "done before".
  if (there || orv_path_exists(target))
    return ctr_fail(r, ORV_CTR_EXTRACT_EXISTS, "output already exists; no cache reuse or overwrite: %s",
                    target);
  return ctr_fail(r, ORV_CTR_EXTRACT_IO, "cannot publish extraction without overwriting an existing output");
}

// Tells the caller of each staging folder of a dead run that the sweep met.
static void on_swept(void *data, const char *name, OrvU64 bytes, int removed) {
  const OrvCtrRequest *request = (const OrvCtrRequest *)data;
  if (request && request->swept) request->swept(request->context, name, bytes, removed != 0);
}

OrvCtrExtractResult ctr_extract(const char *input, const char *destination, const char *work,
                                const OrvCtrRequest *request, char **published, char *error,
                                size_t error_size, const CtrHooks *hooks) {
  bool inspecting = request && request->mode == ORV_CTR_MODE_INSPECT;
  OrvCtrFacts own_facts = {};
  CtrRun run = {};
  run.sink = inspecting ? &ctr_inspection_sink : &ctr_disk_sink;
  run.request = request;
  run.facts = request && request->facts ? request->facts : &own_facts;
  run.stage = "";
  // The caller's stop flag joins the tests' seams.
  CtrHooks merged = hooks ? *hooks : CtrHooks{};
  if (request && request->stop) merged.stop = request->stop;
  CtrReader r = {};
  r.error = error;
  r.error_size = error_size;
  r.run = &run;
  r.hooks = &merged;
  CtrPackage package = {};
  package.format = ctr_format_of(orv_ctr_container(input));
  r.input_name = package.format->name;
  run.facts->container = package.format->container;
  r.durable = !inspecting && !(request && request->no_sync);
  char *generated = nullptr, *target = nullptr, *folder = nullptr, *parent = nullptr, *why = nullptr;
  OrvStage stage = {nullptr, -1};
  if (published) *published = nullptr;
  if (error_size) error[0] = '\0';

  if (!load(&r, input, &package)) goto done;
  // A given output is checked before anything else is read; the default one
  // is named by the input's hash, so only its folder is known yet.
  if (destination && !resolve_output(&r, destination, &target)) goto done;
  folder = destination ? orv_dirname(target) : orv_absolute(work ? work : "work/3ds");
  if (!room(&r, &package, folder, &merged) || !begin_identity(&r, &package)) goto done;
  estimate(&r, &package, !inspecting);
  if (!destination) {
    // The default name is the input's hash, needed before anything is created.
    const uint8_t *digest = input_hash(&r, &package);
    if (!digest) goto done;
    char hash[65];
    ctr_hex(digest, hash);
    generated =
        orv_format("%s/%016llx-%s", work ? work : "work/3ds", (unsigned long long)package.title_id, hash);
    destination = generated;
    if (!resolve_output(&r, destination, &target)) goto done;
  }
  if (inspecting) {
    // Nothing is staged: paths are formed, and reported, below the output folder itself.
    run.stage = target;
    if (package.format->write(&r, &package, target) && input_hash(&r, &package))
      run.facts->have |= ORV_FACT_DONE;
    goto done;
  }
  parent = orv_dirname(target);
  // Staging folders of runs that died go first; a live run's is held, and stays.
  orv_stage_sweep(parent, on_swept, (void *)request);
  if (orv_stage_create(parent, &stage, &why) != 0) {
    ctr_fail(&r, ORV_CTR_EXTRACT_IO, "cannot create private staging directory: %s", why);
    goto done;
  }
  run.stage = stage.path;
  if (!build_and_publish(&r, &package, &stage, target)) {
    orv_stage_end(&stage, 1);
  } else {
    orv_stage_end(&stage, 0);
    run.facts->have |= ORV_FACT_DONE;
    if (published) {
      *published = target;
      target = nullptr;
    }
  }

done:
  ctr_reader_end(&r);
  if (r.input) fclose(r.input);
  ctr_names_free(run.names);
  if (run.facts == &own_facts) {
    free(own_facts.contents);
    free(own_facts.output);
  }
  ctr_package_free(&package);
  free(generated);
  free(target);
  free(folder);
  free(parent);
  free(why);
  return r.result;
}

OrvCtrExtractResult orv_ctr_extract(const char *input, const char *destination, const char *work,
                                    char **published, char *error, size_t error_size) {
  return ctr_extract(input, destination, work, nullptr, published, error, error_size, nullptr);
}

OrvCtrExtractResult orv_ctr_run(const char *input, const char *destination, const char *work,
                                const OrvCtrRequest *request, char **published, char *error,
                                size_t error_size) {
  return ctr_extract(input, destination, work, request, published, error, error_size, nullptr);
}
