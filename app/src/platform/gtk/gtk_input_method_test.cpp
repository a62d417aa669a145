#include "platform/gtk/gtk_input_method.h"

#include <gtest/gtest.h>

namespace quillmoth::platform::gtk {
namespace {

TEST(InputMethod, SimpleContextOnlyWhenGtkFallsToXimWithNoServerAnnounced) {
  using std::nullopt;
  struct Case {
    std::optional<std::string_view> gtk_im_module, xmodifiers;
    std::string_view would_pick;
    bool wanted;
  };
  const Case cases[] = {
      {nullopt, nullopt, "xim", true},
      {nullopt, "", "xim", true},
      {nullopt, "@im=none", "xim", true},
      {nullopt, "@im=NONE", "xim", true},
      {nullopt, "@im=", "xim", true},
      {"", nullopt, "xim", true},  // an empty variable names nothing
      // A server is announced: XIM has someone to talk to.
      {nullopt, "@im=fcitx", "xim", false},
      {nullopt, "@im=ibus", "xim", false},
      // The user's own choice stands, XIM included.
      {"xim", nullopt, "xim", false},
      {"ibus", nullopt, "ibus", false},
      // GTK picks something else: the ibus or fcitx module, or the simple one already.
      {nullopt, nullopt, "ibus", false},
      {nullopt, "@im=fcitx", "fcitx", false},
      {nullopt, nullopt, "gtk-im-context-simple", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simple_input_method_wanted(c.gtk_im_module, c.xmodifiers, c.would_pick), c.wanted)
        << c.gtk_im_module.value_or("(unset)") << " / " << c.xmodifiers.value_or("(unset)") << " / " << c.would_pick;
  }
}

}  // namespace
}  // namespace quillmoth::platform::gtk
