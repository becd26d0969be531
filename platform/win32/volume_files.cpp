// Files on the volume of a simulated disk: the Win32 file calls on a
// device-volume letter, over the FAT file system of volume_fat_files. A file
// handle keeps only where its entry is and its position; everything else is
// read from the disk at each call. A media change (and on the NT family a
// dismount) makes the handles of the old mount answer ERROR_FILE_INVALID.
// A full root folder answers ERROR_DISK_FULL, as the platform's FAT does
// for any folder that cannot take another entry.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/win32/volume_internal.h"
#include "win32/sync.h"

namespace win32::files {

namespace {

// Shared refusal of the default DeviceVolume file calls below. It traces the drive letter, or '?'
// for an empty path, which has no first character to read, and hands back the error so that each
// caller can refuse in one expression.
DWORD noFileSystem(const std::string& path) {
  traceLine(std::string("no file system on device volume ") + (path.empty() ? '?' : path[0]) + ": for \"" + path + "\"");
  return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

// A HANDLE cannot carry an error code, so this one sets the last error itself; the calls below
// return theirs and leave the last error alone.
HANDLE DeviceVolume::createFile(const std::string& path, DWORD, DWORD, DWORD, DWORD) {
  SetLastError(noFileSystem(path));
  return INVALID_HANDLE_VALUE;
}
DWORD DeviceVolume::deleteFile(const std::string& path) { return noFileSystem(path); }
DWORD DeviceVolume::createDirectory(const std::string& path) { return noFileSystem(path); }
DWORD DeviceVolume::removeDirectory(const std::string& path) { return noFileSystem(path); }
// The refusal leaves the output parameter unwritten, so a caller must look at the returned error
// before using it.
DWORD DeviceVolume::fileAttributes(const std::string& path, DWORD*) { return noFileSystem(path); }
DWORD DeviceVolume::setFileAttributes(const std::string& path, DWORD) { return noFileSystem(path); }
DWORD DeviceVolume::moveFile(const std::string& from, const std::string&) { return noFileSystem(from); }
DWORD DeviceVolume::listFolder(const std::string& folder, std::vector<WIN32_FIND_DATAA>*) { return noFileSystem(folder); }

// Hands `error` back unchanged, success included, so a caller can trace and return in one
// expression.
DWORD traceDeviceCall(const char* function, const std::string& name, DWORD error) {
  traceLine(std::string(function) + " \"" + name + "\" on a device volume: " + std::to_string(error));
  return error;
}

}  // namespace win32::files

namespace win32::volumes {

namespace {

// The attribute bits a caller may set. The folder bit is left out on purpose: createFile and
// setFileAttributes mask with this, so a caller's value cannot turn a file into a folder.
constexpr BYTE kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

bool ntFamily() { return machine::isNtFamily(machine::Machine::current().os()); }

// The names below the root of a full name ("E:\A\B" or "E:\A\"), each
// without the trailing blanks and dots the platform drops.
std::optional<std::vector<std::string>> partsOf(const std::string& full, DWORD* error) {
  std::vector<std::string> parts;
  // Skips the drive, colon and backslash. "E:\A\B" gives A from index 3 and B from index 5, then
  // start becomes 7 and the loop ends. "E:\" has nothing past index 3 and gives an empty list,
  // which stands for the root.
  std::size_t start = 3;
  while (start < full.size()) {
    std::size_t end = std::min(full.find('\\', start), full.size());
    std::string part = full.substr(start, end - start);
    while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.pop_back();
    // Checked after the trimming, so "A. " is judged, and later looked up or created, as "A".
    if (!fat::validName(part)) {
      *error = ERROR_INVALID_NAME;
      return std::nullopt;
    }
    parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Bits outside the mask, such as a volume label's, are not reported. When nothing remains the
// answer is FILE_ATTRIBUTE_NORMAL, since the platform does not report a plain file as 0.
DWORD attributesOf(const fat::Entry& e) {
  DWORD a = e.attributes & (kKept | FILE_ATTRIBUTE_DIRECTORY);
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME fileTime(WORD time, WORD date) {
  ULONGLONG t = fat::fileTimeOf(time, date);
  // FILETIME takes the low half first, then the high half.
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

bool sameNoCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal takes its length from `a` alone
  // and would read past a shorter `b`. The casts matter too: toupper is undefined for a negative
  // char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// One call's file system and the place its name leads to.
struct Named {
  // Optional because Files has no default constructor; it is filled once resolveOn has the
  // volume's file system.
  std::optional<fat::Files> fs;
  std::vector<std::string> parts;
  fat::Place place;
};

// Common first step of the path calls on Volume. The name is checked before the disk is read, so a
// malformed name answers ERROR_INVALID_NAME even while the volume is locked. A missing leaf is
// still a success, with no entry in `place`; each caller decides what that means.
std::optional<Named> resolveOn(Volume& v, const std::string& path, DWORD* error) {
  Named n;
  auto parts = partsOf(path, error);
  if (!parts) return std::nullopt;
  n.parts = *parts;
  n.fs = v.fileSystem(error);
  if (!n.fs) return std::nullopt;
  auto place = n.fs->find(n.parts, error);
  if (!place) return std::nullopt;
  n.place = *place;
  return n;
}

}  // namespace

// A file open on the volume.
class VolumeFile : public IoTarget, public files::DeviceFile {
 public:
  // `volume` has been moved from by the time the later members are set, so the counts are read
  // through volume_, which must therefore stay declared before them. The raw pointer put in
  // openFiles is what share checks and isOpen see until release takes it out.
  VolumeFile(std::shared_ptr<Volume> volume, const fat::Entry& e, std::vector<std::string> parts, DWORD access,
             DWORD share, DWORD flags)
      : volume_(std::move(volume)), sector_(e.sector), offset_(e.offset), parts_(std::move(parts)), access_(access),
        share_(share), flags_(flags), change_(volume_->disk().mediaChangeCount()), dismounts_(volume_->dismounts()) {
    volume_->openFiles.insert(this);
    ++volume_->heldFiles;
  }
  // Covers a file that goes away without handleClosed; after a normal close, released_ makes this
  // second call do nothing.
  ~VolumeFile() override { release(); }

  const char* kind() const override { return "file"; }
  void handleClosed() override { release(); }

  // The place of the short entry serves as the file's identity, so two spellings of a name, or its
  // long and short forms, count as the same file.
  bool names(const fat::Entry& e) const { return e.sector == sector_ && e.offset == offset_; }
  DWORD access() const { return access_; }
  DWORD share() const { return share_; }

  BOOL deviceIoControl(DWORD code, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned, LPOVERLAPPED) override {
    if (returned) *returned = 0;
    trace("DeviceIoControl " + std::to_string(code) + " on a file: not a device");
    return finish(ERROR_INVALID_FUNCTION);
  }
  BOOL read(LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
            LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    return transfer(buffer, size, done, overlapped, routine, false);
  }
  BOOL write(LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
             LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    return transfer(const_cast<LPVOID>(buffer), size, done, overlapped, routine, true);
  }
  BOOL cancelIo() override { return TRUE; }  // nothing stays pending

  // Read from the entry on disk at each call, so growth through another handle to the same file
  // shows here at once.
  DWORD size(std::uint64_t* size) override {
    DWORD error = 0;
    auto e = entry(&error);
    if (!e) return error;
    *size = e->second.size;
    return 0;
  }
  std::uint64_t& position() override { return position_; }
  // The position may have been set to anything through position(), so it is checked before the
  // cast to 32 bits: 0xFFFFFFFF is the largest size accepted, and 0x100000000 would otherwise be
  // cut to 0 and empty the file.
  DWORD setEnd() override {
    if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
    if (position_ > 0xFFFFFFFFull) return ERROR_DISK_FULL;
    DWORD error = 0;
    auto e = entry(&error);
    if (!e) return error;
    return e->first.resize(e->second, static_cast<DWORD>(position_));
  }
  DWORD flush() override {
    if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
    DWORD error = 0;
    return entry(&error) ? 0 : error;  // writes are not held back
  }

 private:
  // The file system and the file's entry as the disk has them now.
  std::optional<std::pair<fat::Files, fat::Entry>> entry(DWORD* error) {
    // Both counts were taken at open. After a change, sector_ and offset_ could point into another
    // disk's data, so this test has to come before the entry is read.
    bool stale = volume_->disk().mediaChangeCount() != change_ || (ntFamily() && volume_->dismounts() != dismounts_);
    if (stale) {
      *error = ERROR_FILE_INVALID;
      return std::nullopt;
    }
    // Goes through the volume's lock check, so a lock in force also stops calls on files that are
    // already open.
    auto fs = volume_->fileSystem(error);
    if (!fs) return std::nullopt;
    auto e = fs->entryAt(sector_, offset_, error);
    if (!e) return std::nullopt;
    return std::make_pair(*fs, *e);
  }

  BOOL transfer(void* buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                bool write) {
    if (done) *done = 0;
    // The completion routine is handed the OVERLAPPED, so it cannot be used without one.
    if (routine && !overlapped) return finish(ERROR_INVALID_PARAMETER);
    if (!(access_ & (write ? GENERIC_WRITE : GENERIC_READ))) return finish(ERROR_ACCESS_DENIED);
    if (files::faulted(write ? "WriteFile" : "ReadFile", write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT)) return FALSE;
    // An OVERLAPPED names its own offset, whatever the handle's position: OffsetHigh 1 and Offset
    // 0x10 give 0x100000010.
    std::uint64_t offset = overlapped ? (std::uint64_t{overlapped->OffsetHigh} << 32 | overlapped->Offset) : position_;
    DWORD error = 0;
    auto e = entry(&error);
    if (!e) return finish(error);
    auto& [fs, file] = *e;
    DWORD moved = 0;
    if (write) {
      // A FAT size has 32 bits, so the end of the write may be at most 0xFFFFFFFF. 15 bytes at
      // 0xFFFFFFF0 just fit; 16 are refused before anything is written.
      if (offset + size > 0xFFFFFFFFull) return finish(ERROR_DISK_FULL);
      if ((error = fs.write(file, static_cast<DWORD>(offset), buffer, size))) return finish(error);
      moved = size;
    } else {
      // Reading at the end is no error, unless the caller named the offset.
      if (overlapped && offset >= file.size && size) return finish(ERROR_HANDLE_EOF);
      // At or past the end, nothing is read and `moved` stays 0, which is how a plain read reports
      // the end of the file. The comparison also guarantees that the offset fits the 32-bit cast.
      if (offset < file.size && (error = fs.read(file, static_cast<DWORD>(offset), buffer, size, &moved)))
        return finish(error);
    }
    // A handle opened for overlapped use keeps no position. Any other handle moves on even when an
    // OVERLAPPED gave the offset: 20 bytes at 100 leave it at 120.
    if (!(flags_ & FILE_FLAG_OVERLAPPED)) position_ = offset + moved;
    if (done) *done = moved;
    if (overlapped) {
      overlapped->Internal = 0;
      overlapped->InternalHigh = moved;
      // The event is left alone when a routine is given, as the routine is then the signal of
      // completion.
      if (overlapped->hEvent && !routine) SetEvent(overlapped->hEvent);
    }
    // The routine is queued to the calling thread, not called here. The lambda copies its values
    // because this call's locals are gone by the time it runs.
    if (routine)
      machine::Machine::current().queueApc(*machine::Thread::current(),
                                           [routine, moved, overlapped] { routine(0, moved, overlapped); });
    // The transfer is already complete, so even an overlapped handle gets TRUE here and not
    // ERROR_IO_PENDING.
    return finish(0);
  }

  void release() {
    // Reached from both handleClosed and the destructor; without this test heldFiles would be
    // counted down twice.
    if (released_) return;
    released_ = true;
    volume_->openFiles.erase(this);
    --volume_->heldFiles;
    // After a media change the same name could lead to a file on another disk, so nothing is
    // deleted then.
    if (!(flags_ & FILE_FLAG_DELETE_ON_CLOSE) || volume_->disk().mediaChangeCount() != change_) return;
    // The last handle takes the file with it; by name, for its slots.
    DWORD error = 0;
    auto fs = volume_->fileSystem(&error);
    auto place = fs ? fs->find(parts_, &error) : std::nullopt;
    if (place && place->entry && names(*place->entry) && fs->remove(*place->entry))
      trace("a file to delete on close stays");
  }

  // Keeps the volume alive as long as the file, which release needs in order to unregister.
  std::shared_ptr<Volume> volume_;
  ULONGLONG sector_;
  DWORD offset_;
  std::vector<std::string> parts_;
  DWORD access_, share_, flags_;
  ULONG change_;
  unsigned dismounts_;
  // Wider than a FAT size, so a seek past 4 GB is held as it is and refused only when a write or
  // setEnd uses it.
  std::uint64_t position_ = 0;
  bool released_ = false;
};

namespace {

// Grants that a new open needs from the opens of the same file, and the
// reverse, as on folder drives.
DWORD fileShareConflict(const Volume& v, const fat::Entry& e, DWORD access, DWORD share) {
  // An open without read or write access conflicts with nothing, and the loop likewise passes over
  // such handles.
  if (!access) return 0;
  for (const VolumeFile* f : v.openFiles) {
    if (!f->names(e) || !f->access()) continue;
    // The first two tests ask what the earlier open allows, the next two what the new one allows.
    // If a file is open for reading with FILE_SHARE_READ only, a new open for writing fails on the
    // second test, however much it shares itself.
    if ((access & GENERIC_READ) && !(f->share() & FILE_SHARE_READ)) return ERROR_SHARING_VIOLATION;
    if ((access & GENERIC_WRITE) && !(f->share() & FILE_SHARE_WRITE)) return ERROR_SHARING_VIOLATION;
    if ((f->access() & GENERIC_READ) && !(share & FILE_SHARE_READ)) return ERROR_SHARING_VIOLATION;
    if ((f->access() & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

// Unlike fileShareConflict, this counts handles opened with no access too, so they also block a
// delete or a move.
bool isOpen(const Volume& v, const fat::Entry& e) {
  return std::any_of(v.openFiles.begin(), v.openFiles.end(), [&](const VolumeFile* f) { return f->names(e); });
}

}  // namespace

std::optional<fat::Files> Volume::fileSystem(DWORD* error) {
  // The NT family's lock keeps every other open out, the locker's own too;
  // a 9x lock keeps out other processes.
  if (lockedBy_ || (lockProcess_ && *lockProcess_ != machine::Process::current()->id())) {
    *error = ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  auto l = layout(error);
  if (!l) return std::nullopt;
  // The layout is passed for this one call; callers should ask again for the next call and not
  // keep the result, or they would miss a lock, dismount or media change.
  return fat::Files(sectorIo(), *l);
}

HANDLE Volume::createFile(const std::string& path, DWORD desiredAccess, DWORD share, DWORD disposition, DWORD flags) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  DWORD access = desiredAccess & (GENERIC_READ | GENERIC_WRITE);
  if (desiredAccess & GENERIC_ALL) access = GENERIC_READ | GENERIC_WRITE;
  DWORD error = 0;
  auto n = resolveOn(*this, path, &error);
  if (!n) return fail(error);
  // Folders and the root cannot be opened as files. Refusing the root here also matters further
  // down, where parts.back() needs a leaf name.
  if (n->place.isRoot || (n->place.entry && n->place.entry->isFolder())) return fail(ERROR_ACCESS_DENIED);
  auto& existing = n->place.entry;
  bool exists = existing.has_value();
  // OPEN_ALWAYS belongs to neither group: it creates a missing file and leaves an existing one's
  // data as it is.
  bool opensOnly = disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING;
  bool truncates = exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (!exists && opensOnly) return fail(ERROR_FILE_NOT_FOUND);
  if (exists && disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
  // Write protection matters only when the call may change the disk, so a plain read of an
  // existing file still works on a protected one.
  if ((access & GENERIC_WRITE) || !exists || truncates)
    if ((error = disk_->checkWritable())) return fail(error);
  if (exists && (existing->attributes & FILE_ATTRIBUTE_READONLY) && ((access & GENERIC_WRITE) || truncates))
    return fail(ERROR_ACCESS_DENIED);
  // Truncating takes write access whatever the caller asked for.
  if (exists && (error = fileShareConflict(*this, *existing, access | (truncates ? GENERIC_WRITE : 0), share)))
    return fail(error);

  // The platform passes attributes and FILE_FLAG_ bits in one value; the mask keeps the
  // attributes, and the archive bit marks the file as new or replaced.
  BYTE attributes = static_cast<BYTE>((flags & kKept) | FILE_ATTRIBUTE_ARCHIVE);
  fat::Entry e;
  if (!exists) {
    auto made = n->fs->create(n->place.folder, n->parts.back(), attributes, &error);
    if (!made) return fail(error);
    e = *made;
  } else {
    e = *existing;
    // All refusals come before this point, because the old data cannot be brought back once the
    // file is cut.
    if (truncates && (error = n->fs->resize(e, 0))) return fail(error);
    // CREATE_ALWAYS replaces the attributes as well, while TRUNCATE_EXISTING keeps them. The store
    // uses the same `e` that resize was given, since it writes size and first cluster back along
    // with the attributes.
    if (disposition == CREATE_ALWAYS) {
      e.attributes = attributes;
      if ((error = n->fs->store(e))) return fail(error);
    }
  }
  HANDLE h = insertHandle(std::make_shared<VolumeFile>(shared_from_this(), e, n->parts, access, share, flags));
  // Set last, so that nothing called earlier overwrites it. ERROR_ALREADY_EXISTS accompanies a
  // valid handle here and only tells the caller that the file was there before.
  SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
  return h;
}

DWORD Volume::deleteFile(const std::string& path) {
  DWORD error = 0;
  auto n = resolveOn(*this, path, &error);
  if (!n) return error;
  if (n->place.isRoot || (n->place.entry && n->place.entry->isFolder())) return ERROR_ACCESS_DENIED;
  if (!n->place.entry) return ERROR_FILE_NOT_FOUND;
  if ((error = disk_->checkWritable())) return error;
  if (n->place.entry->attributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  // An open file keeps its name; no delete is left pending here.
  if (isOpen(*this, *n->place.entry)) return ERROR_SHARING_VIOLATION;
  return n->fs->remove(*n->place.entry);
}

DWORD Volume::createDirectory(const std::string& path) {
  DWORD error = 0;
  auto n = resolveOn(*this, path, &error);
  if (!n) return error;
  // A file of that name blocks the new folder just as a folder does.
  if (n->place.isRoot || n->place.entry) return ERROR_ALREADY_EXISTS;
  if ((error = disk_->checkWritable())) return error;
  auto made = n->fs->create(n->place.folder, n->parts.back(), FILE_ATTRIBUTE_DIRECTORY, &error);
  return made ? 0 : error;
}

DWORD Volume::removeDirectory(const std::string& path) {
  DWORD error = 0;
  auto n = resolveOn(*this, path, &error);
  if (!n) return error;
  if (n->place.isRoot) return ERROR_ACCESS_DENIED;
  if (!n->place.entry) return ERROR_FILE_NOT_FOUND;
  const fat::Entry& e = *n->place.entry;
  if (!e.isFolder()) return ERROR_DIRECTORY;
  if ((error = disk_->checkWritable())) return error;
  if (e.attributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  // Three outcomes: no value means the folder could not be read and `error` says why, false means
  // it still has entries, and only true goes on to the removal.
  auto empty = n->fs->isEmpty(e.firstCluster, &error);
  if (!empty) return error;
  if (!*empty) return ERROR_DIR_NOT_EMPTY;
  return n->fs->remove(e);
}

DWORD Volume::fileAttributes(const std::string& path, DWORD* attributes) {
  DWORD error = 0;
  auto n = resolveOn(*this, path, &error);
  if (!n) return error;
  // The root has no entry of its own on the disk, so its attributes are answered directly.
  if (n->place.isRoot) {
    *attributes = FILE_ATTRIBUTE_DIRECTORY;
    return 0;
  }
  if (!n->place.entry) return ERROR_FILE_NOT_FOUND;
  *attributes = attributesOf(*n->place.entry);
  return 0;
}

DWORD Volume::setFileAttributes(const std::string& path, DWORD attributes) {
  DWORD error = 0;
  auto n = resolveOn(*this, path, &error);
  if (!n) return error;
  if (n->place.isRoot) return ERROR_ACCESS_DENIED;
  if (!n->place.entry) return ERROR_FILE_NOT_FOUND;
  if ((error = disk_->checkWritable())) return error;
  fat::Entry e = *n->place.entry;
  // The folder bit comes from the disk, the rest from the caller: a folder (0x10) set to read-only
  // (0x01) becomes 0x11. FILE_ATTRIBUTE_NORMAL on a file is masked to 0, which attributesOf turns
  // back into NORMAL.
  e.attributes = static_cast<BYTE>((e.attributes & FILE_ATTRIBUTE_DIRECTORY) | (attributes & kKept));
  return n->fs->store(e);
}

DWORD Volume::moveFile(const std::string& from, const std::string& to) {
  DWORD error = 0;
  auto source = resolveOn(*this, from, &error);
  if (!source) return error;
  if (source->place.isRoot) return ERROR_ACCESS_DENIED;
  if (!source->place.entry) return ERROR_FILE_NOT_FOUND;
  auto target = resolveOn(*this, to, &error);
  if (!target) return error;
  if (target->place.isRoot) return ERROR_ACCESS_DENIED;
  const fat::Entry& e = *source->place.entry;
  // A change of case only renames the entry in place.
  bool sameEntry = target->place.entry && target->place.entry->sector == e.sector && target->place.entry->offset == e.offset;
  if (target->place.entry && !sameEntry) return ERROR_ALREADY_EXISTS;
  // The added backslash makes the match end at a whole name. Moving "E:\A" to "E:\a\B" is refused,
  // as "E:\a\" matches "E:\A\", but "E:\AB" is a different name and passes. Without this a folder
  // could end up below itself, cut off from the root.
  if (e.isFolder() && to.size() > from.size() && sameNoCase(to.substr(0, from.size() + 1), from + "\\"))
    return ERROR_ACCESS_DENIED;  // not into itself
  if ((error = disk_->checkWritable())) return error;
  // An open handle finds its file by the entry's sector and offset, which a move to another folder
  // changes.
  if (isOpen(*this, e)) return ERROR_SHARING_VIOLATION;
  auto moved = source->fs->rename(e, target->place.folder, target->parts.back(), &error);
  return moved ? 0 : error;
}

DWORD Volume::listFolder(const std::string& folder, std::vector<WIN32_FIND_DATAA>* out) {
  DWORD error = 0;
  auto n = resolveOn(*this, folder, &error);
  if (!n) return error;
  // Cluster 0 stands for the root, which has no entry to take a first cluster from.
  DWORD cluster = 0;
  if (!n->place.isRoot) {
    if (!n->place.entry || !n->place.entry->isFolder()) return ERROR_PATH_NOT_FOUND;
    cluster = n->place.entry->firstCluster;
  }
  // The whole folder is read before anything is added, so a failure leaves `out` as it was.
  // Results are appended; `out` is not cleared first.
  auto entries = n->fs->list(cluster, &error);
  if (!entries) return error;
  for (const auto& e : *entries) {
    // Zeroed at the start, so nFileSizeHigh stays 0, which is right for 32-bit FAT sizes.
    WIN32_FIND_DATAA data{};
    data.dwFileAttributes = attributesOf(e);
    data.ftCreationTime = fileTime(e.createTime, e.createDate);
    // FAT keeps only a date for the last access, so the time is given as 0, midnight.
    data.ftLastAccessTime = fileTime(0, e.accessDate);
    data.ftLastWriteTime = fileTime(e.writeTime, e.writeDate);
    data.nFileSizeLow = e.size;
    std::snprintf(data.cFileName, sizeof data.cFileName, "%s", e.name.c_str());
    // Filled only when there is a long name; otherwise cFileName already holds the short one and
    // the alternate name stays empty.
    if (e.hasLongName) std::snprintf(data.cAlternateFileName, sizeof data.cAlternateFileName, "%s", e.shortName.c_str());
    out->push_back(data);
  }
  return 0;
}

}  // namespace win32::volumes
