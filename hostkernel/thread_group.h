// The host's thread-group extension "qvepdl" (include/clustfit/ext_threadgroup.h): a group of
// its own std::threads that run submitted tasks and post an event once every submitted task
// has finished. The event is posted through a process-wide poster that the kernel sets.
#pragma once

#include <stdint.h>

#include "include/clustfit/ext_threadgroup.h"

namespace clustfit::kernel {

// A new "qvepdl" record (its release frees it), or none when memory is short. Groups made by
// the extension stay usable after the extension is released. Any thread.
CfThreadGroupExtension* createThreadGroupExtension();

// How a group posts its completion event: the kernel's eventPost (the kernel sets it when it
// registers "qvepdl"; tests set their own). Until one is set, notifyWhenDone refuses with
// CLUSTFIT_HOST_INVALID. Any thread, any time; groups read it when they post.
using ThreadGroupEventPoster = int32_t (*)(CfEvent* event, int64_t value);
void setThreadGroupEventPoster(ThreadGroupEventPoster poster);

}  // namespace clustfit::kernel
