// The program's own lines beside engine messages that leave the user guessing: the engine's
// texts stay as the catalogue has them, and a note after one names the concrete case (the
// subject and time that repeat, the effect that separates a binary response, a link that does
// not suit the distribution, the value that overflows, the options that change the modelled
// event).
#pragma once

#include "cli/csv_reader.h"
#include "cli/data_provider.h"
#include "cli/render.h"
#include "cli/request.h"
#include "cli/row_notes.h"

namespace clustfit::cli {

// True when addMessageHints would explain one of `output`'s messages from the data's cells.
bool hintsReadCells(const RunOutput& output);

// Inserts the notes after the messages they explain.
void addMessageHints(const CsvTable& table,
                     const FitRequest& request,
                     const DataProvider& provider,
                     const DataLines& data,
                     RunOutput* output);

}  // namespace clustfit::cli
