/*
 * Checks that the fields orderResponse fills in make the promised level the one that is modelled.
 * The fields are decoded twice, once by a local copy of the engine's coding rule and once by the
 * rule of the response-profile note. Both results are ordered positions, which are turned back
 * into level names through the permutation and compared with the same expected name. The
 * multinomial cases check the permutation, the descending flag and the reference position
 * directly.
 */
#include "cli/response_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clustfit::cli {
namespace {

// The engine's rule for a categorical response with at most two levels, written out here on its
// own: the modelled indicator y of an observation at level `index`.
int32_t modelledIndicator(const ResponseOrder& o, int32_t index) {
  // The order of the tests matters: eventLevel 0 and positive values decide alone, and orderKind
  // counts only at -1. An event at position 1 returns the index itself, so position 1 is coded 1.
  if (o.eventLevel == 0) return 1 - index;
  if (o.eventLevel != -1) return index;
  if (o.orderKind == -1) return index;
  if (o.orderKind == -3) return o.referenceLevel == 1 ? 1 - index : index;
  return 1 - index;
}

// The ordered index whose indicator is 1 (the level whose probability is modelled).
int32_t modelledIndex(const ResponseOrder& o) {
  // Stays -1 when neither position is coded 1, so callers must check the result before using it as
  // an index.
  int32_t found = -1;
  for (int32_t index = 0; index < 2; ++index) {
    const int32_t y = modelledIndicator(o, index);
    EXPECT_TRUE(y == 0 || y == 1);
    if (y == 1) {
      EXPECT_EQ(found, -1) << "both levels coded 1";
      found = index;
    }
  }
  return found;
}

// The response-profile note of a binary model: which level it says is modelled, and whether it
// is the note that suggests --descending (then `alternative` is the level it would give).
struct Note {
  bool suggestsDescending = false;
  int32_t modelled = -1;
  int32_t alternative = -1;
};

Note binaryNote(const ResponseOrder& o) {
  const int32_t r = o.referenceLevel;
  const int32_t m = 1 - r;
  Note note;
  // All three fields are needed to recognise the default: --event alone leaves orderFlag and
  // orderKind at 0, and --ref alone shows only in orderKind -3.
  if (o.orderFlag == 0 && o.orderKind == 0 && o.eventGiven == 0) {
    note.suggestsDescending = true;
    note.modelled = m;
    note.alternative = r;
  } else {
    note.modelled = o.eventGiven != 0 ? o.eventLevel : m;
  }
  return note;
}

const std::vector<std::string> kLevels = {"A", "B"};  // ascending

std::string textAt(const ResponseOrder& o, int32_t orderedIndex) {
  // Goes from ordered position to ascending index to name. With descending order the permutation
  // is {1, 0}, so position 0 gives "B".
  return kLevels[static_cast<size_t>(o.ordered[static_cast<size_t>(orderedIndex)])];
}

TEST(ResponseOrder, BinaryModelsThePromisedLevelAndTheNoteNamesIt) {
  struct Case {
    const char* name;
    bool descending;
    int32_t event;      // ascending index or -1
    int32_t reference;  // ascending index or -1
    const char* modelled;
    bool suggestsDescending;
    std::vector<std::string> order;
  };
  // Traced for descending with ref A: ascending index 0 becomes position 1, so referenceLevel is
  // 1, position 0 is coded 1, and ordered[0] = 1 is "B".
  const Case cases[] = {
      {"default: first ordered level", false, -1, -1, "A", true, {"A", "B"}},
      {"descending: first of the reversed order", true, -1, -1, "B", false, {"B", "A"}},
      {"event names the second level", false, 1, -1, "B", false, {"A", "B"}},
      {"event names the first level", false, 0, -1, "A", false, {"A", "B"}},
      {"descending, event A", true, 0, -1, "A", false, {"B", "A"}},
      {"descending, event B", true, 1, -1, "B", false, {"B", "A"}},
      {"ref A models B", false, -1, 0, "B", false, {"A", "B"}},
      {"ref B models A", false, -1, 1, "A", false, {"A", "B"}},
      {"descending, ref A models B", true, -1, 0, "B", false, {"B", "A"}},
      {"descending, ref B models A", true, -1, 1, "A", false, {"B", "A"}},
      {"event B with ref A agree", false, 1, 0, "B", false, {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseOrder o = orderResponse({.levelCount = 2,
                                           .multinomial = false,
                                           .descending = c.descending,
                                           .event = c.event,
                                           .reference = c.reference});
    // Fatal on failure, because textAt indexes the permutation without a bounds check.
    ASSERT_EQ(o.ordered.size(), 2u);
    EXPECT_EQ(textAt(o, 0), c.order[0]);
    EXPECT_EQ(textAt(o, 1), c.order[1]);
    const int32_t modelled = modelledIndex(o);
    ASSERT_GE(modelled, 0);
    EXPECT_EQ(textAt(o, modelled), c.modelled);
    const Note note = binaryNote(o);
    EXPECT_EQ(note.suggestsDescending, c.suggestsDescending);
    ASSERT_TRUE(note.modelled == 0 || note.modelled == 1);
    EXPECT_EQ(textAt(o, note.modelled), c.modelled);
  }
}

TEST(ResponseOrder, DefaultNoteOffersWhatDescendingDelivers) {
  const ResponseOrder plain = orderResponse({.levelCount = 2});
  const ResponseOrder reversed = orderResponse({.levelCount = 2, .descending = true});
  const Note note = binaryNote(plain);
  ASSERT_TRUE(note.suggestsDescending);
  // Compared by name because the positions differ: "B" is at position 1 in the plain order and at
  // position 0 in the reversed one.
  EXPECT_EQ(textAt(plain, note.alternative), textAt(reversed, modelledIndex(reversed)));
}

TEST(ResponseOrder, MultinomialReverseOrderAndReferenceLevel) {
  struct Case {
    const char* name;
    bool descending;
    int32_t reference;
    std::vector<int32_t> ordered;  // ascending indexes in ordered position
    int32_t referenceAscending;    // the level the generalized-logit note names
  };
  // With descending and ref 1 of four levels, the reference moves to position 4 - 1 - 1 = 2, and
  // ordered[2] is 1 again.
  const Case cases[] = {
      {"default: last level is the reference", false, -1, {0, 1, 2, 3}, 3},
      {"descending: the smallest level comes last", true, -1, {3, 2, 1, 0}, 0},
      {"ref names a level", false, 1, {0, 1, 2, 3}, 1},
      {"descending with ref", true, 1, {3, 2, 1, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseOrder o = orderResponse({.levelCount = 4,
                                           .multinomial = true,
                                           .descending = c.descending,
                                           .reference = c.reference});
    EXPECT_EQ(o.ordered, c.ordered);
    ASSERT_GE(o.referenceLevel, 0);
    ASSERT_LT(o.referenceLevel, 4);
    EXPECT_EQ(o.ordered[static_cast<size_t>(o.referenceLevel)], c.referenceAscending);
    EXPECT_EQ(o.orderFlag, c.descending ? 1 : 0);
  }
}

}  // namespace
}  // namespace clustfit::cli
