// The links' state and notes in the list.

#include "controller_fixture.h"

namespace {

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
  ASSERT_EQ(m_view.Status("alpha"), "X");  // set by the start
  for (const auto& step : steps) {
    m_controller->OnLinkState(0, step.connected);
    EXPECT_EQ(m_view.Status("alpha"), step.shown) << "after " << step.connected;
  }

  // Changes are written only on a transition.
  m_controller->OnLinkState(0, false);
  m_view.SetRowText(0, ListColumn::kStatus, "?");
  m_controller->OnLinkState(0, false);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kStatus), "?");
  m_controller->OnLinkState(0, true);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kStatus), "O");
}

TEST_F(ControllerTest, LinkStateAndNoteForMissingRowsOrStoppedLinksChangeNothing) {
  SaveRecords({Record("alpha", "10.0.0.1", true), Record("bravo", "10.0.0.2", false)});
  StartWithService();
  m_controller->OnLinkState(7, true);
  m_controller->OnLinkNote(7);
  const int bravo = m_view.FindRow("bravo");
  m_controller->OnLinkState(static_cast<uint64_t>(bravo), true);  // no link for the row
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
  m_controller->OnLinkNote(0);
  EXPECT_EQ(m_view.RowText(0, ListColumn::kNote), "Can't connect to Zonal Event Link!");
}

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
  m_controller->OnLinkState(1, true);
  EXPECT_EQ(m_view.Status("bravo"), "O");
}

}  // namespace
