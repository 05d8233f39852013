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
  int64_t rowBytes;     // row length in bytes
  int64_t rowsPerBlock; // rows of one block when the stream is read back after spilling
  int64_t mode;         // 1
  int64_t reserved[3];  // 0
} CfRecordParams;

// recordQuery items.
#define CLUSTFIT_RECORD_ROW_BYTES 0
#define CLUSTFIT_RECORD_ROWS_WRITTEN 1
#define CLUSTFIT_RECORD_ROWS_IN_MEMORY 2
#define CLUSTFIT_RECORD_BLOCK_ADDRESS 3

typedef struct CfRecordFile CfRecordFile;
struct CfRecordFile {
  // A new stream of the file, or none (no memory, or an invalid row length).
  CfRecordHandle* (*recordOpen)(CfRecordFile* file, const CfRecordParams* params);
  // Appends one row (rowBytes bytes copied from `row`); 0 on success, a host code otherwise.
  int32_t (*recordWrite)(CfRecordFile* file, CfRecordHandle* handle, const void* row);
  // Stores an item (see CLUSTFIT_RECORD_*) as an int64 or an address into *out; 0 on success.
  // The block address stays valid until the next recordFetch or recordWrite on the handle.
  int32_t (*recordQuery)(CfRecordFile* file,
                         CfRecordHandle* handle,
                         int32_t what,
                         void* out,
                         int64_t reserved);
  // Makes rows from `firstRow` readable at the start of the block; gives how many (0 at the
  // end). For an in-memory stream the block is the whole stream.
  int64_t (*recordFetch)(CfRecordFile* file, CfRecordHandle* handle, int64_t firstRow);
  // Writing is complete: flushes the spilled stream's last partial block.
  int32_t (*recordFinish)(CfRecordFile* file, CfRecordHandle* handle);
  // Closes the file with all its streams and frees it; sets *file to none.
  void (*recordClose)(CfRecordFile** file);
};

typedef struct CfRecordExtension CfRecordExtension;
struct CfRecordExtension {
  void (*release)(CfRecordExtension* extension);
  CfRecordFile* (*createRecordFile)(CfRecordExtension* extension, int64_t flags);
};

#ifdef __cplusplus
}  // extern "C"
#endif
