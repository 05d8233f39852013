// The table of task routines. Codes without a routine run nothing and report 0.
#include "engine/workers/task_table.h"

namespace clustfit::workers {

TaskRoutine taskRoutine(int32_t /*code*/) {
  // Routines are added here as the passes are built.
  return nullptr;
}

}  // namespace clustfit::workers
