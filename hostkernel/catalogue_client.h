// The host's view of the message catalogue plug-in "clustmsgen": loaded once per process on
// first use, its factory record kept for the life of the process. Texts handed out point into
// the plug-in's static tables and stay valid until the process ends. Any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "include/clustfit/catalogue.h"

namespace clustfit::kernel {

// The catalogue's factory record, loading the plug-in on first use. Gives none when the
// plug-in cannot be loaded or gives no record; *error (when given) then says why. A failed
// load is retried on the next call.
const CfCatalogue* messageCatalogue(std::string* error = nullptr);

// Text and argument signature of catalogue id `id` (an engine code minus
// CLUSTFIT_MESSAGE_BASE). Gives 0; CLUSTFIT_HOST_NOT_FOUND for an id the catalogue does not
// hold; CLUSTFIT_HOST_NO_TABLE when the catalogue cannot be loaded. Either out may be none.
int32_t catalogueText(int32_t id, std::u16string_view* text, std::string_view* signature);

// Symbol of catalogue id `id` ("CLUSTMSG_NOMEMORY") in UTF-8; status codes as for
// catalogueText. The out may be none.
int32_t catalogueSymbol(int32_t id, std::string* symbol);

// One catalogue entry as printed by `clustfit messages`, all texts UTF-8.
struct CatalogueEntry {
  int32_t index = 0;
  std::string symbol;
  std::string signature;  // empty when the message takes no arguments
  std::string text;       // the pattern with its placeholders, unformatted
};

// Every entry in catalogue order (following nextMessageId from id 0). Gives 0, or
// CLUSTFIT_HOST_NO_TABLE with the reason in *error (when given) when the catalogue cannot be
// loaded.
int32_t listCatalogue(std::vector<CatalogueEntry>* out, std::string* error = nullptr);

}  // namespace clustfit::kernel
