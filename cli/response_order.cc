// Ordering fields of a categorical response. The engine turns a binary response's level index
// into the modelled indicator by its fields (eventLevel 0: 1 - index; another eventLevel: index;
// eventLevel -1 with orderKind -3: index unless referenceLevel is 1), so each request below is
// encoded as the combination that makes the promised level the one coded 1.
#include "cli/response_order.h"

#include <cstddef>

namespace clustfit::cli {

ResponseOrder orderResponse(const ResponseOrderRequest& request) {
  const int32_t n = request.levelCount;
  ResponseOrder order;
  order.ordered.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    order.ordered[static_cast<size_t>(i)] = request.descending ? n - 1 - i : i;
  const auto position = [&](int32_t ascending) {
    return request.descending ? n - 1 - ascending : ascending;
  };
  order.orderFlag = request.descending ? 1 : 0;
  const int32_t descendingKind = request.descending ? -3 : 0;

  if (request.multinomial) {
    order.eventLevel = 0;
    order.orderKind = descendingKind;
    order.referenceLevel = request.reference >= 0 ? position(request.reference) : n - 1;
    return order;
  }
  // Binary from here on; with fewer than two levels the engine stops at intake anyway.
  if (request.event >= 0) {
    const int32_t event = position(request.event);
    order.eventLevel = event;
    order.eventGiven = 1;
    order.orderKind = descendingKind;
    order.referenceLevel = n == 2 ? 1 - event : 0;
  } else if (request.reference >= 0) {
    order.eventLevel = -1;
    order.orderKind = -3;
    order.referenceLevel = position(request.reference);
  } else if (request.descending) {
    order.eventLevel = -1;
    order.orderKind = -3;
    order.referenceLevel = 1;
  } else {
    // The default: the first ordered level is modelled and the note suggests --descending.
    order.eventLevel = 0;
    order.orderKind = 0;
    order.referenceLevel = n >= 2 ? 1 : 0;
  }
  return order;
}

}  // namespace clustfit::cli
