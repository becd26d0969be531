/*
 * Carries out file and folder operations on a FAT12 or FAT16 volume, from path lookup down to
 * sector transfers. Folders are read whole and parsed into entries, which carry their slots,
 * sector and byte offset so that later calls can change them in place. Cluster links go through a
 * table object made for one operation, and its changes reach the disk only on flush. Cluster
 * number 0 means the root folder when it names a folder, and no data when it is a file's first
 * cluster. Callers must pass entries that still match the disk, because entries are not checked
 * against it again.
 */
#include "platform/win32/volume_fat_files.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "platform/machine/machine.h"
#include "win32/errors.h"

namespace win32::volumes::fat {

namespace {

// This value includes the label bit, so long-name slots have to be recognised before kLabel is
// tested.
constexpr BYTE kLongNameAttributes = 0x0F;
constexpr BYTE kLabel = 0x08;
constexpr BYTE kFolder = 0x10;
constexpr BYTE kFree = 0xE5;
constexpr DWORD kCharsPerSlot = 13;
// Where the 13 characters of a long-name slot sit.
constexpr int kLongNameOffsets[kCharsPerSlot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

WORD le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
DWORD le32(const BYTE* p) { return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24; }
// Only the low 16 bits of `v` are stored; put32 and the FAT fields that hold a cluster number rely
// on this.
void put16(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void put32(BYTE* p, DWORD v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool sameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool shortChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'()-@^_`{}~", c);
}

// "NAME.EXT" from the 11 bytes of a short entry, with the case bits that
// keep an all-lower-case base or extension.
std::string shortNameText(const BYTE* e, bool withCase) {
  std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
  // A first byte of 0xE5 would mark the slot free, so a name that really starts with it is stored
  // with 0x05.
  if (base[0] == 0x05) base[0] = static_cast<char>(0xE5);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  auto lower = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  if (withCase && (e[12] & 0x08)) lower(base);
  if (withCase && (e[12] & 0x10)) lower(ext);
  return ext.empty() ? base : base + "." + ext;
}

// Pads with blanks to the 8 + 3 form. The parts must already fit, since a longer one would make
// the unsigned subtraction wrap.
std::string elevenOf(const std::string& base, const std::string& ext) {
  return (base + std::string(8 - base.size(), ' ')) + (ext + std::string(3 - ext.size(), ' '));
}

}  // namespace

// --- names and times

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*/:<>?\\|", c)) return false;
  return true;
}

// Rotates the running sum right by one bit and adds the next byte, modulo 256: a sum of 0x01
// becomes 0x80 before the addition. Long-name slots carry the result, which lets parse tell
// whether they belong to the short entry behind them.
BYTE shortNameChecksum(const BYTE* name11) {
  BYTE sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

std::string shortNameFor(const std::string& name, const std::vector<std::string>& taken, bool* needsLongName) {
  // The basis name: upper case, no blanks, no leading dots, the last dot
  // starts the extension; anything else a short name cannot hold is lost.
  bool lossy = false;
  std::string stripped;
  for (char c : name)
    if (c != ' ') stripped += c;
    else lossy = true;
  // For ".profile" the leading dot goes, giving the base "PROFILE" and no extension. A name of
  // dots and blanks alone leaves nothing here and gets "_" as its base below.
  std::size_t lead = stripped.find_first_not_of('.');
  if (lead == std::string::npos) lead = stripped.size();
  if (lead) lossy = true;
  stripped.erase(0, lead);
  std::size_t dot = stripped.rfind('.');
  std::string base = stripped.substr(0, dot), ext = dot == std::string::npos ? "" : stripped.substr(dot + 1);
  auto clean = [&](const std::string& part, std::size_t most) {
    std::string out;
    for (char c : part) {
      // Only the last dot separates the extension, so "a.b.txt" becomes base "AB" with extension
      // "TXT" and counts as lossy.
      if (c == '.') {
        lossy = true;
        continue;
      }
      char u = upper(c);
      if (!shortChar(u)) {
        u = '_';
        lossy = true;
      }
      // The length is tested before appending, so a part that fills its limit exactly is not
      // lossy.
      if (out.size() == most) {
        lossy = true;
        break;
      }
      out += u;
    }
    return out;
  };
  base = clean(base, 8);
  ext = clean(ext, 3);
  if (base.empty()) {
    base = "_";
    lossy = true;
  }
  auto isTaken = [&](const std::string& eleven) {
    return std::find(taken.begin(), taken.end(), eleven) != taken.end();
  };
  std::string eleven = elevenOf(base, ext);
  // A lossless name that is still free needs no tail. "readme.txt" yields "README  TXT" but still
  // asks for a long name, because its case would otherwise be lost.
  if (!lossy && !isTaken(eleven)) {
    *needsLongName = name != (ext.empty() ? base : base + "." + ext);
    return eleven;
  }
  *needsLongName = true;
  for (int n = 1; n < 1000000; ++n) {
    std::string tail = "~" + std::to_string(n);
    // The base gives way to the tail so both fit in 8 characters: "Long File.text" becomes
    // "LONGFI~1" plus "TEX", and "~10" would leave room for five characters.
    std::string candidate = elevenOf(base.substr(0, std::min(base.size(), 8 - tail.size())) + tail, ext);
    if (!isTaken(candidate)) return candidate;
  }
  // An empty result means every numbered candidate was taken; addEntry reports it as
  // ERROR_FILE_EXISTS.
  return {};
}

void stampNow(WORD* time, WORD* date) {
  using namespace std::chrono;
  // The machine starts at 2001-01-01 00:00.
  auto seconds = static_cast<long long>(machine::Machine::current().now() / machine::kTicksPerSecond);
  // A FAT date packs years since 1980, month and day into 7, 4 and 5 bits, so 2001-01-01 is 21 <<
  // 9 | 1 << 5 | 1 = 0x2A21. Times store seconds halved, so an odd second is rounded down.
  sys_seconds at = sys_days{year{2001} / January / 1} + std::chrono::seconds{seconds};
  sys_days day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss hms{at - day};
  *date = static_cast<WORD>((int(ymd.year()) - 1980) << 9 | unsigned(ymd.month()) << 5 | unsigned(ymd.day()));
  *time = static_cast<WORD>(hms.hours().count() << 11 | hms.minutes().count() << 5 | hms.seconds().count() / 2);
}

ULONGLONG fileTimeOf(WORD time, WORD date) {
  using namespace std::chrono;
  // Date 0 means no time was recorded. It and impossible dates, such as month 13, give 0 instead
  // of a made-up time.
  if (date == 0) return 0;
  year_month_day ymd{year{1980 + (date >> 9)}, month{unsigned(date >> 5 & 15)}, day{unsigned(date & 31)}};
  if (!ymd.ok()) return 0;
  auto since1601 = sys_days{ymd} - sys_days{year{1601} / January / 1};
  long long secs = duration_cast<std::chrono::seconds>(since1601).count() + (time >> 11) * 3600 + (time >> 5 & 63) * 60 +
                   (time & 31) * 2;
  // The result counts units of 100 nanoseconds since 1601, ten million to the second.
  return static_cast<ULONGLONG>(secs) * 10'000'000ull;
}

// --- the FAT

// The FAT's sectors, read as they are needed and written to every copy.
class Files::Table {
 public:
  explicit Table(Files& fs) : fs_(fs) {}

  std::optional<DWORD> get(DWORD cluster, DWORD* error) {
    if (fs_.l_.fatBits == 16) {
      BYTE lo, hi;
      if (!byte(cluster * 2, &lo, error) || !byte(cluster * 2 + 1, &hi, error)) return std::nullopt;
      return DWORD{lo} | DWORD{hi} << 8;
    }
    // A 12-bit entry may straddle two sectors: cluster 341 starts at byte 511, so with 512-byte
    // sectors its second byte is in the next one. Fetching the bytes one by one lets load bring in
    // both sectors.
    DWORD at = cluster * 3 / 2;
    BYTE lo, hi;
    if (!byte(at, &lo, error) || !byte(at + 1, &hi, error)) return std::nullopt;
    WORD pair = static_cast<WORD>(lo | hi << 8);
    return (cluster & 1) ? DWORD(pair >> 4) : DWORD(pair & 0x0FFF);
  }

  // Changes the cached sectors only; without a later flush the disk keeps its old links. Callers
  // use this to give up midway without leaving half a chain on the disk.
  [[nodiscard]] DWORD set(DWORD cluster, DWORD value) {
    DWORD error = 0;
    if (fs_.l_.fatBits == 16) {
      BYTE* lo = at(cluster * 2, &error);
      // `lo` stays valid although this call may load another sector, because inserting into a
      // std::map does not move its existing elements.
      BYTE* hi = lo ? at(cluster * 2 + 1, &error) : nullptr;
      if (!hi) return error;
      *lo = static_cast<BYTE>(value);
      *hi = static_cast<BYTE>(value >> 8);
      return 0;
    }
    DWORD offset = cluster * 3 / 2;
    BYTE* lo = at(offset, &error);
    BYTE* hi = lo ? at(offset + 1, &error) : nullptr;
    if (!hi) return error;
    // One of the two bytes is shared with a neighbouring entry, whose four bits must survive.
    // Storing 0xABC for an odd cluster puts 0xC in the high half of `lo` and 0xAB in `hi`.
    if (cluster & 1) {
      *lo = static_cast<BYTE>((*lo & 0x0F) | (value << 4 & 0xF0));
      *hi = static_cast<BYTE>(value >> 4);
    } else {
      *lo = static_cast<BYTE>(value);
      *hi = static_cast<BYTE>((*hi & 0xF0) | (value >> 8 & 0x0F));
    }
    return 0;
  }

  DWORD endOfChain() const { return fs_.l_.fatBits == 16 ? 0xFFFF : 0x0FFF; }
  // A range of values marks the end of a chain when read, though endOfChain writes just the
  // highest one.
  bool isEnd(DWORD v) const { return v >= (fs_.l_.fatBits == 16 ? 0xFFF8u : 0x0FF8u); }
  // Reserved and bad-cluster marks lie above the largest cluster number, so they fail this test
  // and chain treats them as corruption.
  bool isData(DWORD v) const { return v >= 2 && v < fs_.l_.clusters + 2; }

  // `count` free clusters in ascending order, or ERROR_DISK_FULL.
  std::optional<std::vector<DWORD>> freeClusters(DWORD count, DWORD* error) {
    std::vector<DWORD> found;
    // The clusters found are not reserved. The caller must set their entries before asking the
    // same table again, or it would get the same ones.
    for (DWORD c = 2; c < fs_.l_.clusters + 2 && found.size() < count; ++c) {
      auto v = get(c, error);
      if (!v) return std::nullopt;
      if (*v == 0) found.push_back(c);
    }
    if (found.size() < count) {
      *error = ERROR_DISK_FULL;
      return std::nullopt;
    }
    return found;
  }

  [[nodiscard]] DWORD flush() {
    const Layout& l = fs_.l_;
    // Each changed sector is written to every FAT copy. On an error the dirty set is kept, so the
    // sectors still count as unwritten.
    for (auto& [sector, data] : sectors_) {
      if (!dirty_.count(sector)) continue;
      for (DWORD copy = 0; copy < l.fatCount; ++copy)
        if (DWORD e = fs_.io_(l.bootSector + l.fatStart() + copy * l.fatSectors + sector, 1, data.data(), true))
          return e;
    }
    dirty_.clear();
    return 0;
  }

 private:
  bool byte(DWORD offset, BYTE* out, DWORD* error) {
    const BYTE* p = load(offset, error);
    if (p) *out = *p;
    return p != nullptr;
  }
  // Marks the sector dirty when handing out the pointer, so it is for writers; lookups go through
  // `byte` and cause no writes.
  BYTE* at(DWORD offset, DWORD* error) {
    BYTE* p = load(offset, error);
    if (p) dirty_.insert(offset / fs_.l_.bytesPerSector);
    return p;
  }
  BYTE* load(DWORD offset, DWORD* error) {
    const Layout& l = fs_.l_;
    DWORD sector = offset / l.bytesPerSector;
    // A cluster number whose entry would lie beyond the FAT is reported as corruption instead of
    // reading the sectors that follow.
    if (sector >= l.fatSectors) {
      *error = ERROR_FILE_CORRUPT;
      return nullptr;
    }
    auto it = sectors_.find(sector);
    if (it == sectors_.end()) {
      std::vector<BYTE> data(l.bytesPerSector);
      // Reads come from the first FAT copy only, and each sector is read once in the table's
      // lifetime.
      if (DWORD e = fs_.io_(l.bootSector + l.fatStart() + sector, 1, data.data(), false)) {
        *error = e;
        return nullptr;
      }
      it = sectors_.emplace(sector, std::move(data)).first;
    }
    return it->second.data() + offset % l.bytesPerSector;
  }

  Files& fs_;
  // Keyed by the sector's position within one FAT, not on the disk, so flush can add the start of
  // any copy.
  std::map<DWORD, std::vector<BYTE>> sectors_;
  std::set<DWORD> dirty_;
};

// The result is relative to the volume, so callers add bootSector for disk access. The cluster
// must be at least 2: data clusters are numbered from there, and the subtraction would wrap below
// it.
ULONGLONG Files::clusterSector(DWORD cluster) const {
  return l_.rootStart() + l_.rootSectors() + ULONGLONG{cluster - 2} * l_.sectorsPerCluster;
}

std::optional<std::vector<DWORD>> Files::chain(Table& t, DWORD first, DWORD* error) {
  std::vector<DWORD> clusters;
  // A first cluster of 0, as an empty file has, gives an empty list without touching the FAT.
  for (DWORD c = first; c != 0;) {
    // A chain cannot have more clusters than the volume, so a longer one must loop; this check
    // ends it.
    if (!t.isData(c) || clusters.size() > l_.clusters) {
      *error = ERROR_FILE_CORRUPT;
      return std::nullopt;
    }
    clusters.push_back(c);
    auto next = t.get(c, error);
    if (!next) return std::nullopt;
    if (t.isEnd(*next)) break;
    c = *next;
  }
  return clusters;
}

// Works through the range one cluster at a time, since neighbours in the chain may lie far apart
// on the disk. The chain must cover the whole range; running past it is an error, but parts
// already transferred stay so.
DWORD Files::transfer(const std::vector<DWORD>& clusters, DWORD offset, BYTE* data, DWORD size, bool write) {
  const DWORD cb = clusterBytes(), bps = l_.bytesPerSector;
  std::vector<BYTE> scratch;
  while (size > 0) {
    DWORD index = offset / cb, within = offset % cb;
    if (index >= clusters.size()) return ERROR_FILE_CORRUPT;
    DWORD n = std::min(size, cb - within);
    ULONGLONG first = l_.bootSector + clusterSector(clusters[index]) + within / bps;
    // Counts the sectors touched, partial ones included: 100 bytes from byte 500 of a cluster with
    // 512-byte sectors need (500 + 100 + 511) / 512 = 2.
    DWORD count = (within % bps + n + bps - 1) / bps;
    // Whole sectors go straight to or from the caller's buffer, without the scratch copy.
    if (within % bps == 0 && n % bps == 0) {
      if (DWORD e = io_(first, count, data, write)) return e;
    } else {
      scratch.assign(std::size_t{count} * bps, 0);
      // A partial write needs the old sectors first, or the bytes around the new data would be
      // lost.
      if (DWORD e = io_(first, count, scratch.data(), false)) return e;
      if (write) {
        std::memcpy(scratch.data() + within % bps, data, n);
        if (DWORD e = io_(first, count, scratch.data(), true)) return e;
      } else {
        std::memcpy(data, scratch.data() + within % bps, n);
      }
    }
    data += n;
    offset += n;
    size -= n;
  }
  return 0;
}

DWORD Files::zeroCluster(DWORD cluster) {
  std::vector<BYTE> zeros(clusterBytes(), 0);
  return io_(l_.bootSector + clusterSector(cluster), l_.sectorsPerCluster, zeros.data(), true);
}

// --- folders

struct Files::FolderData {
  // Runs parallel to `sectors`: slot i lies in sector number i / (bytesPerSector / 32) of that
  // list, which is how a slot is traced back to the disk.
  std::vector<BYTE> bytes;
  std::vector<ULONGLONG> sectors;  // volume sectors, in order
  DWORD slots() const { return static_cast<DWORD>(bytes.size() / 32); }
  BYTE* slot(DWORD i) { return bytes.data() + std::size_t{i} * 32; }
  const BYTE* slot(DWORD i) const { return bytes.data() + std::size_t{i} * 32; }
};

std::optional<Files::FolderData> Files::readFolder(DWORD folder, DWORD* error) {
  FolderData f;
  // The root folder is a fixed area before the data clusters and has no chain; other folders are
  // followed through the FAT like files.
  if (folder == 0) {
    for (DWORD s = 0; s < l_.rootSectors(); ++s) f.sectors.push_back(l_.rootStart() + s);
  } else {
    Table t(*this);
    auto clusters = chain(t, folder, error);
    if (!clusters) return std::nullopt;
    for (DWORD c : *clusters)
      for (DWORD s = 0; s < l_.sectorsPerCluster; ++s) f.sectors.push_back(clusterSector(c) + s);
  }
  f.bytes.resize(f.sectors.size() * l_.bytesPerSector);
  // Runs of neighbouring sectors go in one read.
  for (std::size_t i = 0; i < f.sectors.size();) {
    std::size_t j = i + 1;
    while (j < f.sectors.size() && f.sectors[j] == f.sectors[j - 1] + 1) ++j;
    if (DWORD e = io_(l_.bootSector + f.sectors[i], static_cast<DWORD>(j - i), f.bytes.data() + i * l_.bytesPerSector,
                      false)) {
      *error = e;
      return std::nullopt;
    }
    i = j;
  }
  return f;
}

// Writes back every sector that holds one of the slots; `count` must be at least 1. With 16 slots
// per sector, slots 14 to 17 touch sectors 0 and 1.
DWORD Files::writeSlots(const FolderData& f, DWORD first, DWORD count) {
  const DWORD perSector = l_.bytesPerSector / 32;
  for (DWORD s = first / perSector; s <= (first + count - 1) / perSector; ++s)
    if (DWORD e = io_(l_.bootSector + f.sectors[s], 1, const_cast<BYTE*>(f.bytes.data()) + std::size_t{s} * l_.bytesPerSector,
                      true))
      return e;
  return 0;
}

std::vector<Entry> Files::parse(const FolderData& f, DWORD folder) const {
  std::vector<Entry> entries;
  std::vector<std::string> parts;  // the long name's pieces, by ordinal
  // It becomes -1 once all pieces are in, which only the very next entry can use; any other slot
  // in between drops the name.
  int expect = 0;                  // the next ordinal, 0 when no long name is open
  BYTE checksum = 0;
  DWORD start = 0;
  const DWORD perSector = l_.bytesPerSector / 32;
  for (DWORD i = 0; i < f.slots(); ++i) {
    const BYTE* e = f.slot(i);
    // Slots after the first 0x00 were never used and may not be read as entries.
    if (e[0] == 0x00) break;
    if (e[0] == kFree) {
      expect = 0;
      continue;
    }
    if ((e[11] & 0x3F) == kLongNameAttributes) {
      int ordinal = e[0] & 0x1F;
      // The pieces are stored last first, and 0x40 marks the one that opens the name. A name of 20
      // characters has slots 0x42 and then 0x01, so the count runs down.
      if (e[0] & 0x40) {
        parts.assign(ordinal, "");
        expect = ordinal;
        checksum = e[13];
        start = i;
      }
      // A missing, misplaced or foreign piece discards the long name; the short entry that follows
      // is still listed under its short name.
      if (expect == 0 || ordinal != expect || e[13] != checksum) {
        expect = 0;
        continue;
      }
      std::string piece;
      for (int off : kLongNameOffsets) {
        // A 0x0000 ends the text and 0xFFFF fills the rest of the slot. Characters above 0xFF do
        // not fit the one-byte strings used here and become '?'.
        WORD ch = le16(e + off);
        if (ch == 0x0000 || ch == 0xFFFF) break;
        piece += ch < 0x100 ? static_cast<char>(ch) : '?';
      }
      parts[ordinal - 1] = piece;
      --expect;
      if (expect == 0) expect = -1;  // complete: the short entry comes next
      continue;
    }
    // The checksum must match the short entry itself, so a long name left over from another file
    // is not attached to this one.
    bool longName = expect == -1 && shortNameChecksum(e) == checksum;
    expect = 0;
    // Volume labels share the root folder with files but are not files; the pending long name is
    // already cleared at this point.
    if ((e[11] & kLabel) && !(e[11] & kFolder)) continue;
    Entry entry;
    entry.shortName = shortNameText(e, false);
    entry.hasLongName = longName;
    if (longName) {
      for (const auto& p : parts) entry.name += p;
    } else {
      entry.name = shortNameText(e, true);
    }
    entry.attributes = e[11];
    entry.createTime = le16(e + 14);
    entry.createDate = le16(e + 16);
    entry.accessDate = le16(e + 18);
    entry.writeTime = le16(e + 22);
    entry.writeDate = le16(e + 24);
    entry.firstCluster = le16(e + 26);
    entry.size = entry.isFolder() ? 0 : le32(e + 28);
    entry.folder = folder;
    entry.slot = i;
    // Covers the long-name slots too, so remove and rename can free the whole run up to `slot`.
    entry.firstSlot = longName ? start : i;
    entry.sector = f.sectors[i / perSector];
    // With 16 slots per sector, slot 35 is in the folder's third sector at byte 3 * 32 = 96.
    // Sector and offset let store reach the entry without reading the folder.
    entry.offset = i % perSector * 32;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::vector<Entry>> Files::list(DWORD folder, DWORD* error) {
  auto f = readFolder(folder, error);
  if (!f) return std::nullopt;
  return parse(*f, folder);
}

// Resolves a path one part at a time. If only the last part is missing this still succeeds, with
// the parent in `folder` and no entry, which is what a caller needs to create it; a missing or
// non-folder part before that gives ERROR_PATH_NOT_FOUND.
std::optional<Place> Files::find(const std::vector<std::string>& parts, DWORD* error) {
  Place place;
  place.isRoot = parts.empty();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (!place.entry || !place.entry->isFolder()) {
        *error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
      }
      place.folder = place.entry->firstCluster;
      place.entry.reset();
    }
    auto entries = list(place.folder, error);
    if (!entries) return std::nullopt;
    for (auto& e : *entries)
      if (sameNoCase(e.name, parts[i]) || sameNoCase(e.shortName, parts[i])) {
        place.entry = e;
        break;
      }
  }
  return place;
}

std::optional<Entry> Files::entryAt(ULONGLONG sector, DWORD offset, DWORD* error) {
  std::vector<BYTE> s(l_.bytesPerSector);
  if (DWORD e = io_(l_.bootSector + sector, 1, s.data(), false)) {
    *error = e;
    return std::nullopt;
  }
  const BYTE* e = s.data() + offset;
  // The position may have been freed or reused since the caller noted it, and such a slot
  // describes no file.
  if (e[0] == 0x00 || e[0] == kFree || (e[11] & 0x3F) == kLongNameAttributes) {
    *error = ERROR_FILE_INVALID;
    return std::nullopt;
  }
  // A folder of one slot lets parse do the decoding. Its folder and slot numbers are therefore
  // placeholders: the entry suits store and read, while remove and rename need one from a listing.
  FolderData one{std::vector<BYTE>(e, e + 32), {sector}};
  Entry entry = parse(one, 0)[0];
  // Only the short entry is read here: no long name, no slot numbers.
  entry.offset = offset;
  return entry;
}

// Updates the fixed fields of the short entry in place. The sector is read first to keep its other
// entries and the name bytes, so a changed `name` is not written here.
DWORD Files::store(const Entry& entry) {
  std::vector<BYTE> s(l_.bytesPerSector);
  if (DWORD e = io_(l_.bootSector + entry.sector, 1, s.data(), false)) return e;
  BYTE* e = s.data() + entry.offset;
  e[11] = entry.attributes;
  put16(e + 14, entry.createTime);
  put16(e + 16, entry.createDate);
  put16(e + 18, entry.accessDate);
  put16(e + 22, entry.writeTime);
  put16(e + 24, entry.writeDate);
  put16(e + 26, entry.firstCluster);
  put32(e + 28, entry.isFolder() ? 0 : entry.size);
  return io_(l_.bootSector + entry.sector, 1, s.data(), true);
}

std::optional<Entry> Files::addEntry(DWORD folder, const std::string& name, const Entry& model, DWORD* error) {
  auto f = readFolder(folder, error);
  if (!f) return std::nullopt;
  std::vector<std::string> taken;
  for (DWORD i = 0; i < f->slots(); ++i) {
    const BYTE* e = f->slot(i);
    if (e[0] == 0x00) break;
    // Raw 11-byte names are collected, in the same form shortNameFor compares.
    if (e[0] != kFree && (e[11] & 0x3F) != kLongNameAttributes) taken.emplace_back(reinterpret_cast<const char*>(e), 11);
  }
  bool longName = false;
  std::string eleven = shortNameFor(name, taken, &longName);
  if (eleven.empty()) {
    *error = ERROR_FILE_EXISTS;
    return std::nullopt;
  }
  // One slot for the short entry plus one per 13 characters begun: a long name of 20 characters
  // needs 1 + 2 = 3.
  DWORD need = longName ? 1 + static_cast<DWORD>((name.size() + kCharsPerSlot - 1) / kCharsPerSlot) : 1;
  // The first run of free slots that holds the entry; a subfolder grows by
  // zeroed clusters, the root folder of FAT12 and FAT16 cannot.
  DWORD at = 0;
  for (;;) {
    DWORD run = 0;
    bool found = false;
    for (DWORD i = 0; i < f->slots(); ++i) {
      BYTE b = f->slot(i)[0];
      // The slots must be adjacent, so a used one resets the run. Slots past the end mark count as
      // free, and a run may continue into a cluster added below.
      run = (b == 0x00 || b == kFree) ? run + 1 : 0;
      if (run == need) {
        at = i + 1 - need;
        found = true;
        break;
      }
    }
    if (found) break;
    if (folder == 0) {
      *error = ERROR_DISK_FULL;
      return std::nullopt;
    }
    Table t(*this);
    auto clusters = chain(t, folder, error);
    if (!clusters) return std::nullopt;
    auto fresh = t.freeClusters(1, error);
    if (!fresh) return std::nullopt;
    // The cluster is zeroed before it is linked, because stale bytes in it would otherwise be
    // parsed as entries. The links reach the disk together in the flush.
    if ((*error = zeroCluster((*fresh)[0]))) return std::nullopt;
    if ((*error = t.set((*fresh)[0], t.endOfChain()))) return std::nullopt;
    if ((*error = t.set(clusters->back(), (*fresh)[0]))) return std::nullopt;
    if ((*error = t.flush())) return std::nullopt;
    // The added cluster lengthens both the bytes and the sector list, so the folder is read again
    // before the next search.
    f = readFolder(folder, error);
    if (!f) return std::nullopt;
  }

  BYTE sum = shortNameChecksum(reinterpret_cast<const BYTE*>(eleven.data()));
  for (DWORD k = 0; k + 1 < need; ++k) {
    // The pieces go in descending order, so the highest ordinal comes first and ordinal 1 sits
    // right before the short entry.
    DWORD ordinal = need - 1 - k;
    BYTE* e = f->slot(at + k);
    std::memset(e, 0, 32);
    e[0] = static_cast<BYTE>(ordinal | (k == 0 ? 0x40 : 0));
    e[11] = kLongNameAttributes;
    e[13] = sum;
    for (DWORD c = 0; c < kCharsPerSlot; ++c) {
      std::size_t index = (ordinal - 1) * kCharsPerSlot + c;
      // The terminator is written once and only if there is room: 20 characters leave 7 in the
      // second piece, then 0x0000 and five 0xFFFF. A name of exactly 13 fills its slot with no
      // terminator.
      WORD ch = index < name.size() ? static_cast<unsigned char>(name[index]) : index == name.size() ? 0x0000 : 0xFFFF;
      put16(e + kLongNameOffsets[c], ch);
    }
  }
  DWORD slot = at + need - 1;
  BYTE* e = f->slot(slot);
  std::memset(e, 0, 32);
  std::memcpy(e, eleven.data(), 11);
  if (e[0] == 0xE5) e[0] = 0x05;
  // The names must be on the disk before store runs, since it reads the sector back and fills in
  // the remaining fields.
  if ((*error = writeSlots(*f, at, need))) return std::nullopt;
  // Attributes, times, first cluster and size come from the model. This is how rename carries a
  // file's data over to its new entry.
  Entry entry = model;
  entry.name = name;
  entry.shortName = shortNameText(reinterpret_cast<const BYTE*>(eleven.data()), false);
  entry.hasLongName = longName;
  entry.folder = folder;
  entry.firstSlot = at;
  entry.slot = slot;
  entry.sector = f->sectors[slot / (l_.bytesPerSector / 32)];
  entry.offset = slot % (l_.bytesPerSector / 32) * 32;
  if ((*error = store(entry))) return std::nullopt;
  return entry;
}

std::optional<Entry> Files::create(DWORD folder, const std::string& name, BYTE attributes, DWORD* error) {
  Entry model;
  model.attributes = attributes;
  stampNow(&model.createTime, &model.createDate);
  model.writeTime = model.createTime;
  model.writeDate = model.accessDate = model.createDate;
  // A new file gets no cluster; resize allocates the first one when data arrives.
  if (!(attributes & kFolder)) return addEntry(folder, name, model, error);

  // A folder starts with one zeroed cluster holding "." and "..".
  Table t(*this);
  auto fresh = t.freeClusters(1, error);
  if (!fresh) return std::nullopt;
  DWORD cluster = (*fresh)[0];
  std::vector<BYTE> first(clusterBytes(), 0);
  auto dots = [&](BYTE* e, const char* name11, DWORD target) {
    std::memcpy(e, name11, 11);
    e[11] = kFolder;
    put16(e + 14, model.createTime);
    put16(e + 16, model.createDate);
    put16(e + 18, model.accessDate);
    put16(e + 22, model.writeTime);
    put16(e + 24, model.writeDate);
    put16(e + 26, target);
  };
  dots(first.data(), ".          ", cluster);
  // The parent is stored as its first cluster, and 0 stands for the root, which find can follow
  // without a special case.
  dots(first.data() + 32, "..         ", folder);
  if ((*error = io_(l_.bootSector + clusterSector(cluster), l_.sectorsPerCluster, first.data(), true))) return std::nullopt;
  // The flush comes before addEntry, which uses a table of its own: it must see this cluster as
  // taken in case it has to grow the parent folder.
  if ((*error = t.set(cluster, t.endOfChain())) || (*error = t.flush())) return std::nullopt;
  model.firstCluster = cluster;
  auto entry = addEntry(folder, name, model, error);
  if (!entry) {
    // A new table is needed because addEntry may have changed the FAT since `t` cached it, and
    // flushing old sectors would undo that. The original error is kept even if this cleanup fails.
    Table undo(*this);
    if (!undo.set(cluster, 0)) (void)undo.flush();
  }
  return entry;
}

DWORD Files::remove(const Entry& entry) {
  DWORD error = 0;
  Table t(*this);
  // The chain is read before anything changes, so a corrupt one stops the removal with the entry
  // intact. A folder's contents are not looked at; isEmpty answers that beforehand.
  auto clusters = chain(t, entry.firstCluster, &error);
  if (!clusters) return error;
  auto f = readFolder(entry.folder, &error);
  if (!f) return error;
  for (DWORD i = entry.firstSlot; i <= entry.slot; ++i) f->slot(i)[0] = kFree;
  // The entry goes before its clusters do. If the FAT update then fails, space stays occupied, but
  // no entry points to clusters that could be given to another file.
  if ((error = writeSlots(*f, entry.firstSlot, entry.slot - entry.firstSlot + 1))) return error;
  for (DWORD c : *clusters)
    if ((error = t.set(c, 0))) return error;
  return t.flush();
}

std::optional<Entry> Files::rename(const Entry& entry, DWORD folder, const std::string& name, DWORD* error) {
  // The new entry is added before the old one is freed, so a failure in between does not lose the
  // file; for a moment both name the same clusters.
  auto moved = addEntry(folder, name, entry, error);
  if (!moved) return std::nullopt;
  // Read only now, because addEntry may have written to this same folder and an earlier copy would
  // overwrite its slots. The old slot numbers still hold, since addEntry uses free slots only.
  auto f = readFolder(entry.folder, error);
  if (!f) return std::nullopt;
  for (DWORD i = entry.firstSlot; i <= entry.slot; ++i) f->slot(i)[0] = kFree;
  if ((*error = writeSlots(*f, entry.firstSlot, entry.slot - entry.firstSlot + 1))) return std::nullopt;
  // A folder moved to another parent still has ".." pointing to the old one, so the link is
  // redirected; a rename within the same folder leaves it right.
  if (entry.isFolder() && folder != entry.folder) {
    auto inside = readFolder(entry.firstCluster, error);
    if (!inside) return std::nullopt;
    if (inside->slots() > 1 && std::memcmp(inside->slot(1), "..         ", 11) == 0) {
      put16(inside->slot(1) + 26, folder);
      if ((*error = writeSlots(*inside, 1, 1))) return std::nullopt;
    }
  }
  return moved;
}

std::optional<bool> Files::isEmpty(DWORD folder, DWORD* error) {
  auto entries = list(folder, error);
  if (!entries) return std::nullopt;
  // Labels are left out by parse and do not count. The root has no dot entries, so it is empty
  // when nothing is listed.
  return std::all_of(entries->begin(), entries->end(), [](const Entry& e) { return e.name == "." || e.name == ".."; });
}

// --- file data

DWORD Files::read(const Entry& e, DWORD offset, void* buffer, DWORD size, DWORD* done) {
  *done = 0;
  // Reading at or past the end succeeds with 0 bytes done. It also keeps the subtraction below
  // from wrapping: 100 bytes asked at 950 of a 1000-byte file become 50.
  if (offset >= e.size || size == 0) return 0;
  DWORD n = std::min(size, e.size - offset);
  DWORD error = 0;
  Table t(*this);
  auto clusters = chain(t, e.firstCluster, &error);
  if (!clusters) return error;
  if ((error = transfer(*clusters, offset, static_cast<BYTE*>(buffer), n, false))) return error;
  *done = n;
  return 0;
}

// Sets the size and fits the chain to it, zeroing the gained bytes up to `zeroUntil`; the caller
// must fill the rest. `e` is updated only once data and FAT are written.
DWORD Files::resize(Entry& e, DWORD size, DWORD zeroUntil) {
  DWORD error = 0;
  Table t(*this);
  auto clusters = chain(t, e.firstCluster, &error);
  if (!clusters) return error;
  const DWORD cb = clusterBytes();
  // Rounds up to whole clusters: 5000 bytes in clusters of 2048 need 3, and 0 bytes need none. The
  // 64-bit sum keeps sizes near 4 GiB from wrapping.
  std::size_t keep = (std::uint64_t{size} + cb - 1) / cb;
  if (keep > clusters->size()) {
    auto fresh = t.freeClusters(static_cast<DWORD>(keep - clusters->size()), &error);
    if (!fresh) return error;
    for (DWORD c : *fresh) {
      // An empty file has no last cluster to link from; its first new cluster is recorded in the
      // entry instead.
      if (!clusters->empty() && (error = t.set(clusters->back(), c))) return error;
      clusters->push_back(c);
    }
    if ((error = t.set(clusters->back(), t.endOfChain()))) return error;
  } else if (keep < clusters->size()) {
    for (std::size_t i = keep; i < clusters->size(); ++i)
      if ((error = t.set((*clusters)[i], 0))) return error;
    // The last cluster kept still points to a freed one and must become the end. With nothing
    // kept, the first cluster is set to 0 below.
    if (keep > 0 && (error = t.set((*clusters)[keep - 1], t.endOfChain()))) return error;
    clusters->resize(keep);
  }
  // What the file gains reads as zeros.
  DWORD zeroEnd = std::min(size, zeroUntil);
  // If a write of 100 bytes at 3000 extends a file of 1000, the size becomes 3100 and bytes 1000
  // to 2999 are zeroed. Doing so before the flush means a failed transfer leaves the FAT on the
  // disk as it was.
  if (zeroEnd > e.size) {
    std::vector<BYTE> zeros(zeroEnd - e.size, 0);
    if ((error = transfer(*clusters, e.size, zeros.data(), zeroEnd - e.size, true))) return error;
  }
  if ((error = t.flush())) return error;
  e.firstCluster = clusters->empty() ? 0 : (*clusters)[0];
  e.size = size;
  stampNow(&e.writeTime, &e.writeDate);
  e.accessDate = e.writeDate;
  // Sets the archive attribute, which marks the file as changed for backup programs.
  e.attributes |= 0x20;
  return store(e);
}

DWORD Files::write(Entry& e, DWORD offset, const void* buffer, DWORD size) {
  if (size == 0) return 0;
  std::uint64_t end = std::uint64_t{offset} + size;
  // A FAT entry keeps the size in 32 bits, so a file cannot end beyond 0xFFFFFFFF.
  if (end > 0xFFFFFFFFull) return ERROR_DISK_FULL;
  // Only a gap before the new bytes is zeroed; they are written next.
  if (end > e.size)
    if (DWORD error = resize(e, static_cast<DWORD>(end), offset)) return error;
  DWORD error = 0;
  // Made after resize, which uses its own table and may have changed both the chain and the first
  // cluster.
  Table t(*this);
  auto clusters = chain(t, e.firstCluster, &error);
  if (!clusters) return error;
  // The const_cast is sound because transfer only reads from the buffer when `write` is true.
  if ((error = transfer(*clusters, offset, const_cast<BYTE*>(static_cast<const BYTE*>(buffer)), size, true))) return error;
  stampNow(&e.writeTime, &e.writeDate);
  e.accessDate = e.writeDate;
  e.attributes |= 0x20;
  return store(e);
}

}  // namespace win32::volumes::fat
