// Front end: what --info and --list print. The report gives the facts in the
// order the loader read them, as "key: value" lines or as one JSON object
// with the same keys; keys shared with manifest.ini have its names and its
// spelling of values.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "runtime.h"

// Writes a run's facts to a stream, as text lines or one JSON object, and separately collects and
// prints a file listing. An Out carries the stream, the format and the comma state through the
// report; key() writes the separator and the name, and the typed writers call it before they add
// the value. print_report fixes the order of the fields and tests bits of `have`, so a run that
// stopped early still gives a well-formed report of what was read. Nested JSON objects use an Out
// of their own on the same stream. A Listing is created, filled entry by entry, printed and then
// freed, and it owns copies of the paths.
struct Out {
  FILE *f;
  bool json;
  bool first;          // no field written yet in the current JSON object
  const char *prefix;  // text: put before each key ("content.3."); JSON: an object on one line
};

// A JSON string: UTF-8 passed through, control characters escaped, and any
// byte that does not start a well-formed UTF-8 sequence given as U+FFFD.
static void json_string(FILE *f, const char *text) {
  // Unsigned bytes are needed for the range tests below: where plain char is signed, a byte such
  // as 0xE2 would be negative and pass for a control character.
  const unsigned char *p = (const unsigned char *)text;
  fputc('"', f);
  while (*p) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      fprintf(f, "\\%c", c);
      p++;
      continue;
    }
    if (c < 0x20) {
      const char *named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
      if (named)
        fputs(named, f);
      else
        fprintf(f, "\\u%04x", c);
      p++;
      continue;
    }
    if (c < 0x80) {
      fputc(c, f);
      p++;
      continue;
    }
    // The lead byte gives the sequence length; 0 stands for a byte that cannot lead: a
    // continuation byte, C0, C1, or F5 and above.
    int length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool valid = length != 0;
    // The terminating zero fails the continuation test and `valid` ends the loop, so a sequence
    // cut off by the end of the string is never read past it.
    for (int i = 1; valid && i < length; i++) valid = (p[i] & 0xC0) == 0x80;
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    if (valid && length == 3) valid = !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] >= 0xA0);
    if (valid && length == 4) valid = !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] >= 0x90);
    // Only one byte is consumed, so decoding resumes at the very next one: E2 82 41 gives two
    // replacement characters and then "A", and no good character is swallowed.
    if (!valid) {
      fputs("\\ufffd", f);
      p++;
      continue;
    }
    fwrite(p, 1, (size_t)length, f);
    p += length;
  }
  fputc('"', f);
}

// The separator goes before a key, not after a value, so no writer has to know whether another
// field follows. In JSON the prefix is not printed; a non-empty one only selects the one-line
// layout. In text the line stays open, and the value's writer must end it.
static void key(Out *o, const char *name) {
  if (o->json) {
    if (o->prefix[0])
      fputs(o->first ? "" : ", ", o->f);
    else
      fputs(o->first ? "\n  " : ",\n  ", o->f);
    json_string(o->f, name);
    fputs(": ", o->f);
    o->first = false;
  } else {
    fprintf(o->f, "%s%s: ", o->prefix, name);
  }
}

static void text(Out *o, const char *name, const char *value) {
  key(o, name);
  if (o->json) {
    json_string(o->f, value);
  } else {
    fputs(value, o->f);
    fputc('\n', o->f);
  }
}

// The value is unquoted in both formats; only the text format carries the newline, since in JSON
// the next key or the closing brace brings its own.
static void number(Out *o, const char *name, uint64_t value) {
  key(o, name);
  fprintf(o->f, o->json ? "%llu" : "%llu\n", (unsigned long long)value);
}

static void flag(Out *o, const char *name, bool value) {
  key(o, name);
  if (o->json)
    fputs(value ? "true" : "false", o->f);
  else
    fputs(value ? "yes\n" : "no\n", o->f);
}

// A number in a fixed hexadecimal spelling, a string in JSON.
static void hex(Out *o, const char *name, const char *format, unsigned long long value) {
  // Room for the widest result of the formats used here: "0x" and 16 digits with the terminator
  // take 19 bytes. A format must consume exactly one unsigned long long.
  char buffer[32];
  snprintf(buffer, sizeof buffer, format, value);
  text(o, name, buffer);
}

static void digest(Out *o, const char *name, const uint8_t bytes[32]) {
  char buffer[65];
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // at index 64, the final byte of the buffer.
  for (int i = 0; i < 32; i++) snprintf(buffer + 2 * i, 3, "%02x", bytes[i]);
  text(o, name, buffer);
}

