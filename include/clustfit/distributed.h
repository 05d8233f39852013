/* The entry points of libclustfitdist.so, the engine built for fits whose clusters lie in
 * several processes. It is the plug-in's engine (same objects, same factory and exports, so the
 * host loads it by name like the plug-in) with a few functions more. A partition process opens
 * an instance over its own rows as usual (createInstance, readObservations) and then runs single
 * passes at the state a driver hands it; the driver's instance runs the engine's own fitModel,
 * whose passes go through a relay to the partitions and come back as their folded sums.
 *
 * Everything crossing a process boundary is a flat array of doubles: the intake totals, the
 * broadcast state of a pass, a pass's sums. The arrays are only meaningful between instances of
 * the same build created with the same options over the same settled class levels.
 *
 * Every function gives 0 or a host status (CLUSTFIT_HOST_INVALID for a request the instance
 * cannot serve), and runs inside the engine's exception guard. */
#ifndef CLUSTFIT_DISTRIBUTED_H
#define CLUSTFIT_DISTRIBUTED_H

#include <stdint.h>

#include "include/clustfit/engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The doubles of the intake totals of an instance after readObservations. */
typedef int64_t (*CfDistTotalsSize)(EngineInstance* instance);
/* Copies the intake totals into out (CfDistTotalsSize doubles). */
typedef int32_t (*CfDistExportTotals)(EngineInstance* instance, double* out);
/* Replaces the instance's intake totals by those of `count` partitions (parts[i] of size
 * CfDistTotalsSize each), added (counts and sums) or taken at their extreme (cluster sizes). */
typedef int32_t (*CfDistAddTotals)(EngineInstance* instance,
                                   const double* const* parts,
                                   int32_t count);

/* Makes a partition instance ready to run passes (after readObservations). */
typedef int32_t (*CfDistPreparePartition)(EngineInstance* instance);
/* Runs pass `taskCode` over the instance's rows at the broadcast state (`size` doubles) and
 * copies its sums into `sums` (capacity doubles; *count tells how many) and the pass's status
 * into *status. */
typedef int32_t (*CfDistRunPass)(EngineInstance* instance,
                                 int32_t taskCode,
                                 const double* broadcast,
                                 int64_t size,
                                 double* sums,
                                 int64_t capacity,
                                 int64_t* count,
                                 int32_t* status);

/* The driver's side: asked for every pass with the broadcast state; fills sums with the
 * partitions' sums one after the other (partitions x sumsSize doubles) and statuses with their
 * pass statuses. Gives 0, or nonzero when any partition's sums cannot be had (the fit then
 * fails with an error). */
typedef int32_t (*CfDistRelayFn)(void* context,
                                 int32_t taskCode,
                                 const double* broadcast,
                                 int64_t size,
                                 int64_t sumsSize,
                                 double* sums,
                                 int32_t* statuses);
/* Makes fitModel of the instance run every pass through `relay` over `partitions` partitions,
 * whose sums are added in partition order. A pass the distributed form does not cover fails the
 * fit with an error. */
typedef int32_t (*CfDistInstallRelay)(EngineInstance* instance,
                                      int32_t partitions,
                                      CfDistRelayFn relay,
                                      void* context);

#ifdef __cplusplus
}
#endif

#endif /* CLUSTFIT_DISTRIBUTED_H */
