/*
 * Turns stored settings into a window placement, and the engine's queue changes into calls on the
 * window. ShowWindow reads the placement, applies it through PlaceWindow and then sets the minimum
 * size. ShowQueueChange keeps no state and picks the refresh calls by the kind of change.
 */
#include "window/window_services.h"

#include <limits>
#include <optional>
#include <string>

#include "store/task_rows.h"
#include "store/settings.h"

namespace vx {
namespace {

// A whole-number setting of section StartSet, or dflt when it is missing or
// not a whole number between low and high.
std::int64_t ReadPlacementSetting(const ServerSettings& settings, std::string_view name,
                                  std::int64_t dflt, std::int64_t low, std::int64_t high) {
  const std::optional<std::int64_t> value =
      ParseCount(settings.ReadServerSetting(kSectionStartSet, name, std::to_string(dflt)));
  // An out-of-range number gives the default, not the nearest limit: a WinState of 40000 with
  // default 0 gives 0, not 32767.
  return !value || *value < low || *value > high ? dflt : *value;
}

}  // namespace

WindowPlacement ReadWindowPlacement(const ServerSettings& settings) {
  const WindowPlacement d;
  constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  // The limits passed on here are what keep the narrowing cast from changing a value.
  const auto read32 = [&settings](std::string_view name, std::int32_t dflt) {
    return static_cast<std::int32_t>(
        ReadPlacementSetting(settings, name, dflt, kInt32Min, kInt32Max));
  };
  // Each field falls back on its own, so one unusable setting leaves the others as stored.
  WindowPlacement placement;
  placement.left = read32("MainLeft", d.left);
  placement.top = read32("MainTop", d.top);
  placement.width = read32("MainWidth", d.width);
  placement.height = read32("MainHeight", d.height);
  placement.state =
      static_cast<std::int16_t>(ReadPlacementSetting(settings, "WinState", d.state, -32768, 32767));
  return placement;
}

void WindowServices::ShowWindow(const ServerSettings& settings) {
  PlaceWindow(ReadWindowPlacement(settings));
  SetMinimumTrackSize(kMinimumWindowWidth, kMinimumWindowHeight);
}

void ShowQueueChange(WindowServices& window, engine::QueueChange what, bool queue_started) {
  switch (what) {
    case engine::QueueChange::kTaskList:
      // LoadTree ends with RefreshQueueView itself, so the lists need no second call here.
      window.LoadTree();
      return;
    case engine::QueueChange::kTaskRows:
      window.RefreshQueueView();
      return;
    case engine::QueueChange::kQueueState:
      window.EnableStartStopQueue(queue_started);
      window.RefBar();
      return;
  }
}

}  // namespace vx
