// Host extension "qvrec": record files of fixed-width rows. A record file holds one or more
// streams, each opened with recordOpen and addressed by its handle. Rows stay in one
// contiguous in-memory block while the memory budget allows; beyond it the stream spills
// whole blocks to an unlinked scratch file and is then read back block by block.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CfRecordHandle CfRecordHandle;

// recordOpen parameters, in order.
typedef struct CfRecordParams {
  int64_t rowBytes;      // row length in bytes
  int64_t rowsPerBlock;  // rows of one block when the stream is read back after spilling
                         // (a value below 1 counts as 1)
  int64_t mode;          // 1 (not read)
  // [0]: the rows the caller expects to write, or 0 when it does not know; a hint that lets
  // the in-memory block be sized once instead of grown. [1], [2]: 0 (not read).
  int64_t reserved[3];
} CfRecordParams;

// recordQuery items.
#define CLUSTFIT_RECORD_ROW_BYTES 0
#define CLUSTFIT_RECORD_ROWS_WRITTEN 1
#define CLUSTFIT_RECORD_ROWS_IN_MEMORY 2
#define CLUSTFIT_RECORD_BLOCK_ADDRESS 3
// Rows in memory equal rows written while the whole stream is one in-memory block and are 0
// once it has spilled, so "in memory < written" tells a spilled stream. The block address is
// then the stream's one block buffer, which keeps its address until the file is closed; for
// an in-memory stream it is the start of the whole stream (row r at block + r * rowBytes) and
// none while the stream is empty.

typedef struct CfRecordFile CfRecordFile;
struct CfRecordFile {
  // A new stream of the file, or none (no memory, or an invalid row length).
  CfRecordHandle* (*recordOpen)(CfRecordFile* file, const CfRecordParams* params);
  // Appends one row (rowBytes bytes copied from `row`); 0 on success, a host code otherwise:
  // CLUSTFIT_HOST_NO_MEMORY when memory, disk space or file descriptors are exhausted,
  // CLUSTFIT_HOST_INVALID for an invalid handle or another I/O error. A failed write appends
  // nothing. Writing may go on after recordFinish and recordFetch.
  int32_t (*recordWrite)(CfRecordFile* file, CfRecordHandle* handle, const void* row);
  // Stores an item (see CLUSTFIT_RECORD_*) as an int64 or an address into *out; 0 on success.
  // The block address stays valid until the next recordFetch or recordWrite on the handle.
  int32_t (*recordQuery)(
      CfRecordFile* file, CfRecordHandle* handle, int32_t what, void* out, int64_t reserved);
  // Makes rows from `firstRow` readable at the start of the block; gives how many (0 at the
  // end). For an in-memory stream the block is the whole stream.
  // In memory: nothing moves; row r stays at block + r * rowBytes and the result is
  // rowsWritten - firstRow (0 at or beyond the end), so a fetch from 0 serves both a reader
  // that indexes the block by row index and one that reads the counted rows from the block
  // start. Spilled: copies up to rowsPerBlock rows from firstRow into the block buffer
  // (flushing pending rows first, as recordFinish does). A negative result is a host code
  // (invalid handle, negative firstRow, read or write error).
  int64_t (*recordFetch)(CfRecordFile* file, CfRecordHandle* handle, int64_t firstRow);
  // Writing is complete: flushes the spilled stream's last partial block. Nothing to do for
  // an in-memory stream (gives 0). A host code on a write error, as for recordWrite.
  int32_t (*recordFinish)(CfRecordFile* file, CfRecordHandle* handle);
  // Closes the file with all its streams and frees it; sets *file to none.
  void (*recordClose)(CfRecordFile** file);
  // Rows [firstRow, endRow) will not be read again: an in-memory stream gives back the memory
  // of the whole pages that hold nothing else (their rows read back as unspecified bytes); a
  // spilled stream keeps its file. Rows stay counted and appending goes on as before. Streams
  // release disjoint row ranges from several threads at once. 0, or a host code for an
  // invalid handle or range.
  int32_t (*recordRelease)(CfRecordFile* file,
                           CfRecordHandle* handle,
                           int64_t firstRow,
                           int64_t endRow);
};

typedef struct CfRecordExtension CfRecordExtension;
struct CfRecordExtension {
  void (*release)(CfRecordExtension* extension);
  CfRecordFile* (*createRecordFile)(CfRecordExtension* extension, int64_t flags);
};

#ifdef __cplusplus
}  // extern "C"
#endif
