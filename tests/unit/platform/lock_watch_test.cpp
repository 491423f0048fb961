// The grab watchdog's decisions, and which key actions count as grab-breaking.
#include "platform/lock_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using platform::lock_watch::breaks_grabs;
using platform::lock_watch::kGraceMs;
using platform::lock_watch::next;
using platform::lock_watch::Seen;
using platform::lock_watch::Step;
using platform::lock_watch::KeySlot;
using platform::lock_watch::to_restore;

// One watchdog scenario: its description, the state observed, and the step expected.
struct Case {
  const char* what;
  Seen seen;
  Step step;
};

// Takes the state fields by position so each table row fits on one line; the argument order
// follows the assignments below.
Seen make(bool own, bool button, bool viewable, bool foreign, bool lost, std::int64_t lost_ms) {
  Seen s;
  s.own_grab_elsewhere = own;
  s.button_down = button;
  s.viewable = viewable;
  s.focus_foreign = foreign;
  s.lost = lost;
  s.lost_for_ms = lost_ms;
  return s;
}

TEST(LockWatch, Decisions) {
  // The cases show the precedence. An own grab elsewhere means Wait, until the grab has been lost
  // for kGraceMs or longer (then Interrupted). A held button means GrabKeyboard, even with foreign
  // focus, unless the grab is lost, which gives Regrab. A hidden window means Restore until the
  // loss reaches kGraceMs. Foreign focus gives TakeFocus, even while lost. Otherwise the answer is
  // Regrab.
  const Case cases[] = {
      {"all well: refresh the grab", make(false, false, true, false, false, 0), Step::Regrab},
      {"own popup holds the seat", make(true, false, true, false, false, 0), Step::Wait},
      {"own popup, grab lost long ago", make(true, false, true, false, true, kGraceMs), Step::Interrupted},
      {"button held: the keyboard, not the page's drag", make(false, true, true, false, false, 0), Step::GrabKeyboard},
      {"button held but the grab is lost", make(false, true, true, false, true, 10), Step::Regrab},
      {"hidden window", make(false, false, false, false, false, 0), Step::Restore},
      {"hidden, still within grace", make(false, false, false, false, true, kGraceMs - 1), Step::Restore},
      {"hidden past grace", make(false, false, false, false, true, kGraceMs), Step::Interrupted},
      {"focus on another client", make(false, false, true, true, false, 0), Step::TakeFocus},
      {"focus elsewhere while a button is held", make(false, true, true, true, false, 0), Step::GrabKeyboard},
      {"lost and focus elsewhere", make(false, false, true, true, true, 200), Step::TakeFocus},
  };
  for (const auto& c : cases) EXPECT_EQ(next(c.seen), c.step) << c.what;
}

TEST(LockWatch, GrabBreakingActions) {
  struct Action {
    std::uint8_t type;
    std::string data;
    bool breaks;
  };
  // Only type 0x86 with 7-byte data can break grabs. The name match ignores case but needs the
  // trailing NUL, so "Ungrabx" does not count, and empty data never breaks grabs.
  const Action actions[] = {
      {0x86, std::string("Ungrab\0", 7), true},
      {0x86, std::string("ClsGrb\0", 7), true},
      {0x86, std::string("UNGRAB\0", 7), true},
      {0x86, std::string("PrGrbs\0", 7), false},  // prints the grabs: harmless
      {0x86, std::string("+VMode\0", 7), false},
      {0x86, std::string("Ungrabx", 7), false},
      {0x00, std::string("Ungrab\0", 7), false},  // not a private action
      {0x86, std::string("", 0), false},
  };
  for (const auto& a : actions) EXPECT_EQ(breaks_grabs(a.type, a.data), a.breaks) << a.data;
}

TEST(LockWatch, KeyActionsThatGoBack) {
  // Slots are equal only when all three fields are equal; other_keyboard differs from divide in
  // its first field alone.
  const KeySlot divide{3, 106, 0}, multiply{3, 63, 0}, other_keyboard{9, 106, 0};
  struct Case {
    const char* what;
    std::vector<KeySlot> taken_out;  // oldest first
    std::vector<KeySlot> empty_now;
    std::vector<std::size_t> back;
  };
  // to_restore returns indices into taken_out, newest first, of slots that are empty now, each
  // slot once. {divide, multiply, divide} gives {2, 1}: the latest divide, then multiply.
  const Case cases[] = {
      {"taken out once, still empty", {divide, multiply}, {divide, multiply}, {1, 0}},
      {"a map loaded since put its own action there", {divide, multiply}, {multiply}, {1}},
      {"taken out again after a reload: the newest goes back, once", {divide, multiply, divide}, {divide, multiply},
       {2, 1}},
      {"the same key of another keyboard is its own slot", {divide, other_keyboard}, {divide, other_keyboard}, {1, 0}},
      {"nothing taken out", {}, {divide}, {}},
  };
  for (const auto& c : cases) {
    // Stands for "this slot has no action now" as seen by to_restore.
    const auto empty = [&](const KeySlot& s) {
      return std::find(c.empty_now.begin(), c.empty_now.end(), s) != c.empty_now.end();
    };
    EXPECT_EQ(to_restore(c.taken_out, empty), c.back) << c.what;
  }
}

}  // namespace
