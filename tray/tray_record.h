// The notification icon's shell record and mouse-report decoding, as pure
// functions so that they can be tested without a desktop.
//
// NotifyIconData is the first, 88-byte ANSI form of the shell's icon record:
// six 32-bit fields and a 64-byte tip. FillIconData builds it from the tray
// control's state before every add, modify and delete. DecodeTrayMouse turns a
// mouse report (the shell's message number carried as the horizontal
// coordinate of a mouse move, in twips) into one of the control's six events.
// No state, no locks: callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velonix {

struct NotifyIconData {
  std::uint32_t cbSize = 0;
  std::uint32_t hWnd = 0;
  std::uint32_t uID = 0;
  std::uint32_t uFlags = 0;
  std::uint32_t uCallbackMessage = 0;
  std::uint32_t hIcon = 0;
  std::array<char, 64> szTip{};
};
static_assert(sizeof(NotifyIconData) == 88, "the shell record is 88 bytes");

inline constexpr std::uint32_t NIM_ADD = 0;
inline constexpr std::uint32_t NIM_MODIFY = 1;
inline constexpr std::uint32_t NIM_DELETE = 2;
inline constexpr std::uint32_t NIF_MESSAGE = 1;
inline constexpr std::uint32_t NIF_ICON = 2;
inline constexpr std::uint32_t NIF_TIP = 4;
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr std::uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr std::uint32_t WM_RBUTTONDBLCLK = 0x0206;
inline constexpr double kTrayTwipsPerPixel = 15.0;

// The tip field built from the control's Tag (ANSI bytes, one per character):
// its first 63 characters, spaces at both ends removed, one NUL, and spaces up
// to the 64 bytes.
std::array<char, 64> MakeTip(std::string_view tag);

// The whole record: cbSize 88, the given window and icon handles, uID 1,
// uFlags 7 (message + icon + tip), uCallbackMessage 512 (mouse move), the tip.
NotifyIconData FillIconData(std::uint32_t window, std::uint32_t icon, std::string_view tag);

// The record for NIM_DELETE: cbSize 88, hWnd and uID 1 set in `data`, the rest
// left as it was.
NotifyIconData DeleteIconData(NotifyIconData data, std::uint32_t window);

// The control's events in their order of declaration; None for a report that
// raises nothing.
enum class TrayEvent {
  None,
  LeftDblClick,
  RightDblClick,
  LeftClickUp,
  RightClickUp,
  LeftClickDown,
  RightClickDown
};

// The event for a shell message number (515, 518, 514, 517, 513, 516; anything
// else, mouse moves included, is None).
TrayEvent TrayEventForMessage(long message);

// Decodes a mouse report: x in twips divided by twips per pixel, rounded to the
// nearest 16-bit integer (out of range gives None), looked up in the table.
TrayEvent DecodeTrayMouse(double x_twips, double twips_per_pixel = kTrayTwipsPerPixel);

const char* TrayEventName(TrayEvent event);

}  // namespace velonix
