// The focus modules as the shell holds them: one of each for the process, the
// departure counter shared by the session and the app-focus tracking.
#pragma once

#include <atomic>
#include <cstdint>

#include "fokus/app_focus.h"
#include "fokus/cover.h"
#include "fokus/session.h"

namespace fokus {

struct Fokus {
  Fokus(const Deps& deps, Marker& marker)
      : session(deps, marker, away_count), app_focus(deps, session, away_count), cover(deps) {}

  std::atomic<std::uint64_t> away_count{0};
  Session session;
  app_focus::Tracker app_focus;
  cover::Cover cover;
};

}  // namespace fokus
