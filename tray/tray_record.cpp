#include "tray/tray_record.h"

#include <cmath>
#include <limits>

namespace velonix {

std::array<char, 64> MakeTip(std::string_view tag) {
  std::string_view tip = tag.substr(0, 63);
  const auto first = tip.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    tip = {};
  } else {
    tip = tip.substr(first, tip.find_last_not_of(' ') - first + 1);
  }
  std::array<char, 64> field;
  field.fill(' ');
  tip.copy(field.data(), tip.size());
  field[tip.size()] = '\0';
  return field;
}

NotifyIconData FillIconData(std::uint32_t window, std::uint32_t icon, std::string_view tag) {
  NotifyIconData data;
  data.cbSize = sizeof(NotifyIconData);
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_MOUSEMOVE;
  data.hIcon = icon;
  data.szTip = MakeTip(tag);
  return data;
}

NotifyIconData DeleteIconData(NotifyIconData data, std::uint32_t window) {
  data.cbSize = sizeof(NotifyIconData);
  data.hWnd = window;
  data.uID = 1;
  return data;
}

TrayEvent TrayEventForMessage(long message) {
  switch (message) {
    case WM_LBUTTONDBLCLK:
      return TrayEvent::LeftDblClick;
    case WM_RBUTTONDBLCLK:
      return TrayEvent::RightDblClick;
    case WM_LBUTTONUP:
      return TrayEvent::LeftClickUp;
    case WM_RBUTTONUP:
      return TrayEvent::RightClickUp;
    // The twin of RightClickDown; the main window handles neither.
    case WM_LBUTTONDOWN:
      return TrayEvent::LeftClickDown;
    case WM_RBUTTONDOWN:
      return TrayEvent::RightClickDown;
    default:
      return TrayEvent::None;
  }
}

TrayEvent DecodeTrayMouse(double x_twips, double twips_per_pixel) {
  if (!(twips_per_pixel > 0) || !std::isfinite(x_twips)) return TrayEvent::None;
  const double pixels = std::nearbyint(x_twips / twips_per_pixel);
  if (pixels < std::numeric_limits<std::int16_t>::min() ||
      pixels > std::numeric_limits<std::int16_t>::max()) {
    return TrayEvent::None;
  }
  return TrayEventForMessage(static_cast<long>(pixels));
}

const char* TrayEventName(TrayEvent event) {
  switch (event) {
    case TrayEvent::LeftDblClick:
      return "LeftDblClick";
    case TrayEvent::RightDblClick:
      return "RightDblClick";
    case TrayEvent::LeftClickUp:
      return "LeftClickUp";
    case TrayEvent::RightClickUp:
      return "RightClickUp";
    case TrayEvent::LeftClickDown:
      return "LeftClickDown";
    case TrayEvent::RightClickDown:
      return "RightClickDown";
    case TrayEvent::None:
      break;
  }
  return "None";
}

}  // namespace velonix