// JSON gives one array of objects under a single key; text has no line for the list itself and
// tells the entries apart by prefix, as in "content.3.size".
static void contents(Out *o, const OrvCtrFacts *f) {
  if (o->json) {
    key(o, "contents");
    fputs("[", o->f);
  }
  for (size_t i = 0; i < f->content_count; i++) {
    const OrvCtrContentFacts &c = f->contents[i];
    char prefix[32];
    snprintf(prefix, sizeof prefix, "content.%zu.", i);
    // A fresh Out starts each object without a comma and leaves the outer comma state alone. It
    // points at the local prefix buffer, so it must not outlive this iteration.
    Out item = {o->f, o->json, true, prefix};
    if (o->json) fputs(i ? ",\n    {" : "\n    {", o->f);
    hex(&item, "id", "%08llx", c.id);
    number(&item, "index", c.index);
    hex(&item, "type", "0x%04llx", c.type);
    number(&item, "size", c.size);
    flag(&item, "stored", c.stored);
    flag(&item, "verified", c.verified);
    if (o->json) fputc('}', o->f);
  }
  if (o->json) fputs("\n  ]", o->f);
}

// The present partitions of a cartridge image, one group of keys each.
static void partitions(Out *o, const OrvCtrFacts *f) {
  if (o->json) {
    key(o, "partitions");
    fputs("[", o->f);
  }
  // Slots can be skipped, so `i` cannot tell whether a comma is due: with only slots 2 and 5
  // present, slot 2 must still open the list without one.
  bool first = true;
  for (int i = 0; i < 8; i++) {
    const OrvCtrPartitionFacts &p = f->partitions[i];
    if (p.size_units == 0) continue;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "partition.%d.", i);
    Out item = {o->f, o->json, true, prefix};
    if (o->json) {
      fputs(first ? "\n    {" : ",\n    {", o->f);
      // The position in the JSON array is not the slot number once empty slots are left out, so
      // the object states it; in text the prefix already holds it.
      number(&item, "index", (uint64_t)i);
    }
    first = false;
    number(&item, "offset_units", p.offset_units);
    number(&item, "size_units", p.size_units);
    hex(&item, "id", "%016llx", p.id);
    number(&item, "fs_type", p.fs_type);
    number(&item, "crypt_type", p.crypt_type);
    // The content type is reported only for a partition marked as read; otherwise both keys are
    // left out rather than given a made-up value.
    if (p.read) {
      hex(&item, "content_type", "0x%02llx", p.content_type);
      text(&item, "kind", p.content_type & 0x02 ? "cxi" : "cfa");
    }
    flag(&item, "verified", p.verified);
    if (o->json) fputc('}', o->f);
  }
  if (o->json) fputs("\n  ]", o->f);
}

// The order must match the indices of section_offset and section_size, as the names are paired
// with them by position.
static const char *const section_names[4] = {"plain", "logo", "exefs", "romfs"};
// Indexed in step with the segments array of the facts; a change of order would label addresses
// and sizes wrongly.
static const char *const segment_names[3] = {"text", "ro", "data"};

static void ncch(Out *o, const OrvCtrFacts *f) {
  text(o, "ncch_magic", f->ncch_magic);
  number(o, "ncch_size_units", f->ncch_units);
  hex(o, "ncch_program_id", "%016llx", f->ncch_program_id);
  number(o, "ncch_platform", f->platform);
  hex(o, "ncch_content_type", "0x%02llx", f->content_type);
  number(o, "ncch_unit_exponent", f->unit_exponent);
  hex(o, "ncch_flags", "0x%02llx", f->section_flags);
  char name[32];
  for (int i = 0; i < 4; i++) {
    // The buffer can be reused at once because number() writes the name out before it returns; i =
    // 2 gives "exefs_offset_units", then "exefs_size_units".
    snprintf(name, sizeof name, "%s_offset_units", section_names[i]);
    number(o, name, f->section_offset[i]);
    snprintf(name, sizeof name, "%s_size_units", section_names[i]);
    number(o, name, f->section_size[i]);
  }
  number(o, "exefs_hash_units", f->exefs_hash_units);
  number(o, "romfs_hash_units", f->romfs_hash_units);
}

