// Record files of fixed-width rows. A stream holds its rows in one block charged against a
// process-wide budget, sized at once for the rows the opener expects and grown geometrically
// beyond them; an append the budget cannot take moves the stream to an unlinked scratch file
// for good. Blocks are mapped memory advised for huge pages, grown in place or moved without
// copying. Only the budget counter and a file's stream list are shared between threads; each
// stream is used by one thread at a time.
#include "hostkernel/record_extension.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "hostkernel/huge_pages.h"
#include "include/clustfit/ext_record.h"
#include "include/clustfit/status.h"

namespace clustfit::kernel {
namespace {

// A first block of about a page keeps small streams cheap; doubling from there gives
// amortized O(1) appends.
constexpr int64_t kInitialBlockBytes = 4096;
// Keeps every byte count and file offset far from int64 overflow.
constexpr int64_t kMaxBlockBytes = std::numeric_limits<int64_t>::max() / 4;
constexpr int64_t kFallbackBudget = int64_t{8} << 30;

std::atomic<int64_t> budgetBytes{-1};  // -1 until the default is computed
std::atomic<int64_t> chargedBytes{0};

int64_t defaultBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return kFallbackBudget;
  return static_cast<int64_t>(pages) / 2 * static_cast<int64_t>(pageSize);
}

bool tryCharge(int64_t bytes) {
  const int64_t budget = recordMemoryBudget();
  int64_t used = chargedBytes.load(std::memory_order_relaxed);
  do {
    if (bytes > budget - used) return false;
  } while (!chargedBytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void forceCharge(int64_t bytes) { chargedBytes.fetch_add(bytes, std::memory_order_relaxed); }

void uncharge(int64_t bytes) { chargedBytes.fetch_sub(bytes, std::memory_order_relaxed); }

// Exhausted resources are reported as no memory; anything else (I/O error, a scratch file
// shorter than what was written to it) as an invalid object.
int32_t statusOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return CLUSTFIT_HOST_NO_MEMORY;
    default:
      return CLUSTFIT_HOST_INVALID;
  }
}

int32_t writeAll(int fd, const char* data, int64_t bytes, int64_t offset) {
  while (bytes > 0) {
    const ssize_t done = pwrite(fd, data, static_cast<size_t>(bytes), static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return statusOfErrno(errno);
    }
    if (done == 0) return CLUSTFIT_HOST_NO_MEMORY;
    data += done;
    bytes -= done;
    offset += done;
  }
  return 0;
}

int32_t readAll(int fd, char* data, int64_t bytes, int64_t offset) {
  while (bytes > 0) {
    const ssize_t done = pread(fd, data, static_cast<size_t>(bytes), static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return statusOfErrno(errno);
    }
    if (done == 0) return CLUSTFIT_HOST_INVALID;
    data += done;
    bytes -= done;
    offset += done;
  }
  return 0;
}

int openScratchIn(const std::string& directory) {
  std::string path = directory + "/clustfit-records-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return -1;
  // The name is never needed again; unlinking now means the space is returned even when the
  // process dies without closing the file.
  unlink(path.c_str());
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// A new unlinked scratch file in $TMPDIR, else /tmp; its descriptor or a host code.
int32_t openScratch(int* fd) {
  try {
    const char* tmpdir = getenv("TMPDIR");
    int opened = -1;
    if (tmpdir != nullptr && tmpdir[0] != '\0') opened = openScratchIn(tmpdir);
    if (opened < 0) opened = openScratchIn("/tmp");
    if (opened < 0) return statusOfErrno(errno);
    *fd = opened;
    return 0;
  } catch (...) {
    return CLUSTFIT_HOST_NO_MEMORY;
  }
}

struct FileState;

// In memory (fd < 0): `rows` holds all `written` rows in `capacity` rows of storage.
// Spilled (fd >= 0): rows [0, onDisk) are in the scratch file, rows [onDisk, written) are
// pending in the first rows of `block`; after a fetch `block` holds the fetched rows instead.
struct RecordStream {
  FileState* owner = nullptr;
  RecordStream* next = nullptr;
  int64_t rowBytes = 0;
  int64_t rowsPerBlock = 0;
  int64_t expectedRows = 0;  // the opener's hint; 0 when unknown
  int64_t written = 0;
  char* rows = nullptr;
  int64_t capacity = 0;
  char* block = nullptr;
  int fd = -1;
  int64_t onDisk = 0;
  int64_t pending = 0;
  int64_t charged = 0;
};

struct FileState {
  std::mutex mutex;  // guards the stream list against concurrent opens
  RecordStream* streams = nullptr;
};

// Standard layout with the table first, so the table's address converts back to the object.
struct RecordFileObject {
  CfRecordFile table;
  FileState* state;
};

struct RecordExtensionObject {
  CfRecordExtension table;
};

FileState* stateOf(CfRecordFile* file) {
  return file == nullptr ? nullptr : reinterpret_cast<RecordFileObject*>(file)->state;
}

RecordStream* streamOf(CfRecordFile* file, CfRecordHandle* handle) {
  FileState* state = stateOf(file);
  auto* stream = reinterpret_cast<RecordStream*>(handle);
  if (state == nullptr || stream == nullptr || stream->owner != state) return nullptr;
  return stream;
}

// Enlarges the in-memory block: at first to the expected rows (at least about a page), then by
// doubling, or by what is left of the budget when that does not fit. False when not even one
// more row fits or the allocation fails.
bool growBlock(RecordStream& stream) {
  const int64_t maxRows = kMaxBlockBytes / stream.rowBytes;
  if (stream.capacity >= maxRows) return false;
  int64_t target =
      stream.capacity == 0
          ? std::min(
                std::max({int64_t{1}, kInitialBlockBytes / stream.rowBytes, stream.expectedRows}),
                maxRows)
          : std::min(stream.capacity * 2, maxRows);
  int64_t extraBytes = (target - stream.capacity) * stream.rowBytes;
  if (!tryCharge(extraBytes)) {
    const int64_t room = recordMemoryBudget() - chargedBytes.load(std::memory_order_relaxed);
    const int64_t extraRows = room > 0 ? room / stream.rowBytes : 0;
    if (extraRows < 1) return false;
    target = stream.capacity + std::min(extraRows, target - stream.capacity);
    extraBytes = (target - stream.capacity) * stream.rowBytes;
    if (!tryCharge(extraBytes)) return false;
  }
  void* grown = resizeMappedBuffer(stream.rows,
                                   static_cast<size_t>(stream.capacity * stream.rowBytes),
                                   static_cast<size_t>(target * stream.rowBytes));
  if (grown == nullptr) {
    uncharge(extraBytes);
    return false;
  }
  stream.rows = static_cast<char*>(grown);
  stream.capacity = target;
  stream.charged += extraBytes;
  return true;
}

// Moves an in-memory stream to a scratch file: whole blocks go to the file, the remainder
// stays pending in the block buffer. On failure the stream is left in memory unchanged.
int32_t spill(RecordStream& stream) {
  const int64_t blockBytes = stream.rowsPerBlock * stream.rowBytes;
  char* block = static_cast<char*>(malloc(static_cast<size_t>(blockBytes)));
  if (block == nullptr) return CLUSTFIT_HOST_NO_MEMORY;
  int fd = -1;
  int32_t status = openScratch(&fd);
  if (status != 0) {
    free(block);
    return status;
  }
  const int64_t whole = stream.written / stream.rowsPerBlock * stream.rowsPerBlock;
  status = writeAll(fd, stream.rows, whole * stream.rowBytes, 0);
  if (status != 0) {
    close(fd);
    free(block);
    return status;
  }
  const int64_t rest = stream.written - whole;
  if (rest > 0) memcpy(block, stream.rows + whole * stream.rowBytes, rest * stream.rowBytes);
  unmapBuffer(stream.rows, static_cast<size_t>(stream.capacity * stream.rowBytes));
  stream.rows = nullptr;
  stream.capacity = 0;
  uncharge(stream.charged);
  // The block buffer is granted even beyond the budget: without it the stream could not be
  // written or read at all.
  forceCharge(blockBytes);
  stream.charged = blockBytes;
  stream.block = block;
  stream.fd = fd;
  stream.onDisk = whole;
  stream.pending = rest;
  return 0;
}

int32_t flushPending(RecordStream& stream) {
  if (stream.pending == 0) return 0;
  const int32_t status = writeAll(
      stream.fd, stream.block, stream.pending * stream.rowBytes, stream.onDisk * stream.rowBytes);
  if (status != 0) return status;
  stream.onDisk += stream.pending;
  stream.pending = 0;
  return 0;
}

void destroyStream(RecordStream* stream) {
  unmapBuffer(stream->rows, static_cast<size_t>(stream->capacity * stream->rowBytes));
  free(stream->block);
  if (stream->fd >= 0) close(stream->fd);
  uncharge(stream->charged);
  delete stream;
}

CfRecordHandle* recordOpen(CfRecordFile* file, const CfRecordParams* params) {
  FileState* state = stateOf(file);
  if (state == nullptr || params == nullptr) return nullptr;
  const int64_t rowBytes = params->rowBytes;
  if (rowBytes < 1 || rowBytes > kMaxBlockBytes) return nullptr;
  const int64_t rowsPerBlock = std::max<int64_t>(1, params->rowsPerBlock);
  if (rowsPerBlock > kMaxBlockBytes / rowBytes) return nullptr;
  auto* stream = new (std::nothrow) RecordStream;
  if (stream == nullptr) return nullptr;
  stream->owner = state;
  stream->rowBytes = rowBytes;
  stream->rowsPerBlock = rowsPerBlock;
  // An impossible hint is no hint.
  const int64_t expected = params->reserved[0];
  stream->expectedRows = expected > 0 && expected <= kMaxBlockBytes / rowBytes ? expected : 0;
  try {
    std::lock_guard<std::mutex> lock(state->mutex);
    stream->next = state->streams;
    state->streams = stream;
  } catch (...) {
    delete stream;
    return nullptr;
  }
  return reinterpret_cast<CfRecordHandle*>(stream);
}

int32_t recordWrite(CfRecordFile* file, CfRecordHandle* handle, const void* row) {
  RecordStream* stream = streamOf(file, handle);
  if (stream == nullptr || row == nullptr) return CLUSTFIT_HOST_INVALID;
  if (stream->fd < 0) {
    if (stream->written < stream->capacity || growBlock(*stream)) {
      memcpy(stream->rows + stream->written * stream->rowBytes, row, stream->rowBytes);
      ++stream->written;
      return 0;
    }
    const int32_t status = spill(*stream);
    if (status != 0) return status;
  }
  if (stream->pending == stream->rowsPerBlock) {
    const int32_t status = flushPending(*stream);
    if (status != 0) return status;
  }
  memcpy(stream->block + stream->pending * stream->rowBytes, row, stream->rowBytes);
  ++stream->pending;
  ++stream->written;
  return 0;
}

int32_t recordQuery(
    CfRecordFile* file, CfRecordHandle* handle, int32_t what, void* out, int64_t /*reserved*/) {
  RecordStream* stream = streamOf(file, handle);
  if (stream == nullptr || out == nullptr) return CLUSTFIT_HOST_INVALID;
  int64_t value = 0;
  switch (what) {
    case CLUSTFIT_RECORD_ROW_BYTES:
      value = stream->rowBytes;
      break;
    case CLUSTFIT_RECORD_ROWS_WRITTEN:
      value = stream->written;
      break;
    case CLUSTFIT_RECORD_ROWS_IN_MEMORY:
      value = stream->fd < 0 ? stream->written : 0;
      break;
    case CLUSTFIT_RECORD_BLOCK_ADDRESS: {
      void* address = stream->fd < 0 ? stream->rows : stream->block;
      memcpy(out, &address, sizeof address);
      return 0;
    }
    default:
      return CLUSTFIT_HOST_INVALID;
  }
  memcpy(out, &value, sizeof value);
  return 0;
}

int64_t recordFetch(CfRecordFile* file, CfRecordHandle* handle, int64_t firstRow) {
  RecordStream* stream = streamOf(file, handle);
  if (stream == nullptr || firstRow < 0) return CLUSTFIT_HOST_INVALID;
  if (stream->fd < 0) return std::max<int64_t>(0, stream->written - firstRow);
  // Reading reuses the block buffer, so rows still pending there must reach the file first.
  const int32_t flushed = flushPending(*stream);
  if (flushed != 0) return flushed;
  if (firstRow >= stream->written) return 0;
  const int64_t count = std::min(stream->rowsPerBlock, stream->written - firstRow);
  const int32_t status =
      readAll(stream->fd, stream->block, count * stream->rowBytes, firstRow * stream->rowBytes);
  if (status != 0) return status;
  return count;
}

int32_t recordFinish(CfRecordFile* file, CfRecordHandle* handle) {
  RecordStream* stream = streamOf(file, handle);
  if (stream == nullptr) return CLUSTFIT_HOST_INVALID;
  return stream->fd < 0 ? 0 : flushPending(*stream);
}

int32_t recordRelease(CfRecordFile* file,
                      CfRecordHandle* handle,
                      int64_t firstRow,
                      int64_t endRow) {
  RecordStream* stream = streamOf(file, handle);
  if (stream == nullptr || firstRow < 0 || endRow < firstRow) return CLUSTFIT_HOST_INVALID;
  if (stream->fd >= 0 || stream->rows == nullptr) return 0;
  endRow = std::min(endRow, stream->written);
  if (endRow <= firstRow) return 0;
  // The budget stays charged: the block keeps its size and may be written again.
  discardPages(stream->rows + firstRow * stream->rowBytes,
               static_cast<size_t>((endRow - firstRow) * stream->rowBytes));
  return 0;
}

void recordClose(CfRecordFile** file) {
  if (file == nullptr || *file == nullptr) return;
  auto* object = reinterpret_cast<RecordFileObject*>(*file);
  RecordStream* stream = object->state->streams;
  while (stream != nullptr) {
    RecordStream* next = stream->next;
    destroyStream(stream);
    stream = next;
  }
  delete object->state;
  delete object;
  *file = nullptr;
}

CfRecordFile* createRecordFile(CfRecordExtension* /*extension*/, int64_t /*flags*/) {
  auto* object = new (std::nothrow) RecordFileObject;
  if (object == nullptr) return nullptr;
  object->state = new (std::nothrow) FileState;
  if (object->state == nullptr) {
    delete object;
    return nullptr;
  }
  object->table.recordOpen = recordOpen;
  object->table.recordWrite = recordWrite;
  object->table.recordQuery = recordQuery;
  object->table.recordFetch = recordFetch;
  object->table.recordFinish = recordFinish;
  object->table.recordClose = recordClose;
  object->table.recordRelease = recordRelease;
  return &object->table;
}

void releaseExtension(CfRecordExtension* extension) {
  delete reinterpret_cast<RecordExtensionObject*>(extension);
}

}  // namespace

void* createRecordExtension() {
  auto* object = new (std::nothrow) RecordExtensionObject;
  if (object == nullptr) return nullptr;
  object->table.release = releaseExtension;
  object->table.createRecordFile = createRecordFile;
  return &object->table;
}

void setRecordMemoryBudget(int64_t bytes) {
  budgetBytes.store(bytes < 0 ? defaultBudget() : bytes, std::memory_order_relaxed);
}

int64_t recordMemoryBudget() {
  int64_t budget = budgetBytes.load(std::memory_order_relaxed);
  if (budget >= 0) return budget;
  int64_t unset = -1;
  budgetBytes.compare_exchange_strong(unset, defaultBudget(), std::memory_order_relaxed);
  return budgetBytes.load(std::memory_order_relaxed);
}

int64_t recordMemoryInUse() { return chargedBytes.load(std::memory_order_relaxed); }

}  // namespace clustfit::kernel
