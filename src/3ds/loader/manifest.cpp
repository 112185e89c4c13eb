// manifest.ini: the title and its code image, the last entry of every
// extraction, in one format whatever the container. A title that is not an
// application says its kind, and an update or DLC names its base application,
// by which the next stage pairs them with the game; an application's lines
// stay as they always were.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

// The lines from "format" to "input_sha256"; null after a failure.
static char *title_lines(CtrReader *r, const CtrPackage *p) {
  const uint8_t *input_hash = ctr_input_hash(r, p);
  if (!input_hash) return nullptr;
  char input_hex[65];
  ctr_hex(input_hash, input_hex);
  char kind[96] = "";
  if (p->kind != ORV_CTR_KIND_APPLICATION) {
    uint64_t base = orv_ctr_base_title_id(p->title_id);
    int n = snprintf(kind, sizeof kind, "title_kind=%s\n", orv_ctr_title_kind_name(p->kind));
    if (base != 0 && n > 0 && (size_t)n < sizeof kind)
      snprintf(kind + n, sizeof kind - n, "base_title_id=%016llx\n", (unsigned long long)base);
  }
  return orv_format("format=1\nstate=extracted\ntitle_id=%016llx\ntitle_version=%u\n%sinput_sha256=%s\n",
                    (unsigned long long)p->title_id, (unsigned)p->version, kind, input_hex);
}

static bool write_text(CtrReader *r, const char *stage, char *head, const char *rest) {
  char *text = orv_format("%s%s", head, rest);
  char *path = orv_path_join(stage, "manifest.ini");
  bool ok = ctr_write(r, path, text, strlen(text));
  free(path);
  free(text);
  return ok;
}

bool ctr_manifest_write(CtrReader *r, const CtrPackage *p, const char *stage, const CtrImage *image,
                        const uint8_t *code, size_t size) {
  uint8_t digest[32];
  if (image->digest)
    memcpy(digest, image->digest, sizeof digest);
  else if (!ctr_sha256(r, code, size, digest))
    return false;
  if (OrvCtrFacts *f = ctr_facts(r)) {
    memcpy(f->code_sha256, digest, sizeof digest);
    f->have |= ORV_FACT_CODE_HASH;
  }
  char *head = title_lines(r, p);
  if (!head) return false;
  char code_hex[65];
  ctr_hex(digest, code_hex);
  const OrvCtrSegmentFacts &t = image->segments[0], &ro = image->segments[1], &d = image->segments[2];
  char *rest = orv_format(
      "code_sha256=%s\n"
      "entry=0x%08x\nstack_size=0x%08x\nbss_size=0x%08x\ntext_address=0x%08x\ntext_pages=%u\ntext_bytes=%u\n"
      "ro_address=0x%08x\nro_pages=%u\nro_bytes=%u\ndata_address=0x%08x\ndata_pages=%u\ndata_bytes=%u\n",
      code_hex, image->entry, image->stack, image->bss, t.address, t.pages, t.bytes, ro.address, ro.pages,
      ro.bytes, d.address, d.pages, d.bytes);
  bool ok = write_text(r, stage, head, rest);
  free(rest);
  free(head);
  return ok;
}

bool ctr_manifest_write_data(CtrReader *r, const CtrPackage *p, const char *stage, const char *contents) {
  char *head = title_lines(r, p);
  if (!head) return false;
  char *rest = orv_format("contents=%s\n", contents);
  bool ok = write_text(r, stage, head, rest);
  free(rest);
  free(head);
  return ok;
}
