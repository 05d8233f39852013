// The engine reports codes only; every code it knows must name the same entry in the
// catalogue plug-in.
#include "engine/host/message_codes.h"

#include <gtest/gtest.h>

#include <string>

#include "hostkernel/catalogue_client.h"

namespace clustfit {
namespace {

TEST(MessageCodes, EveryEngineCodeNamesItsCatalogueEntry) {
  int checked = 0;
  for (const MessageCodeName& entry : kMessageCodeNames) {
    SCOPED_TRACE(entry.symbol);
    std::string symbol;
    ASSERT_EQ(kernel::catalogueSymbol(entry.code - CLUSTFIT_MESSAGE_BASE, &symbol), 0);
    EXPECT_EQ(symbol, entry.symbol);
    ++checked;
  }
  EXPECT_EQ(checked, CLUSTFIT_MESSAGE_COUNT);
}

}  // namespace
}  // namespace clustfit
