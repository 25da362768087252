// The metrics of a scrape made from kept shares: after any sequence of changes the text is the
// one made from scratch, and only the links that changed are made anew.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "bridge/health/health_registry.h"
#include "bridge/health/metrics_renderer.h"
#include "bridge/health/metrics_text.h"

namespace {

using namespace std::chrono_literals;
using health::LinkHealth;
using health::Moment;

// Fixed throughout these tests: the records take their event times from it, while the scrape's
// moment moves separately through the listing's takenAt.
Moment g_now = Moment(std::chrono::seconds(1'700'000'000));
Moment TestNow() { return g_now; }

// Here the second argument is the family, since a test changes it to see the identity noticed; the
// link is always enabled.
health::LinkIdentity Identity(std::string name, std::string family = "raysharp") {
  return {std::move(name), std::move(family), "127.0.0.2:80", "127.0.0.1:5610", true};
}

std::shared_ptr<LinkHealth> Record(std::string name) {
  auto record = std::make_shared<LinkHealth>(Identity(std::move(name)));
  record->SetClockForTest(TestNow);
  return record;
}

// The text the same listing gives when every link is made anew.
std::string FromScratch(const health::BridgeListing& listing, const health::ProcessMetrics& process) {
  // The variable hides the namespace of the same name only for plain use; before "::" the compiler
  // looks for namespaces and types alone, so health::ListedLink below still works.
  health::BridgeHealth health;
  health.version = listing.version;
  health.serviceOn = listing.serviceOn;
  health.startedAt = listing.startedAt;
  health.takenAt = listing.takenAt;
  // The snapshots are taken for the listing's own moment, the one the renderer uses too; with
  // another one the tamper channels could differ between the two texts.
  for (const health::ListedLink& listed : listing.links) health.links.push_back(health::SnapshotOf(listed, listing.takenAt));
  return health::MetricsText(health, process);
}

// Equal texts, or the first line where they part (a megabyte of both would say nothing).
::testing::AssertionResult SameText(const std::string& made, const std::string& expected) {
  if (made == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < made.size() && at < expected.size() && made[at] == expected[at]) ++at;
  // Searching from one before the difference finds the line's start even when the texts part at a
  // newline. At position 0 there is nothing before it to search.
  const size_t line = expected.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  // When no newline follows, find gives npos and the length becomes huge; substr then simply stops
  // at the end of the text.
  return ::testing::AssertionFailure() << "made:     " << made.substr(from, made.find('\n', at) - from)
                                       << "\nexpected: " << expected.substr(from, expected.find('\n', at) - from);
}

TEST(MetricsRenderer, KeepsTheSharesOfUnchangedLinksAndMatchesATextMadeFromScratch) {
  health::HealthRegistry registry("9.9");
  registry.Configure({Identity("alpha"), Identity("bravo"), Identity("charlie"), Identity("delta")});
  registry.SetServiceOn(true);
  // delta gets no record, so the first scrape must also make the share of a link that does not
  // run.
  std::shared_ptr<LinkHealth> alpha = Record("alpha"), bravo = Record("bravo"), charlie = Record("charlie");
  for (const auto& record : {alpha, bravo, charlie}) registry.Attach(record);
  health::ProcessMetrics process;
  // One renderer for all the steps, since the shares it keeps from scrape to scrape are what is
  // being tested.
  health::MetricsRenderer renderer;

  struct Step {
    const char* what;
    std::function<void()> change;
    size_t remade;
    // Without a value the step is scraped at the same moment as the one before it.
    std::optional<Moment> at = std::nullopt;  // the scrape's moment from here on; time only goes forward
  };
  // Each step counts the links made anew since the scrape before, so the order matters. Process
  // counters and the service state change the text without touching a link's share: 0. The tamper
  // channel leaves by time alone, with no change in the record's count, and must still cost 1. A
  // link that is dropped costs 0, but 1 when it comes back, because its share was not kept.
  const Step steps[] = {
      {"the first scrape makes every link", [] {}, 4},
      {"nothing changed", [] {}, 0},
      {"process counters alone", [&] { process.PushReceived(); }, 0},
      {"a station side registers", [&] { alpha->StationRegistered(); }, 1},
      {"two links change", [&] { alpha->RecorderUp(), bravo->AlarmForwarded(health::AlarmKind::kMotion); }, 2},
      {"disks reported", [&] { bravo->Disks(2, {{2, "full"}}); }, 1},
      {"the same disks again", [&] { bravo->Disks(2, {{2, "full"}}); }, 0},
      {"the same alarms again", [&] { charlie->ActiveAlarms(0, 0); }, 0},
      {"a recorder fails", [&] { charlie->RecorderFailed("login failed (HTTP 401)", 5s); }, 1},
      {"a tamper alarm", [&] { alpha->TamperReported(0b10); }, 1},
      {"while it is shown", [] {}, 0, g_now + LinkHealth::kTamperShownFor - 1s},
      {"it leaves the list by time alone", [] {}, 1, g_now + LinkHealth::kTamperShownFor},
      {"and stays out", [] {}, 0, g_now + LinkHealth::kTamperShownFor + 1s},
      {"a link's identity changes in the window",
       [&] {
         registry.Configure({Identity("alpha"), Identity("bravo", "uniview"), Identity("charlie"), Identity("delta")});
       },
       1},
      {"a link starts again with a record whose count reached the old one's",
       [&] {
         // The new record is brought up to at least the old one's count, so a renderer that
         // compared counts alone could take the old share for a current one. The record itself
         // must be compared as well.
         auto again = Record("charlie");
         while (again->Changes() < charlie->Changes()) again->AlarmReceived();
         // The old record is still held by charlie here, so the new one cannot be given the same
         // address.
         registry.Attach(again);
         charlie = again;
       },
       1},
      {"a link stops", [&] { registry.Detach(alpha.get()); }, 1},
      {"a link is no longer configured",
       [&] { registry.Configure({Identity("alpha"), Identity("bravo", "uniview"), Identity("charlie")}); }, 0},
      {"it comes back", [&] {
         registry.Configure({Identity("alpha"), Identity("bravo", "uniview"), Identity("charlie"), Identity("delta")});
       }, 1},
      {"the service stops", [&] { registry.SetServiceOn(false); }, 0},
  };
  Moment now = g_now;
  for (const Step& step : steps) {
    step.change();
    now = step.at.value_or(now);
    health::BridgeListing listing = registry.Listing();
    // Replaces the time the registry put in, so that the step's moment decides for both texts what
    // is still shown.
    listing.takenAt = now;
    const std::string text = renderer.Render(listing, process);
    // Equal texts alone would not show whether shares were kept, as a renderer making every link
    // anew would pass as well; this count shows it.
    EXPECT_EQ(renderer.LastRemade(), step.remade) << step.what;
    EXPECT_TRUE(SameText(text, FromScratch(listing, process))) << step.what;
  }
}

// The window keys its links by name, so a name is never listed twice; if it were, each entry
// still shows its own link.
TEST(MetricsRenderer, ANameListedTwiceShowsEachEntry) {
  health::BridgeListing listing;
  listing.version = "9.9";
  listing.takenAt = g_now;
  auto up = Record("same");
  up->StationRegistered();
  // The same name once with a record and once without, and with different families, so a share
  // kept by name alone would show up in the wrong entry.
  listing.links = {{Identity("same"), up}, {Identity("same", "uniview"), nullptr}};
  health::ProcessMetrics process;
  health::MetricsRenderer renderer;
  // The second scrape matters most: only then are there kept shares that could be mixed up between
  // the two entries.
  for (int scrape = 0; scrape < 2; ++scrape) {
    EXPECT_TRUE(SameText(renderer.Render(listing, process), FromScratch(listing, process))) << scrape;
  }
}

}  // namespace
