// The links' state and notes in the list.

#include <map>

#include "controller_fixture.h"

namespace {

// Feeds a series of connection reports to one link and checks the column after each, then checks
// that a repeated report does not write at all.
TEST_F(ControllerTest, LinkStateShowsConnectionChangesOnTheStatusColumn) {
  struct Step {
    bool connected;
    const char* shown;
  };
  // A link that never connected keeps its "X"; then "O" on its first connection; "X" after a
  // loss; repeated reports change nothing.
  const Step steps[] = {{false, "X"}, {false, "X"}, {true, "O"}, {true, "O"},
                        {false, "X"}, {false, "X"}, {true, "O"}};
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  StartWithService();
  // The "X" is there before any report has come in, so the first two steps below leave it as it
  // is.
  ASSERT_EQ(m_view.Status("alpha"), "X");  // set by the start
  for (const auto& step : steps) {
    m_controller->OnLinkState(0, step.connected);
    EXPECT_EQ(m_view.Status("alpha"), step.shown) << "after " << step.connected;
  }

  // Changes are written only on a transition.
  m_controller->OnLinkState(0, false);
  // Plants a text the controller would not write. If the repeated "false" below wrote the column
  // again, the "?" would turn into "X"; it survives, and the change to "true" then replaces it.
  m_view.SetRowText(0, ListColumn::kStatus, "?");
  m_controller->OnLinkState(0, false);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kStatus), "?");
  m_controller->OnLinkState(0, true);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kStatus), "O");
}

// Reports can name a row that does not exist (7, with two rows in the list) or a row whose link is
// not running. Both are ignored and do not fail.
TEST_F(ControllerTest, LinkStateAndNoteForMissingRowsOrStoppedLinksChangeNothing) {
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", false)});
  StartWithService();
  m_controller->OnLinkState(7, true);
  m_controller->OnLinkNote(7);
  const int bravo = m_view.FindRow("bravo");
  m_controller->OnLinkState(static_cast<uint64_t>(bravo), true);  // no link for the row
  // The note belongs to alpha while the report names bravo's row, so nothing may appear there.
  m_backend.SetNote("alpha", "note");
  m_controller->OnLinkNote(static_cast<uint64_t>(bravo));
  EXPECT_EQ(m_view.Status("bravo"), "-");
  EXPECT_EQ(m_view.RowText(bravo, ListColumn::kNote), "");
}

TEST_F(ControllerTest, LinkNoteShowsTheLinksNoteWhenItHasOne) {
  SaveRecords({Record("alpha", "10.0.0.1", true)});
  StartWithService();
  m_controller->OnLinkNote(0);  // an empty note leaves the column
  EXPECT_EQ(m_view.RowText(0, ListColumn::kNote), "");
  m_backend.SetNote("alpha", "Can't connect to Zonal Event Link!");
  // The report carries just the row number. The text comes from the link itself, which is why the
  // note is set on the backend first.
  m_controller->OnLinkNote(0);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kNote), "Can't connect to Zonal Event Link!");
}

// The status column's colour follows each running link's level; stopped rows are off.
TEST_F(ControllerTest, RowHealthFollowsTheLinksLevel) {
  using health::HealthLevel;
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", true), Record("charlie", "10.0.0.3", false)});
  StartWithService();
  // Looks the row up by name each time, so the checks do not depend on where sorting has put it.
  auto level = [&](const char* name) { return m_view.rows.at(m_view.FindRow(name)).level; };
  EXPECT_EQ(level("alpha"), HealthLevel::kDown);  // started, nothing known yet
  EXPECT_EQ(level("charlie"), HealthLevel::kOff);
  m_backend.SetLevel("alpha", HealthLevel::kHealthy);
  m_backend.SetLevel("bravo", HealthLevel::kDegraded);
  // A level set on the backend reaches the list at the next timer tick, not by itself.
  m_controller->OnTimer();
  EXPECT_EQ(level("alpha"), HealthLevel::kHealthy);
  EXPECT_EQ(level("bravo"), HealthLevel::kDegraded);
  // Only changes are written.
  m_view.rows.at(m_view.FindRow("alpha")).level = HealthLevel::kDown;
  // The backend still reports alpha as healthy, the level written last, so this tick leaves the
  // planted kDown alone. The comparison is with what the controller wrote before, not with what
  // the view shows.
  m_controller->OnTimer();
  EXPECT_EQ(level("alpha"), HealthLevel::kDown);
  // Stopping the service turns the rows off at once, without waiting for a tick.
  m_controller->OnBridgeControl(kControlStopService);
  EXPECT_EQ(level("alpha"), HealthLevel::kOff);
  EXPECT_EQ(level("bravo"), HealthLevel::kOff);
  // One entry for the start and one for the stop; the timer ticks between them add none.
  EXPECT_EQ(m_backend.serviceStates, (std::vector<bool>{true, false}));
}

// Whoever reads the links' health without the window learns the configured links.
TEST_F(ControllerTest, ConfiguredLinksArePublishedAsTheyChange) {
  GrantAllRights();
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", false)});
  StartWithService();
  // Reduces the published list to name and enabled flag. The map makes the order irrelevant but
  // would also hide a name published twice, so the size of the list itself is checked at the end.
  auto published = [&] {
    std::map<std::string, bool> links;
    for (const auto& identity : m_backend.configured) links[identity.name] = identity.enabled;
    return links;
  };
  EXPECT_EQ(published(), (std::map<std::string, bool>{{"alpha", true}, {"bravo", false}}));
  // Ticking bravo while the service runs publishes the list again with its flag turned on.
  m_controller->OnTickBoxClick(m_view.FindRow("bravo"));
  EXPECT_EQ(published(), (std::map<std::string, bool>{{"alpha", true}, {"bravo", true}}));
  // The delete command asks first, so the "yes" has to be ready before it is called.
  m_view.answers = {true};
  m_view.selected = m_view.FindRow("alpha");
  m_controller->OnDelete();
  EXPECT_EQ(published(), (std::map<std::string, bool>{{"bravo", true}}));
  ASSERT_EQ(m_backend.configured.size(), 1u);
  // The device address and port are published as one text, joined by a colon.
  EXPECT_EQ(m_backend.configured[0].recorderAddress, "10.0.0.2:8080");
}

// A link reports by row number, so it has to be told when its row moves. Adding alpha sorts it in
// above bravo, which goes from row 0 to row 1.
TEST_F(ControllerTest, LinksLearnTheirNewRowWhenAnAddMovesThem) {
  GrantAllRights();
  SaveRecords({Record("bravo", "10.0.0.2", true)});
  StartWithService();
  m_view.dialogScripts = {[](ClientDialogRequest& request) {
    return ValidateClientFields({"alpha", "pw", "10.0.0.1", "80", "admin", "pw", 1}, request.mode,
                                request.record)
        .ok;
  }};
  m_controller->OnAdd();
  ASSERT_EQ(m_view.FindRow("bravo"), 1);
  FakeBackend::LinkFacts bravo;
  ASSERT_TRUE(m_backend.FindLive("bravo", bravo));
  EXPECT_EQ(bravo.row, 1u);
  // A report for row 1 now has to land on bravo. With the old number it would have gone to alpha's
  // row.
  m_controller->OnLinkState(1, true);
  EXPECT_EQ(m_view.Status("bravo"), "O");
}

}  // namespace