// The 3DSX header, the SMDH and RomFS ranges of its extended header, and the
// relocation counts of each segment once they were read.
static void threedsx(Out *o, const OrvCtrFacts *f) {
  const OrvCtr3dsxFacts &x = f->threedsx;
  text(o, "3dsx_magic", x.magic);
  number(o, "3dsx_header_size", x.header_size);
  number(o, "3dsx_relocation_header_size", x.relocation_header_size);
  number(o, "3dsx_version", x.version);
  hex(o, "3dsx_flags", "0x%08llx", x.flags);
  number(o, "3dsx_code_size", x.code_size);
  number(o, "3dsx_rodata_size", x.rodata_size);
  number(o, "3dsx_data_size", x.data_size);
  number(o, "3dsx_bss_size", x.bss_size);
  if (x.extended) {
    number(o, "3dsx_smdh_offset", x.smdh_offset);
    number(o, "3dsx_smdh_size", x.smdh_size);
    number(o, "3dsx_romfs_offset", x.romfs_offset);
    number(o, "3dsx_romfs_size", x.romfs_size);
  }
  // Without this bit the counts were not read, so the keys are omitted instead of showing zeros
  // that would look like real counts.
  if (!(f->have & ORV_FACT_RELOCATIONS)) return;
  static const char *const segments[3] = {"code", "rodata", "data"};
  static const char *const tables[3] = {"absolute", "relative", "later"};
  char name[48];
  // Nine keys, segment first and table second: s = 1, t = 0 gives
  // "3dsx_rodata_absolute_relocations", 32 characters, the longest that `name` has to hold.
  for (int s = 0; s < 3; s++) {
    for (int t = 0; t < 3; t++) {
      snprintf(name, sizeof name, "3dsx_%s_%s_relocations", segments[s], tables[t]);
      number(o, name, x.relocations[s][t]);
    }
  }
}

// Entry, stack, BSS and segments: from an ExHeader, or a 3DSX's load layout.
static void layout(Out *o, const OrvCtrFacts *f) {
  // The entry point has no field of its own here: it is the address of the first segment, so
  // "entry" and "text_address" show the same value.
  hex(o, "entry", "0x%08llx", f->segments[0].address);
  hex(o, "stack_size", "0x%08llx", f->stack);
  hex(o, "bss_size", "0x%08llx", f->bss);
  char name[32];
  for (int i = 0; i < 3; i++) {
    snprintf(name, sizeof name, "%s_address", segment_names[i]);
    hex(o, name, "0x%08llx", f->segments[i].address);
    snprintf(name, sizeof name, "%s_pages", segment_names[i]);
    number(o, name, f->segments[i].pages);
    snprintf(name, sizeof name, "%s_bytes", segment_names[i]);
    number(o, name, f->segments[i].bytes);
  }
}

static void exheader(Out *o, const OrvCtrFacts *f) {
  hex(o, "exheader_program_id", "%016llx", f->exheader_program_id);
  flag(o, "code_compressed", f->compressed);
  layout(o, f);
}

