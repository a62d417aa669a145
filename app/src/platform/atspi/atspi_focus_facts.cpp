/*
 * Turns a focused accessible's role number and state bits into the facts the editability decision
 * works on. The role is looked up in a fixed table and the states are tested bit by bit,
 * independently of each other, so a role without a row still yields its state facts. Nothing is
 * shared or changed between calls.
 */
#include "platform/atspi/atspi_focus_facts.h"

#include <atspi/atspi-constants.h>

#include <optional>

namespace quillmoth::platform::atspi {

namespace {

// Moves the bit of `s` down to bit 0; `s` must be below 64, since a wider shift is undefined.
bool has_state(std::uint64_t states, AtspiStateType s) { return (states >> static_cast<unsigned>(s)) & 1u; }

// One row of the mapping. Several roles may share a control type, so it cannot be read backwards
// to a single role.
struct RoleControlType {
  AtspiRole role;
  int control_type;
};

// The UI Automation control type each role plays; a role not listed plays none.
constexpr RoleControlType kRoleControlTypes[] = {
    {ATSPI_ROLE_PUSH_BUTTON, 50000}, {ATSPI_ROLE_TOGGLE_BUTTON, 50000}, {ATSPI_ROLE_PUSH_BUTTON_MENU, 50000},  // Button
    {ATSPI_ROLE_CHECK_BOX, 50002},  // CheckBox
    {ATSPI_ROLE_COMBO_BOX, 50003},
    {ATSPI_ROLE_TEXT, 50004}, {ATSPI_ROLE_ENTRY, 50004}, {ATSPI_ROLE_PASSWORD_TEXT, 50004},
    {ATSPI_ROLE_EDITBAR, 50004}, {ATSPI_ROLE_TERMINAL, 50004},  // Edit
    {ATSPI_ROLE_LINK, 50005},
    {ATSPI_ROLE_IMAGE, 50006}, {ATSPI_ROLE_ICON, 50006},
    {ATSPI_ROLE_LIST_ITEM, 50007},
    {ATSPI_ROLE_LIST, 50008}, {ATSPI_ROLE_LIST_BOX, 50008},
    {ATSPI_ROLE_MENU, 50009}, {ATSPI_ROLE_POPUP_MENU, 50009},
    {ATSPI_ROLE_MENU_BAR, 50010},
    {ATSPI_ROLE_MENU_ITEM, 50011}, {ATSPI_ROLE_CHECK_MENU_ITEM, 50011}, {ATSPI_ROLE_RADIO_MENU_ITEM, 50011},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, 50011},
    {ATSPI_ROLE_RADIO_BUTTON, 50013},
    {ATSPI_ROLE_SCROLL_BAR, 50014},
    {ATSPI_ROLE_SLIDER, 50015},
    {ATSPI_ROLE_SPIN_BUTTON, 50016},  // Spinner
    {ATSPI_ROLE_PAGE_TAB, 50019},
    {ATSPI_ROLE_LABEL, 50020}, {ATSPI_ROLE_STATIC, 50020}, {ATSPI_ROLE_CAPTION, 50020},
    {ATSPI_ROLE_HEADING, 50020},  // Text (static text)
    {ATSPI_ROLE_TOOL_BAR, 50021},
    {ATSPI_ROLE_TREE, 50023}, {ATSPI_ROLE_TREE_TABLE, 50023},
    {ATSPI_ROLE_TREE_ITEM, 50024},
    {ATSPI_ROLE_DOCUMENT_FRAME, 50030}, {ATSPI_ROLE_DOCUMENT_WEB, 50030}, {ATSPI_ROLE_DOCUMENT_TEXT, 50030},
    {ATSPI_ROLE_DOCUMENT_EMAIL, 50030}, {ATSPI_ROLE_DOCUMENT_PRESENTATION, 50030},
    {ATSPI_ROLE_DOCUMENT_SPREADSHEET, 50030},  // Document
    {ATSPI_ROLE_FRAME, 50032}, {ATSPI_ROLE_WINDOW, 50032}, {ATSPI_ROLE_DIALOG, 50032},  // Window
    {ATSPI_ROLE_PANEL, 50033}, {ATSPI_ROLE_FILLER, 50033}, {ATSPI_ROLE_SCROLL_PANE, 50033},  // Pane
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, 50035}, {ATSPI_ROLE_TABLE_ROW_HEADER, 50035},
    {ATSPI_ROLE_COLUMN_HEADER, 50035}, {ATSPI_ROLE_ROW_HEADER, 50035},  // HeaderItem
    {ATSPI_ROLE_TABLE, 50036},
    {ATSPI_ROLE_SEPARATOR, 50038},
};

// The first matching row wins, so a second row for a role would have no effect. LINK gives 50005;
// PARAGRAPH has no row and gives none.
std::optional<int> control_type_of(std::uint32_t role) {
  for (const auto& entry : kRoleControlTypes) {
    if (static_cast<std::uint32_t>(entry.role) == role) return entry.control_type;
  }
  return std::nullopt;
}

}  // namespace

FocusFacts focus_facts_of(const AccessibleFocus& focus) {
  FocusFacts facts;
  facts.control_type = control_type_of(focus.role);
  // Kept apart from the editing facts: a disabled field with EDITABLE still reports text_edit, and
  // the decision has to weigh both.
  facts.enabled = has_state(focus.states, ATSPI_STATE_ENABLED);
  const bool read_only = has_state(focus.states, ATSPI_STATE_READ_ONLY);
  // A terminal widget seldom says EDITABLE, yet what is typed reaches its program.
  const bool editable =
      (has_state(focus.states, ATSPI_STATE_EDITABLE) || focus.role == ATSPI_ROLE_TERMINAL) && !read_only;
  // These two are always opposites. An entry with EDITABLE gets 50004, text_edit true and
  // value_read_only false; adding READ_ONLY flips both flags and leaves the type.
  facts.text_edit = editable;
  facts.value_read_only = !editable;
  return facts;
}

}  // namespace quillmoth::platform::atspi
