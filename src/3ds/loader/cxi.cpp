// Executable NCCH files: the input is the boot NCCH itself, and its program
// ID is the title ID.
//
// Checks, in this order: the input limit; the magic; no encryption; the
// title (an application, demo, download-play child or update, before
// anything of the ExHeader is trusted, so a system module is refused as such
// rather than for its segments). No hash
// covers the file from outside, so writing starts with every hash it carries.
#include <cstring>

#include "internal.h"

static const uint64_t INPUT_LIMIT = 0x100000000;
static const size_t HEADER_SIZE = 0x200;
static const size_t MAGIC = 0x100;
static const size_t PROGRAM_ID = 0x118;
static const size_t FLAGS = 0x18F;
static const uint8_t NO_CRYPTO = 0x04;
// The ExHeader follows the header; its remaster version is the title's version.
static const size_t REMASTER_VERSION = 0x200 + 0x0E;

static bool cxi_check(CtrReader *r, CtrPackage *p) {
  if (r->size > INPUT_LIMIT) return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "CXI exceeds 4 GiB input limit");
  const CtrSpan whole = {0, r->size};
  uint8_t h[HEADER_SIZE];
  if (!ctr_read(r, whole, 0, h, sizeof h)) return false;
  ctr_ncch_facts(r, h);
  if (memcmp(h + MAGIC, "NCCH", 4) != 0)
    return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "not an executable NCCH: no NCCH header at 0x100");
  if (!(h[FLAGS] & NO_CRYPTO))
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "encrypted NCCH is not supported");
  uint8_t version[2];
  if (!ctr_read(r, whole, REMASTER_VERSION, version, sizeof version)) return false;
  p->title_id = ctr_le64(h + PROGRAM_ID);
  p->version = ctr_le16(version);
  if (!ctr_title(r, p)) return false;
  if (p->kind == ORV_CTR_KIND_DLC)
    return ctr_fail(r, ORV_CTR_EXTRACT_UNSUPPORTED, "a DLC title has no executable NCCH");
  p->boot = whole;
  return true;
}

// Hashed once for its own hashes, then read again by the extraction.
static uint64_t cxi_rest(const CtrReader *r, const CtrPackage *) { return 2 * r->size; }

static bool cxi_space(CtrReader *r, const CtrPackage *p, uint64_t *bytes) {
  return ctr_ncch_space(r, p->boot, bytes);
}

static bool cxi_write(CtrReader *r, const CtrPackage *p, const char *stage) {
  return ctr_ncch_verify(r, p, p->boot, nullptr) && ctr_ncch_extract(r, p, stage);
}

const CtrFormat ctr_cxi_format = {ORV_CTR_CXI, "CXI", cxi_check, cxi_rest, cxi_space, cxi_write};
