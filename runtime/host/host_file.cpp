/*
 * Keeps one process-wide table of open handles, keyed by the file's device and inode, which
 * host_file_open checks against the deny bits before it adds a handle, and which host_file_close
 * empties again. Byte-range locks are taken as open-file-description fcntl locks and are also
 * recorded in the handle's entry. first_locked joins the host's answer with that record, so reads
 * and writes turn away bytes that another handle has locked. Delete and rename look the path's
 * inode up in the table first, and host errors become file statuses through open_status.
 */
#include "runtime/host/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/host/host_retry.h"

namespace {

// One locked range of a handle, both ends inclusive.
struct LockedRange {
  int64_t first;
  int64_t last;
};

// One open handle of the sharing table.
struct SharedFile {
  // A free entry is found by shared_find(-1), so closed slots are reused before the table grows.
  int32_t handle;  // -1: free entry
  dev_t device;
  ino_t inode;
  int32_t access;  // 1 read, 2 write
  int32_t deny;    // 1 deny read, 2 deny write
  int32_t seekable;  // the handle can be positioned (not a pipe or socket)
  // A malloc'd array that this entry owns; host_file_close frees it.
  LockedRange* locks;
  int32_t lock_count;
  int32_t lock_capacity;
};

SharedFile* shared_files = nullptr;
// Counts every slot ever handed out; closed ones stay with handle -1 and the count never shrinks.
int32_t shared_count = 0;     // entries in use or free
int32_t shared_capacity = 0;

SharedFile* shared_find(int32_t handle) {
  for (int32_t i = 0; i < shared_count; ++i)
    if (shared_files[i].handle == handle) return &shared_files[i];
  return nullptr;
}

bool shared_add(int32_t handle, dev_t device, ino_t inode, int32_t access, int32_t deny, bool seekable) {
  SharedFile* slot = shared_find(-1);
  if (!slot) {
    if (shared_count == shared_capacity) {
      // Grows 16, 32, 64 and so on; when realloc fails the old array stays valid, and the caller
      // closes the new descriptor.
      const int32_t capacity = shared_capacity ? shared_capacity * 2 : 16;
      void* p = std::realloc(shared_files, sizeof(SharedFile) * size_t(capacity));
      if (!p) return false;
      shared_files = static_cast<SharedFile*>(p);
      shared_capacity = capacity;
    }
    slot = &shared_files[shared_count++];
  }
  *slot = SharedFile{handle, device, inode, access, deny, seekable ? 1 : 0, nullptr, 0, 0};
  return true;
}

// The sharing rule: an open must not want what another handle denies, nor
// deny what another handle holds.
bool sharing_allows(dev_t device, ino_t inode, int32_t access, int32_t deny) {
  // Example: handle A is open for read with deny write (access 1, deny 2). A new open for write
  // fails on the deny-write test, and a new open that denies read fails because A reads. A plain
  // read with deny 0 passes.
  for (int32_t i = 0; i < shared_count; ++i) {
    const SharedFile& f = shared_files[i];
    if (f.handle < 0 || f.device != device || f.inode != inode) continue;
    if ((access & 1) && (f.deny & 1)) return false;
    if ((access & 2) && (f.deny & 2)) return false;
    if ((deny & 1) && (f.access & 1)) return false;
    if ((deny & 2) && (f.access & 2)) return false;
  }
  return true;
}

bool path_in_use(const char* path) {
  struct stat st;
  // A path that cannot be stat-ed counts as not in use, so the caller goes on and reports the
  // host's own error.
  if (stat(path, &st) != 0) return false;
  for (int32_t i = 0; i < shared_count; ++i)
    if (shared_files[i].handle >= 0 && shared_files[i].device == st.st_dev &&
        shared_files[i].inode == st.st_ino)
      return true;
  return false;
}

// True when the folder that would hold path exists.
bool parent_exists(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return true;  // the current directory
  if (slash == path) return true;  // the root
  const size_t n = size_t(slash - path);
  char* parent = static_cast<char*>(std::malloc(n + 1));
  // An allocation failure answers true, so the error stays FILE_NOT_FOUND.
  if (!parent) return true;
  std::memcpy(parent, path, n);
  parent[n] = 0;
  struct stat st;
  const bool ok = stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
  std::free(parent);
  return ok;
}

// The open mapping of a host error.
int32_t open_status(int error, const char* path) {
  switch (error) {
    // "a/b/c" with "a/b" missing gives FILE_PATH_NOT_FOUND; with "a/b" present it gives
    // FILE_NOT_FOUND.
    case ENOENT: return parent_exists(path) ? FILE_NOT_FOUND : FILE_PATH_NOT_FOUND;
    case ENOTDIR: return FILE_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EISDIR: return FILE_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return FILE_OTHER_FAILURE;
    case ENXIO:
    case ENODEV: return FILE_DEVICE_NOT_READY;
    default: return FILE_NOT_FOUND;
  }
}

// The host lock record for first .. last.
struct flock lock_record(short type, int64_t first, int64_t last) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = first;
  // Bytes 10..19 give length 10. Length 0 means "to the end and beyond" to fcntl, which keeps last
  // - first + 1 from overflowing when last is INT64_MAX.
  fl.l_len = last == INT64_MAX ? 0 : last - first + 1;
  return fl;
}

