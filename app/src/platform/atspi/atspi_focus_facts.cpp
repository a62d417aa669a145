#include "platform/atspi/atspi_focus_facts.h"

#include <atspi/atspi-constants.h>

#include <optional>

namespace quillmoth::platform::atspi {

namespace {

bool has(std::uint64_t states, AtspiStateType s) { return (states >> static_cast<unsigned>(s)) & 1u; }

// The UI Automation control type a role plays; none where nothing fits.
std::optional<int> control_type_of(std::uint32_t role) {
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return 50000;  // Button
    case ATSPI_ROLE_CHECK_BOX:
      return 50002;  // CheckBox
    case ATSPI_ROLE_COMBO_BOX:
      return 50003;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_TERMINAL:
      return 50004;  // Edit
    case ATSPI_ROLE_LINK:
      return 50005;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return 50006;
    case ATSPI_ROLE_LIST_ITEM:
      return 50007;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return 50008;
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return 50009;
    case ATSPI_ROLE_MENU_BAR:
      return 50010;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return 50011;
    case ATSPI_ROLE_RADIO_BUTTON:
      return 50013;
    case ATSPI_ROLE_SCROLL_BAR:
      return 50014;
    case ATSPI_ROLE_SLIDER:
      return 50015;
    case ATSPI_ROLE_SPIN_BUTTON:
      return 50016;  // Spinner
    case ATSPI_ROLE_PAGE_TAB:
      return 50019;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
      return 50020;  // Text (static text)
    case ATSPI_ROLE_TOOL_BAR:
      return 50021;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return 50023;
    case ATSPI_ROLE_TREE_ITEM:
      return 50024;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      return 50030;  // Document
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return 50032;  // Window
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
      return 50033;  // Pane
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
      return 50035;  // HeaderItem
    case ATSPI_ROLE_TABLE:
      return 50036;
    case ATSPI_ROLE_SEPARATOR:
      return 50038;
    default:
      return std::nullopt;
  }
}

}  // namespace

FocusFacts focus_facts_of(const AccessibleFocus& focus) {
  FocusFacts facts;
  facts.control_type = control_type_of(focus.role);
  facts.enabled = has(focus.states, ATSPI_STATE_ENABLED);
  const bool read_only = has(focus.states, ATSPI_STATE_READ_ONLY);
  // A terminal widget seldom says EDITABLE, yet what is typed reaches its program.
  const bool editable =
      (has(focus.states, ATSPI_STATE_EDITABLE) || focus.role == ATSPI_ROLE_TERMINAL) && !read_only;
  facts.text_edit = editable;
  facts.value_read_only = !editable;
  return facts;
}

}  // namespace quillmoth::platform::atspi
