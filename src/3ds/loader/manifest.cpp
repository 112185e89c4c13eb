// manifest.ini: the title and its code image, the last entry of every
// extraction, in one format whatever the container.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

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
  char input_hex[65], code_hex[65];
  const uint8_t *input_hash = ctr_input_hash(r, p);
  if (!input_hash) return false;
  ctr_hex(input_hash, input_hex);
  ctr_hex(digest, code_hex);
  const OrvCtrSegmentFacts &t = image->segments[0], &ro = image->segments[1], &d = image->segments[2];
  char *text = orv_format(
      "format=1\nstate=extracted\ntitle_id=%016llx\ntitle_version=%u\ninput_sha256=%s\ncode_sha256=%s\n"
      "entry=0x%08x\nstack_size=0x%08x\nbss_size=0x%08x\ntext_address=0x%08x\ntext_pages=%u\ntext_bytes=%u\n"
      "ro_address=0x%08x\nro_pages=%u\nro_bytes=%u\ndata_address=0x%08x\ndata_pages=%u\ndata_bytes=%u\n",
      (unsigned long long)p->title_id, (unsigned)p->version, input_hex, code_hex, image->entry, image->stack,
      image->bss, t.address, t.pages, t.bytes, ro.address, ro.pages, ro.bytes, d.address, d.pages, d.bytes);
  char *path = orv_path_join(stage, "manifest.ini");
  bool ok = ctr_write(r, path, text, strlen(text));
  free(path);
  free(text);
  return ok;
}