// The first byte of position .. last that a handle other than this one holds
// a lock over (in this process or another), or -1 when none does. With
// lowest false any locked byte of the range will do.
int64_t first_locked(int32_t handle, int64_t position, int64_t last, bool lowest) {
  int64_t found = -1;
  // The host names one conflicting lock, not the lowest: ask again below it
  // until nothing lies there.
  for (int64_t below = last;;) {
    struct flock fl = lock_record(F_WRLCK, position, below);
    // A write-lock query reports any lock of another open file description that conflicts; this
    // handle's own locks never conflict with it. A failing fcntl counts as no lock.
    if (fcntl(handle, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) break;
    // A conflicting lock that starts before position is clipped to position.
    found = fl.l_start > position ? int64_t(fl.l_start) : position;
    if (!lowest || found == position) return found;
    // Example: locks at 50..59 and 20..29 over 0..99. The host may name 50 first; the next query
    // over 0..49 finds 20; the query over 0..19 finds nothing, so the answer is 20.
    below = found - 1;
  }
  // Read-only handles hold shared host locks, which do not conflict with each
  // other; the table still knows them.
  const SharedFile* self = shared_find(handle);
  if (!self) return found;
  // Looks at the other handles of the same file; with lowest set it keeps the smallest clipped
  // start over all their ranges.
  for (int32_t i = 0; i < shared_count; ++i) {
    const SharedFile& f = shared_files[i];
    if (f.handle < 0 || f.handle == handle || f.device != self->device || f.inode != self->inode)
      continue;
    for (int32_t k = 0; k < f.lock_count; ++k) {
      if (f.locks[k].first > last || f.locks[k].last < position) continue;
      const int64_t at = f.locks[k].first > position ? f.locks[k].first : position;
      if (found < 0 || at < found) found = at;
      if (!lowest) return found;
    }
  }
  return found;
}

// The last byte of count bytes at position (count above 0).
int64_t last_byte(int64_t position, int64_t count) {
  // Position 10 with count 5 gives 14; a sum that would overflow saturates at INT64_MAX, which
  // lock_record turns into length 0.
  return count > INT64_MAX - position ? INT64_MAX : position + count - 1;
}

// Reads count bytes at position until they have come or a read returns 0:
// the bytes read, FILE_ACCESS_DENIED or FILE_OTHER_FAILURE.
int64_t read_at(int32_t handle, int64_t position, uint8_t* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    // Pieces of at most 2^30 bytes; a short read just loops, and 0 (end of file) returns the bytes
    // so far.
    const size_t piece = size_t(count - done > (int64_t(1) << 30) ? (int64_t(1) << 30) : count - done);
    const off_t at = off_t(position + done);
    const ssize_t n = host_retry([&] { return pread(handle, buffer + done, piece, at); });
    if (n < 0) return errno == EACCES || errno == EAGAIN ? FILE_ACCESS_DENIED : FILE_OTHER_FAILURE;
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

bool host_file_path(const uint8_t* name, int64_t length, char* buf, int64_t capacity) {
  // The NUL needs room too, so length 5 needs capacity 6.
  if (length < 0 || length + 1 > capacity) return false;
  for (int64_t i = 0; i < length; ++i) {
    if (name[i] == 0) return false;
    buf[i] = name[i] == '\\' ? '/' : char(name[i]);
  }
  buf[length] = 0;
  return true;
}

int32_t host_file_open(const char* path, int32_t access, int32_t deny, int32_t disposition) {
  int flags = O_CLOEXEC;
  // Access 0 opens for read, as does any value with neither of the two low bits set.
  const bool read = (access & 1) != 0 || (access & 3) == 0;
  const bool write = (access & 2) != 0;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // Without O_CREAT a missing file fails with ENOENT, which open_status maps.
  if (disposition != HOST_FILE_OPEN_EXISTING) flags |= O_CREAT;
  const int fd = host_retry([&] { return open(path, flags, 0666); });
  if (fd < 0) return open_status(errno, path);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return open_status(e, path);
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return FILE_ACCESS_DENIED;
  }
  // Records what was really opened, so access 0 is listed as read.
  const int32_t kept_access = (read ? 1 : 0) | (write ? 2 : 0);
  // Checked only after the open, so device and inode come from fstat of the very file opened.
  if (!sharing_allows(st.st_dev, st.st_ino, kept_access, deny & 3)) {
    close(fd);
    return FILE_ACCESS_DENIED;
  }
  // Emptied only now that the sharing rule allowed the open.
  if (disposition == HOST_FILE_CREATE_TRUNCATE && S_ISREG(st.st_mode) && st.st_size != 0 &&
      ftruncate(fd, 0) != 0) {
    const int e = errno;
    close(fd);
    return e == EBADF || e == EINVAL ? FILE_ACCESS_DENIED : open_status(e, path);
  }
  // lseek fails on pipes and sockets, which host_file_seek later reports.
  const bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
  if (!shared_add(fd, st.st_dev, st.st_ino, kept_access, deny & 3, seekable)) {
    close(fd);
    return FILE_OTHER_FAILURE;
  }
  return fd;
}

void host_file_close(int32_t handle) {
  if (handle < 0) return;
  if (SharedFile* f = shared_find(handle)) {
    std::free(f->locks);
    f->handle = -1;
    f->locks = nullptr;
    f->lock_count = f->lock_capacity = 0;
  }
  close(handle);
}

int64_t host_file_read(int32_t handle, int64_t position, uint8_t* buffer, int64_t count) {
  if (position < 0 || count < 0) return FILE_BAD_ARGUMENT;
  // Any locked byte refuses the whole read; count 0 skips the check and reads nothing.
  if (count > 0 && first_locked(handle, position, last_byte(position, count), false) >= 0)
    return FILE_ACCESS_DENIED;
  return read_at(handle, position, buffer, count);
}

int64_t host_file_read_ahead(int32_t handle, int64_t position, uint8_t* buffer, int64_t count,
                             int64_t* locked) {
  *locked = -1;
  if (position < 0 || count < 0) return FILE_BAD_ARGUMENT;
  if (count == 0) return 0;
  const int64_t first = first_locked(handle, position, last_byte(position, count), true);
  if (first >= 0) {
    *locked = first;
    // Example: position 100, count 50, another handle locks 120..200: *locked is 120, and only
    // bytes 100..119 are read. A lock at 100 itself reads 0 bytes.
    count = first - position;
  }
  return read_at(handle, position, buffer, count);
}

int64_t host_file_write(int32_t handle, int64_t position, const uint8_t* buffer, int64_t count) {
  if (position < 0 || count < 0) return FILE_BAD_ARGUMENT;
  if (count > 0 && first_locked(handle, position, last_byte(position, count), false) >= 0)
    return FILE_ACCESS_DENIED;
  int64_t done = 0;
  while (done < count) {
    const size_t piece = size_t(count - done > (int64_t(1) << 30) ? (int64_t(1) << 30) : count - done);
    const off_t at = off_t(position + done);
    const ssize_t n = host_retry([&] { return pwrite(handle, buffer + done, piece, at); });
    if (n < 0) {
      // Access errors answer FILE_ACCESS_DENIED even after earlier pieces were written.
      if (errno == EBADF || errno == EACCES || errno == EPERM || errno == EROFS)
        return FILE_ACCESS_DENIED;
      // Other failures report the bytes already written, if there are any.
      return done > 0 ? done : int64_t(FILE_OTHER_FAILURE);
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t host_file_size(int32_t handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return FILE_NOT_ALLOWED;
  return int64_t(st.st_size);
}

int32_t host_file_seek(int32_t handle, int64_t position) {
  if (position < 0) return FILE_BAD_ARGUMENT;
  // No host call is made; a handle missing from the table answers FILE_NOT_ALLOWED.
  const SharedFile* f = shared_find(handle);
  return f && f->seekable ? FILE_OK : FILE_NOT_ALLOWED;
}

int32_t host_file_lock(int32_t handle, int64_t first, int64_t last) {
  if (first < 0 || last < first) return FILE_BAD_ARGUMENT;
  SharedFile* self = shared_find(handle);
  if (!self) return FILE_OTHER_FAILURE;
  // Ranges 10..19 and 19..30 overlap, so they are refused; 10..19 and 20..30 do not. The handle's
  // own ranges count too.
  for (int32_t i = 0; i < shared_count; ++i) {
    const SharedFile& f = shared_files[i];
    if (f.handle < 0 || f.device != self->device || f.inode != self->inode) continue;
    for (int32_t k = 0; k < f.lock_count; ++k)
      if (f.locks[k].first <= last && first <= f.locks[k].last) return FILE_ACCESS_DENIED;
  }
  // fcntl wants a write-opened descriptor for a write lock, so read-only handles take shared
  // locks.
  struct flock fl = lock_record((self->access & 2) ? F_WRLCK : F_RDLCK, first, last);
  if (fcntl(handle, F_OFD_SETLK, &fl) != 0)
    return errno == EAGAIN || errno == EACCES ? FILE_ACCESS_DENIED : FILE_OTHER_FAILURE;
  if (self->lock_count == self->lock_capacity) {
    // Grows 4, 8, 16 and so on; when growing fails, the host lock just taken is released so that
    // host and table agree.
    const int32_t capacity = self->lock_capacity ? self->lock_capacity * 2 : 4;
    void* p = std::realloc(self->locks, sizeof(LockedRange) * size_t(capacity));
    if (!p) {
      struct flock undo = lock_record(F_UNLCK, first, last);
      fcntl(handle, F_OFD_SETLK, &undo);
      return FILE_OTHER_FAILURE;
    }
    self->locks = static_cast<LockedRange*>(p);
    self->lock_capacity = capacity;
  }
  self->locks[self->lock_count++] = LockedRange{first, last};
  return FILE_OK;
}

int32_t host_file_unlock(int32_t handle, int64_t first, int64_t last) {
  if (first < 0 || last < first) return FILE_BAD_ARGUMENT;
  SharedFile* self = shared_find(handle);
  if (!self) return FILE_OTHER_FAILURE;
  for (int32_t k = 0; k < self->lock_count; ++k) {
    // Only an exact match counts: after locking 0..99, unlocking 0..49 matches nothing and answers
    // FILE_ACCESS_DENIED.
    if (self->locks[k].first != first || self->locks[k].last != last) continue;
    struct flock fl = lock_record(F_UNLCK, first, last);
    if (fcntl(handle, F_OFD_SETLK, &fl) != 0) return FILE_OTHER_FAILURE;
    // Closes the gap and keeps the remaining ranges in their order.
    std::memmove(&self->locks[k], &self->locks[k + 1],
                 sizeof(LockedRange) * size_t(self->lock_count - k - 1));
    --self->lock_count;
    return FILE_OK;
  }
  return FILE_ACCESS_DENIED;  // not locked
}

int32_t host_file_remove(const char* path) {
  if (path_in_use(path)) return FILE_ACCESS_DENIED;
  if (unlink(path) != 0) {
    const int32_t s = open_status(errno, path);
    // ENXIO or ENODEV here answers FILE_OTHER_FAILURE instead of FILE_DEVICE_NOT_READY.
    return s == FILE_DEVICE_NOT_READY ? FILE_OTHER_FAILURE : s;
  }
  return FILE_OK;
}

int32_t host_file_rename(const char* from, const char* to) {
  // Both names are checked, so renaming onto a file that is open here is refused as well.
  if (path_in_use(from) || path_in_use(to)) return FILE_ACCESS_DENIED;
  if (std::rename(from, to) != 0) {
    // The error is mapped against the source path, so a missing folder is judged on the source's
    // folder.
    const int32_t s = open_status(errno, from);
    return s == FILE_DEVICE_NOT_READY ? FILE_OTHER_FAILURE : s;
  }
  return FILE_OK;
}

int32_t host_file_open_count() {
  int32_t n = 0;
  for (int32_t i = 0; i < shared_count; ++i)
    if (shared_files[i].handle >= 0) ++n;
  return n;
}

bool host_file_in_use(const char* path) { return path_in_use(path); }
