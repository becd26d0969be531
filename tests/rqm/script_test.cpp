// The front end's script: steps as written, and the errors that name the
// step that cannot be read.
#include <gtest/gtest.h>

#include "tools/rqm/script.h"

namespace {

// Steps end at a semicolon or a line break, and blanks around them do not matter. Quotes are
// removed from the text, and a quoted empty text is a valid one for `type`. Verbs without a
// control report id 0, and the seconds of `wait` stay text, as in "2.5".
TEST(Script, StepsAreReadWithTheirControlAndText) {
  std::string error;
  auto steps = rqm::parseScript(
      "pick 1004 E:; type 1006 \"MY PLAYER\"; check 1008 off\nclick 1012;wait;wait 2.5; wait-for Complete; "
      "answer ok; type 1006 \"\"; close",
      error);
  ASSERT_TRUE(steps) << error;
  struct Expected {
    const char* verb;
    int id;
    const char* text;
  };
  const Expected expected[] = {{"pick", 1004, "E:"}, {"type", 1006, "MY PLAYER"}, {"check", 1008, "off"},
                               {"click", 1012, ""},  {"wait", 0, ""},            {"wait", 0, "2.5"},
                               {"wait-for", 0, "Complete"}, {"answer", 0, "ok"}, {"type", 1006, ""},
                               {"close", 0, ""}};
  // Asserted before the loop, which indexes `expected` by the position in `steps`.
  ASSERT_EQ(steps->size(), std::size(expected));
  for (std::size_t i = 0; i < steps->size(); ++i) {
    SCOPED_TRACE((*steps)[i].source);
    EXPECT_EQ((*steps)[i].verb, expected[i].verb);
    EXPECT_EQ((*steps)[i].id, expected[i].id);
    EXPECT_EQ((*steps)[i].text, expected[i].text);
  }
  // A ";" inside quotes is text.
  steps = rqm::parseScript("wait-for \"a; b\"", error);
  ASSERT_TRUE(steps);
  EXPECT_EQ((*steps)[0].text, "a; b");
}

// A good step goes before each bad one, so the message has to pick out the second step and not
// quote the whole script.
TEST(Script, ABadStepIsNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"click Start", "step \"click Start\": click needs a control id (a number)"},
      {"pick 1004", "step \"pick 1004\": pick needs the item to choose"},
      {"answer Maybe", "step \"answer Maybe\": no button \"Maybe\""},
      {"wait soon", "step \"wait soon\": wait takes a number of seconds"},
      {"close now", "step \"close now\": close takes nothing after it"},
      {"press 1012", "step \"press 1012\": unknown step"},
      {"wait-for", "step \"wait-for\": wait-for needs a text"},
  };
  for (const auto& [script, message] : cases) {
    std::string error;
    EXPECT_FALSE(rqm::parseScript(std::string("click 1012; ") + script, error)) << script;
    // rfind from position 0 tests for a prefix, so the message may go on after the part given
    // here.
    EXPECT_EQ(error.rfind(message, 0), 0u) << error;
  }
}

// The numbers are the Windows ids IDOK, IDCANCEL, IDYES and IDNO. Case does not matter, and 0
// stands for a name that is not accepted, as with "Close".
TEST(Script, ButtonsByName) {
  EXPECT_EQ(rqm::buttonId("OK"), 1);
  EXPECT_EQ(rqm::buttonId("cancel"), 2);
  EXPECT_EQ(rqm::buttonId("Yes"), 6);
  EXPECT_EQ(rqm::buttonId("No"), 7);
  EXPECT_EQ(rqm::buttonId("Close"), 0);
}

}  // namespace
