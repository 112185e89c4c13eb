// Every message the extraction can end with, and its result code: the table
// that fuzzing and fault injection hold each failure to. Header-only, so that
// the fuzz build, which has no test library, can use it too.
#pragma once

#include <cstring>
#include <string>

#include "ctr_loader.h"

// One failure the extraction may report. Many texts share a code, so a code alone does not say
// which failure occurred, and documented_failure compares both fields of one entry.
struct LoaderMessage {
  OrvCtrExtractResult code;
  // matches_message takes "%s" as a placeholder only when it ends the text, while "%u" may stand
  // anywhere and more than once, as in "needs %u bytes, %u available". Any other character, a lone
  // percent sign included, has to appear in the message as it is.
  const char *text;  // a trailing "%s" stands for a path, "%u" for a decimal count
};

// documented_failure stops at the first match, so the order of the entries changes only the speed,
// not the answer. A text without "%s" has to cover the message to its last character, which is why
// a failure that may or may not name the file's end has two entries, such as "invalid NCCH section
// range" with and without "(the file ends at %u bytes: truncated?)". A message that is reworded or
// given another code in the loader has to change here too, or documented_failure answers false for
// it.
inline constexpr LoaderMessage loader_messages[] = {
    {ORV_CTR_EXTRACT_FORMAT, "truncated or out-of-range archive section"},
    {ORV_CTR_EXTRACT_LIMIT, "file offset exceeds host limit"},
    {ORV_CTR_EXTRACT_IO, "cannot read CIA input"},
    {ORV_CTR_EXTRACT_IO, "cannot read CCI input"},
    {ORV_CTR_EXTRACT_IO, "cannot read CXI input"},
    {ORV_CTR_EXTRACT_IO, "cannot read 3DSX input"},
    {ORV_CTR_EXTRACT_LIMIT, "SHA-256 failed (out of memory)"},
    {ORV_CTR_EXTRACT_FORMAT, "archive SHA-256 mismatch"},
    {ORV_CTR_EXTRACT_LIMIT, "extraction exceeds 1 GiB / 100000-entry limit"},
    {ORV_CTR_EXTRACT_IO, "cannot create new output file: %s"},
    {ORV_CTR_EXTRACT_IO, "cannot write output file: %s"},
    {ORV_CTR_EXTRACT_FORMAT, "content SHA-256 mismatch"},
    {ORV_CTR_EXTRACT_IO, "cannot copy archive section"},
    {ORV_CTR_EXTRACT_FORMAT, "duplicate or invalid directory: %s"},
    {ORV_CTR_EXTRACT_IO, "extraction interrupted"},
    {ORV_CTR_EXTRACT_IO, "cannot open CIA input"},
    {ORV_CTR_EXTRACT_IO, "cannot measure CIA input"},
    {ORV_CTR_EXTRACT_IO, "cannot open CCI input"},
    {ORV_CTR_EXTRACT_IO, "cannot measure CCI input"},
    {ORV_CTR_EXTRACT_IO, "cannot open CXI input"},
    {ORV_CTR_EXTRACT_IO, "cannot measure CXI input"},
    {ORV_CTR_EXTRACT_IO, "cannot open 3DSX input"},
    {ORV_CTR_EXTRACT_IO, "cannot measure 3DSX input"},
    {ORV_CTR_EXTRACT_IO, "invalid output path or symlink ancestor"},
    {ORV_CTR_EXTRACT_IO, "invalid output path or symlink ancestor: %s"},
    {ORV_CTR_EXTRACT_IO, "output path may not contain control characters"},
    {ORV_CTR_EXTRACT_EXISTS, "output already exists; no cache reuse or overwrite: %s"},
    {ORV_CTR_EXTRACT_IO, "not enough free space: the extraction needs %u bytes, %u available"},
    {ORV_CTR_EXTRACT_IO, "cannot create private staging directory: %s"},
    {ORV_CTR_EXTRACT_IO, "cannot flush extracted files to disk"},
    {ORV_CTR_EXTRACT_IO, "cannot publish extraction without overwriting an existing output"},
    {ORV_CTR_EXTRACT_LIMIT, "CIA exceeds 4 GiB input limit"},
    {ORV_CTR_EXTRACT_LIMIT, "out of memory"},
    {ORV_CTR_EXTRACT_FORMAT, "unsupported CIA header/type/version"},
    {ORV_CTR_EXTRACT_FORMAT, "CIA section exceeds input size"},
    {ORV_CTR_EXTRACT_FORMAT, "CIA section exceeds input size (the file ends at %u bytes: truncated?)"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid CIA metadata size"},
    {ORV_CTR_EXTRACT_LIMIT, "CIA metadata exceeds 16 MiB limit"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid ticket signature/body size"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid ticket content-index size"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid TMD signature/body size"},
    {ORV_CTR_EXTRACT_FORMAT, "ticket/TMD title ID mismatch"},
    {ORV_CTR_EXTRACT_UNSUPPORTED,
     "only applications, demos, download-play children, updates and DLC are supported; not system titles"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "a cartridge image holds only an application"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "a DLC title has no executable NCCH"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid TMD content count"},
    {ORV_CTR_EXTRACT_FORMAT, "TMD content-info SHA-256 mismatch"},
    {ORV_CTR_EXTRACT_FORMAT, "TMD content-info range exceeds chunk table"},
    {ORV_CTR_EXTRACT_FORMAT, "overlapping TMD content-info ranges"},
    {ORV_CTR_EXTRACT_FORMAT, "TMD chunk-table SHA-256 mismatch"},
    {ORV_CTR_EXTRACT_FORMAT, "uncovered or duplicate TMD content index"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid CIA content length"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "encrypted CIA content is not supported"},
    {ORV_CTR_EXTRACT_FORMAT, "duplicate TMD content ID"},
    {ORV_CTR_EXTRACT_FORMAT, "CIA bitmap/content sizes or boot content do not match TMD"},
    {ORV_CTR_EXTRACT_LIMIT, "CCI exceeds 4 GiB input limit"},
    {ORV_CTR_EXTRACT_FORMAT, "not a cartridge image: no NCSD header at 0x100"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "unsupported cartridge media unit size"},
    {ORV_CTR_EXTRACT_FORMAT, "cartridge image has no partition 0"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid cartridge partition range"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid cartridge partition range (the file ends at %u bytes: truncated?)"},
    {ORV_CTR_EXTRACT_FORMAT, "overlapping cartridge partitions"},
    {ORV_CTR_EXTRACT_FORMAT, "cartridge partition is not an NCCH"},
    {ORV_CTR_EXTRACT_FORMAT, "cartridge partition size does not match its NCCH"},
    {ORV_CTR_EXTRACT_LIMIT, "CXI exceeds 4 GiB input limit"},
    {ORV_CTR_EXTRACT_FORMAT, "not an executable NCCH: no NCCH header at 0x100"},
    {ORV_CTR_EXTRACT_LIMIT, "3DSX exceeds 4 GiB input limit"},
    {ORV_CTR_EXTRACT_FORMAT, "not a 3DSX: no 3DSX magic at 0"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid 3DSX header size"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid 3DSX relocation header size"},
    {ORV_CTR_EXTRACT_FORMAT, "3DSX BSS exceeds its data size"},
    {ORV_CTR_EXTRACT_FORMAT, "3DSX has no code"},
    {ORV_CTR_EXTRACT_FORMAT, "3DSX segments exceed the 0x00100000-0x04000000 window"},
    {ORV_CTR_EXTRACT_FORMAT, "3DSX segments or relocation tables exceed the file"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid 3DSX SMDH/RomFS range"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid 3DSX SMDH/RomFS range (the file ends at %u bytes: truncated?)"},
    {ORV_CTR_EXTRACT_FORMAT, "overlapping 3DSX sections"},
    {ORV_CTR_EXTRACT_FORMAT, "3DSX has trailing or unused bytes"},
    {ORV_CTR_EXTRACT_FORMAT, "3DSX relocation runs past its segment"},
    {ORV_CTR_EXTRACT_FORMAT, "3DSX relocation patches the BSS beyond the initialised data"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid 3DSX relocation subtype"},
    {ORV_CTR_EXTRACT_FORMAT, "3DSX relocation target outside the program"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "boot content is not NCCH"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "unsupported NCCH media unit/platform"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "encrypted NCCH is not supported"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "boot NCCH is not an executable application"},
    {ORV_CTR_EXTRACT_FORMAT, "NCCH size/title/ExHeader mismatch"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid NCCH section range"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid NCCH section range (the file ends at %u bytes: truncated?)"},
    {ORV_CTR_EXTRACT_FORMAT, "overlapping NCCH sections"},
    {ORV_CTR_EXTRACT_FORMAT, "missing ExeFS or inconsistent RomFS flag"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid ExeFS superblock hash/range"},
    {ORV_CTR_EXTRACT_FORMAT, "ExHeader hash/program ID mismatch"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid ExHeader segment/BSS range"},
    {ORV_CTR_EXTRACT_FORMAT, "overlapping process segments"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid code/stack/BSS sizes"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid empty ExeFS entry"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid ExeFS name encoding/padding"},
    {ORV_CTR_EXTRACT_FORMAT, "unsafe ExeFS filename"},
    {ORV_CTR_EXTRACT_FORMAT, "ExeFS file exceeds section"},
    {ORV_CTR_EXTRACT_FORMAT, "duplicate or overlapping ExeFS files"},
    {ORV_CTR_EXTRACT_FORMAT, "missing or oversized ExeFS .code"},
    {ORV_CTR_EXTRACT_FORMAT, "BLZ expansion exceeds segment sizes"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid ExeFS BLZ stream"},
    {ORV_CTR_EXTRACT_FORMAT, "code exceeds process segment sizes"},
    {ORV_CTR_EXTRACT_FORMAT, "code is shorter than process segments"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS superblock hash/range"},
    {ORV_CTR_EXTRACT_FORMAT, "DLC content holds an ExHeader or code"},
    {ORV_CTR_EXTRACT_FORMAT, "DLC content has no RomFS"},
    {ORV_CTR_EXTRACT_UNSUPPORTED, "unsupported RomFS IVFC format"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS IVFC geometry"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS IVFC level range"},
    {ORV_CTR_EXTRACT_FORMAT, "RomFS level 3 exceeds section"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS level 3 header"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS data offset"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS metadata table range"},
    {ORV_CTR_EXTRACT_FORMAT, "overlapping RomFS metadata tables"},
    {ORV_CTR_EXTRACT_LIMIT, "RomFS metadata exceeds limit or has no root"},
    {ORV_CTR_EXTRACT_FORMAT, "truncated RomFS metadata record"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS metadata name length"},
    {ORV_CTR_EXTRACT_LIMIT, "RomFS exceeds depth/path limit"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid, repeated or cyclic RomFS metadata link"},
    {ORV_CTR_EXTRACT_FORMAT, "RomFS parent link mismatch"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS root"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid RomFS file parent/name"},
    {ORV_CTR_EXTRACT_FORMAT, "RomFS file data exceeds section"},
    {ORV_CTR_EXTRACT_FORMAT, "invalid or cyclic RomFS directory link"},
    {ORV_CTR_EXTRACT_FORMAT, "unsafe RomFS directory name"},
    {ORV_CTR_EXTRACT_FORMAT, "unreachable RomFS metadata entries"},
};

// Whether `message` matches `text`: a "%s" at the end of it matches any path
// that is not empty, a "%u" one or more decimal digits.
inline bool matches_message(const char *text, const std::string &message) {
  // Index of the first character of the message not matched yet. It moves in step with t over
  // plain characters and jumps over a whole number at a "%u".
  size_t at = 0;
  for (const char *t = text; *t; t++) {
    // At a closing "%s" everything before it has matched, so the answer depends only on whether
    // something is left for the path. For "cannot write output file: %s" the prefix is 26
    // characters long, so a message of exactly those 26 gives false and one more character gives
    // true. Looking ahead stays within the text: t[1] is at worst the terminator, and t[2] is read
    // only after t[1] proved to be 's'.
    if (t[0] == '%' && t[1] == 's' && t[2] == '\0') return at < message.size();
    if (t[0] == '%' && t[1] == 'u') {
      // Takes the longest run of digits without converting it, so a number of any length matches
      // and nothing can overflow. Because the run is greedy, a text with a digit right after "%u"
      // could not match; in the table a space follows each one.
      size_t digits = at;
      while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') digits++;
      if (digits == at) return false;
      at = digits;
      // Steps onto the 'u'; the loop's own increment then moves past it, so both characters of the
      // placeholder are consumed.
      t++;
      continue;
    }
    // A message that ends before the text does fails on the length test, before any character is
    // compared.
    if (at >= message.size() || message[at] != *t) return false;
    at++;
  }
  // The text is used up, so the message has to be as well. Without this, "CIA section exceeds
  // input size" would also accept the longer message that goes on with "(the file ends at 512
  // bytes: truncated?)".
  return at == message.size();
}

// A test's expected message for an input of `size` bytes: a "%u" in it stands
// for that size (the end of the file that a truncated input's message names).
inline std::string with_size(const char *text, size_t size) {
  std::string message = text;
  // Only the first "%u" is found and replaced, and a "%s" stays as it is. With a size of 512, "the
  // file ends at %u bytes" becomes "the file ends at 512 bytes".
  size_t at = message.find("%u");
  // A text with no placeholder comes back unchanged, so fixed messages can be passed through as
  // well. The test is needed because std::string::replace throws std::out_of_range for a position
  // of npos.
  if (at != std::string::npos) message.replace(at, 2, std::to_string(size));
  return message;
}

// Whether `message` is one of the table's texts with that code.
inline bool documented_failure(OrvCtrExtractResult code, const std::string &message) {
  // Code and text have to agree within the same entry: "out of memory" is accepted with
  // ORV_CTR_EXTRACT_LIMIT but not with ORV_CTR_EXTRACT_IO. The cheap comparison of codes comes
  // first, so texts are matched only for entries of the right code.
  for (const LoaderMessage &entry : loader_messages)
    if (entry.code == code && matches_message(entry.text, message)) return true;
  // An empty message also ends here, because every text in the table starts with a plain character
  // that it would have to match.
  return false;
}
