// The tray icon with its menu, and menus shown over a window. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

struct MenuItem {
  std::string id;       // reported to the handler when chosen; empty for a separator
  std::string text;     // empty with an empty id: a separator
  bool enabled = true;
  std::optional<bool> checked;  // a check item when set
  std::vector<MenuItem> submenu;
};

using MenuHandler = std::function<void(const std::string& item_id)>;

struct TrayOptions {
  std::string id = "main";
  std::string tooltip;
  // 32 x 32 RGBA pixels (the default window icon when empty).
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 32;
  std::vector<MenuItem> menu;
  // The entry a plain left click runs where the tray reports clicks (an XEmbed tray);
  // none: the click shows the menu.
  std::optional<std::string> click_item;
};

class TrayMenus {
 public:
  virtual ~TrayMenus() = default;

  virtual Status set_tray(const TrayOptions& options, MenuHandler on_item) = 0;
  virtual Status set_tray_tooltip(std::string_view tooltip) = 0;
  virtual Status remove_tray() = 0;
  // Shows a menu at the pointer over the window.
  virtual Status popup_menu(std::string_view window, const std::vector<MenuItem>& items, MenuHandler on_item) = 0;
};

}  // namespace quillmoth::platform
