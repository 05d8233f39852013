// Progress texts on the journal path: the engine writes a text at this journalWrite level when a
// step of a long computation ends (each GEE iteration). The host hands it to whoever watches the
// journal or one of its parents and keeps no entry, so messages and results stay as they were.
#pragma once

#define CLUSTFIT_JOURNAL_PROGRESS 16