// A null `error` means success. Facts are tested one by one, so this can be called after a refusal
// at whatever stage the run had reached.
void print_report(FILE *stream, const Request *request, const OrvCtrFacts *f, const char *error) {
  Out o = {stream, request->json, true, ""};
  if (o.json) fputc('{', stream);
  text(&o, "input", request->input);
  text(&o, "container", orv_ctr_container_name(f->container));
  if (f->have & ORV_FACT_INPUT) number(&o, "input_size", f->input_size);
  if (f->have & ORV_FACT_CIA) {
    number(&o, "cia_header_size", f->header_size);
    number(&o, "cia_type", f->cia_type);
    number(&o, "cia_version", f->cia_version);
    number(&o, "certificates_size", f->cert_size);
    number(&o, "ticket_size", f->ticket_size);
    number(&o, "tmd_size", f->tmd_size);
    number(&o, "content_size", f->content_size);
    number(&o, "meta_size", f->meta_size);
  }
  if (f->have & ORV_FACT_NCSD) {
    text(&o, "ncsd_magic", f->ncsd_magic);
    number(&o, "ncsd_image_units", f->ncsd_image_units);
    hex(&o, "media_id", "%016llx", f->media_id);
    char flags[17];
    // Eight bytes become 16 digits in stored order, with the terminator in the 17th place.
    for (int i = 0; i < 8; i++) snprintf(flags + 2 * i, 3, "%02x", f->partition_flags[i]);
    text(&o, "partition_flags", flags);
  }
  if (f->have & ORV_FACT_3DSX) threedsx(&o, f);
  const bool cia = f->container == ORV_CTR_CIA;
  if (f->have & ORV_FACT_TITLE) {
    hex(&o, "title_id", "%016llx", f->title_id);
    if (cia) hex(&o, "ticket_title_id", "%016llx", f->ticket_title_id);
    number(&o, "title_version", f->title_version);
    text(&o, "title_kind", orv_ctr_title_kind_name(f->title_kind));
    // Zero means that there is no base title, and the key is then left out.
    if (f->base_title_id) hex(&o, "base_title_id", "%016llx", f->base_title_id);
    if (cia) number(&o, "boot_index", f->boot_index);
    if (f->container == ORV_CTR_CCI) number(&o, "used_rom_size", f->used_rom_size);
  }
  if (f->have & ORV_FACT_NCSD) partitions(&o, f);
  // With no contents the key is missing altogether, whereas a partition list without present slots
  // still appears in JSON as an empty array.
  if (f->content_count) contents(&o, f);
  if (f->have & ORV_FACT_HASH) digest(&o, "input_sha256", f->input_sha256);
  if (f->have & ORV_FACT_OUTPUT) text(&o, "output", f->output);
  if (f->have & ORV_FACT_SPACE) number(&o, "space_needed", f->space_needed);
  if (f->have & ORV_FACT_NCCH) ncch(&o, f);
  if (f->have & ORV_FACT_EXHEADER) exheader(&o, f);
  // exheader() writes these same keys, so facts carrying both bits would give them twice.
  if (f->have & ORV_FACT_LAYOUT) layout(&o, f);
  if (f->have & ORV_FACT_CODE) {
    number(&o, "code_stored_size", f->code_stored);
    if (f->code_expanded) number(&o, "code_expanded_size", f->code_expanded);
    number(&o, "code_image_size", f->code_image);
    if (f->container == ORV_CTR_3DSX) number(&o, "3dsx_patched_words", f->threedsx.patched_words);
  }
  if (f->have & ORV_FACT_CODE_HASH) digest(&o, "code_sha256", f->code_sha256);
  if (f->have & ORV_FACT_DONE) {
    number(&o, "romfs_folders", f->romfs_folders);
    number(&o, "romfs_files", f->romfs_files);
    number(&o, "romfs_bytes", f->romfs_bytes);
  }
  // On a refusal: what had been counted against the output bound by then.
  if ((f->have & ORV_FACT_DONE) || f->total_entries) {
    number(&o, "total_entries", f->total_entries);
    number(&o, "total_bytes", f->total_bytes);
  }
  text(&o, "result", error ? "refused" : "ok");
  // The text report says only "refused"; the message itself is part of the JSON form alone.
  if (error && o.json) text(&o, "error", error);
  if (o.json) fputs("\n}\n", stream);
}

struct Entry {
  char *path;
  uint64_t size;
  bool folder;
};

struct Listing {
  Entry *entries;
  size_t count;
  size_t capacity;
};

// All zero is the valid empty state: the first entry finds count equal to capacity and allocates
// the array.
Listing *listing_new(void) {
  Listing *listing = (Listing *)orv_alloc(sizeof *listing);
  memset(listing, 0, sizeof *listing);
  return listing;
}

// Capacity doubles from 64 (64, 128, 256), which keeps the copying low over many entries. The path
// is duplicated, so the caller's string may change or go away after the call.
void listing_entry(Listing *listing, const char *path, uint64_t size, bool folder) {
  if (listing->count == listing->capacity) {
    listing->capacity = listing->capacity ? 2 * listing->capacity : 64;
    listing->entries = (Entry *)orv_realloc(listing->entries, listing->capacity * sizeof *listing->entries);
  }
  listing->entries[listing->count++] = Entry{orv_strdup(path), size, folder};
}

// Sizes right-aligned in one column; a name cannot hold a control character,
// so everything after the first blank of a line is the path.
void listing_print(FILE *stream, const Listing *listing) {
  uint64_t largest = 0;
  for (size_t i = 0; i < listing->count; i++)
    if (listing->entries[i].size > largest) largest = listing->entries[i].size;
  // Printing into no buffer returns the length alone: a largest size of 1234 gives width 4, and a
  // size of 5 is then padded with three blanks. An empty listing gives width 1 and prints nothing.
  int width = snprintf(nullptr, 0, "%llu", (unsigned long long)largest);
  for (size_t i = 0; i < listing->count; i++) {
    const Entry &e = listing->entries[i];
    fprintf(stream, "%*llu %s%s\n", width, (unsigned long long)e.size, e.path, e.folder ? "/" : "");
  }
}

// Null is accepted. The paths go first, since they are reachable only through the array, and the
// array only through the listing.
void listing_free(Listing *listing) {
  if (!listing) return;
  for (size_t i = 0; i < listing->count; i++) free(listing->entries[i].path);
  free(listing->entries);
  free(listing);
}
