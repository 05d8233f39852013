// Binding to the catalogue plug-in: loads "clustmsgen" through the plug-in loader, asks its
// export for the factory record once, and answers lookups through the record's routines.
#include "hostkernel/catalogue_client.h"

#include <mutex>

#include "hostkernel/plugin_loader.h"
#include "hostkernel/utf_convert.h"

namespace clustfit::kernel {
namespace {

// The mutex guards the record pointer, which goes from null to set once and is not cleared here,
// so callers can go on using the record after the lock is released.
struct CatalogueState {
  std::mutex mutex;
  const CfCatalogue* record = nullptr;
};

// The function-local static is built on the first call, and the language makes that safe when
// several threads arrive together.
CatalogueState& catalogueState() {
  static CatalogueState state;
  return state;
}

// Building a view from a null pointer is undefined, so null becomes an empty view; other text must
// end in a zero character, since the view's length is found by scanning for it.
std::u16string_view viewOf(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace

const CfCatalogue* messageCatalogue(std::string* error) {
  CatalogueState& state = catalogueState();
  // Held through the load and the factory call, so threads racing on first use wait and then share
  // one record. The mutex is not recursive: nothing called below may come back into this function.
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.record != nullptr) {
    return state.record;
  }
  // Lets the failure paths write a message even when the caller gave no string.
  std::string ignored;
  std::string& message = error != nullptr ? *error : ignored;
  Plugin plugin;
  if (!loadPlugin("clustmsgen", &plugin, &message)) {
    return nullptr;
  }
  auto factory = reinterpret_cast<CfCatalogueFactory>(pluginSymbol(plugin, "clustmsgen"));
  if (factory == nullptr) {
    message = "plug-in " + plugin.path + " has no export 'clustmsgen'";
    return nullptr;
  }
  const CfCatalogue* record = factory(/*argument=*/nullptr, /*journal=*/nullptr);
  if (record == nullptr) {
    message = "the message catalogue " + plugin.path + " gave no factory record";
    return nullptr;
  }
  // The tag is checked before any routine of the record is called through its pointers.
  if (record->tag != CLUSTFIT_CATALOGUE_TAG) {
    message = "the message catalogue " + plugin.path + " gave a record of another kind";
    return nullptr;
  }
  // Stored only after every check has passed, so a failed attempt leaves null and the next call
  // starts afresh.
  state.record = record;
  return record;
}

int32_t catalogueText(int32_t id, std::u16string_view* text, std::string_view* signature) {
  const CfCatalogue* record = messageCatalogue();
  if (record == nullptr) {
    return CLUSTFIT_HOST_NO_TABLE;
  }
  const char16_t* foundText = nullptr;
  const char* foundSignature = nullptr;
  const int32_t status = record->lookupText(record, id, &foundText, &foundSignature);
  if (status != 0) {
    // A failed lookup passes the plug-in's status on unchanged and leaves both outs as they were.
    return status;
  }
  if (text != nullptr) {
    *text = viewOf(foundText);
  }
  if (signature != nullptr) {
    *signature = foundSignature == nullptr ? std::string_view() : std::string_view(foundSignature);
  }
  return 0;
}

int32_t catalogueSymbol(int32_t id, std::string* symbol) {
  const CfCatalogue* record = messageCatalogue();
  if (record == nullptr) {
    return CLUSTFIT_HOST_NO_TABLE;
  }
  const char16_t* found = nullptr;
  const int32_t status = record->lookupSymbol(record, id, &found);
  if (status == 0 && symbol != nullptr) {
    *symbol = utf16ToUtf8(viewOf(found));
  }
  return status;
}

int32_t listCatalogue(std::vector<CatalogueEntry>* out, std::string* error) {
  const CfCatalogue* record = messageCatalogue(error);
  if (record == nullptr) {
    return CLUSTFIT_HOST_NO_TABLE;
  }
  out->clear();
  // Ids follow nextMessageId from 0 until it wraps to 0; the bound only guards against a
  // catalogue whose order loops.
  constexpr int32_t kMaxEntries = 1 << 20;
  int32_t id = 0;
  // Id 0 is both the start and the end mark, so the test comes after the step. With ids 0, 5, 9
  // the walk lists three entries and stops when 9 leads back to 0; the second has index 5, its id
  // and not its place in the list.
  do {
    CatalogueEntry entry;
    entry.index = id;
    const char16_t* text = nullptr;
    const char* signature = nullptr;
    const char16_t* symbol = nullptr;
    // An id that fails either lookup is left out, but the walk still steps on from it.
    if (record->lookupText(record, id, &text, &signature) == 0 &&
        record->lookupSymbol(record, id, &symbol) == 0) {
      entry.symbol = utf16ToUtf8(viewOf(symbol));
      entry.signature = signature == nullptr ? "" : signature;
      entry.text = utf16ToUtf8(viewOf(text));
      out->push_back(std::move(entry));
    }
    id = record->nextMessageId(record, id);
  } while (id > 0 && static_cast<int64_t>(out->size()) < kMaxEntries);
  return 0;
}

}  // namespace clustfit::kernel
