// The key-code table and the modifier keys pressed ahead of a key.
#include "viewer/media/keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "host/input/keys.h"
#include "tests/support/case_name.h"

namespace qs::viewer::keys {
namespace {

// One row of the key-code table test: `expected` is compared whole with what `dom_code` returns,
// so `std::nullopt` demands that the code has no name, whether it is a gap such as 52 or lies past
// the end such as 127. `name` only labels the generated test.
struct CodeCase {
  const char* name;
  std::uint16_t code;
  std::optional<std::string_view> expected;
};

// Spot checks across every row of the table, the codes without a name and
// the codes past its end.
const CodeCase kCodes[] = {
    {"a", 0, "KeyA"},
    {"v", 9, "KeyV"},
    {"intl_backslash", 10, "IntlBackslash"},
    {"digit2", 19, "Digit2"},
    {"digit6_before_5", 22, "Digit6"},
    {"digit0", 29, "Digit0"},
    {"bracket_right", 30, "BracketRight"},
    {"quote", 39, "Quote"},
    {"space", 49, "Space"},
    {"backquote", 50, "Backquote"},
    {"none_52", 52, std::nullopt},
    {"meta_right", 54, "MetaRight"},
    {"control_left", 59, "ControlLeft"},
    {"shift_right", 60, "ShiftRight"},
    {"fn_none", 63, std::nullopt},
    {"none_66", 66, std::nullopt},
    {"none_68", 68, std::nullopt},
    {"numpad_add", 69, "NumpadAdd"},
    {"none_70", 70, std::nullopt},
    {"clear_is_numlock", 71, "NumLock"},
    {"none_77", 77, std::nullopt},
    {"f18", 79, "F18"},
    {"f19", 80, "F19"},
    {"numpad7", 89, "Numpad7"},
    {"f20", 90, "F20"},
    {"none_95", 95, std::nullopt},
    {"f3", 99, "F3"},
    {"f8", 100, "F8"},
    {"none_108", 108, std::nullopt},
    {"f10", 109, "F10"},
    {"context_menu", 110, "ContextMenu"},
    {"none_112", 112, std::nullopt},
    {"help_is_insert", 114, "Insert"},
    {"end", 119, "End"},
    {"f2", 120, "F2"},
    {"arrow_up", 126, "ArrowUp"},
    {"past_end_127", 127, std::nullopt},
    {"past_end_200", 200, std::nullopt},
    {"past_end_max", 65535, std::nullopt},
};

class DomCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(DomCodeTest, MapsTheVirtualKeyCode) {
  EXPECT_EQ(dom_code(GetParam().code), GetParam().expected);
}

// gtest needs test names that are unique and made of letters, digits and underscores, so a new
// row's `name` should keep to those.
INSTANTIATE_TEST_SUITE_P(Table, DomCodeTest, ::testing::ValuesIn(kCodes), [](const auto& info) { return test::case_name(info.index, info.param.name); });

TEST(DomCodeTable, NamesAreUniqueExceptNone) {
  std::set<std::string_view> seen;
  int named = 0;
  // Codes 0 to 126 are the table's whole range; 127 is the first one past its end, as the
  // `past_end_127` row checks.
  for (std::uint32_t c = 0; c < 127; ++c) {
    auto name = dom_code(static_cast<std::uint16_t>(c));
    if (!name) continue;
    ++named;
    // `insert` reports false in `second` for a name already seen, so a name given to two codes
    // fails here and is printed.
    EXPECT_TRUE(seen.insert(*name).second) << *name;
  }
  // The nine codes without a name are 52, 63, 66, 68, 70, 77, 95, 108 and 112, each with its own
  // row in `kCodes`, which leaves 118 names. Naming one of them means changing both places.
  EXPECT_EQ(named, 127 - 9);
}

// The host maps code names back to virtual key codes by position: wherever
// both sides name a code, the host's mapping undoes this one.
TEST(DomCodeTable, HostMapsEveryNameBackToItsCode) {
  int compared = 0;
  for (std::uint32_t c = 0; c < 127; ++c) {
    auto name = dom_code(static_cast<std::uint16_t>(c));
    if (!name) continue;
    auto back = host::input::key_from_code(*name, "");
    // A name the host does not know, or answers with something other than a virtual key code, is
    // passed over rather than failed.
    if (!back || !std::holds_alternative<std::uint16_t>(*back)) continue;
    EXPECT_EQ(std::get<std::uint16_t>(*back), c) << *name;
    ++compared;
  }
  // Without this floor the test would pass even if the host recognised no name at all. Of the 118
  // named codes, at most 18 may be skipped.
  EXPECT_GE(compared, 100);
}

// `code` is the key about to be pressed, `modifiers` the flags that come with it and `held` the
// codes already down. `expected` lists the keys to press first, and its order counts because
// vectors are compared element by element.
struct ModifierCase {
  const char* name;
  std::string code;
  Modifiers modifiers;
  std::set<std::string, std::less<>> held;
  std::vector<std::string_view> expected;
};

// A modifier counts as held from either side: in `only_unheld`, `ShiftRight` and `AltLeft` cover
// shift and alt, so just `ControlLeft` and `MetaLeft` remain. A held key without its flag adds
// nothing, and a key that is itself a modifier gets nothing pressed ahead of it, whatever the
// flags.
const ModifierCase kModifierCases[] = {
    {"command_nothing_held", "KeyC", {.meta = true}, {}, {"MetaLeft"}},
    {"command_right_held", "KeyC", {.meta = true}, {"MetaRight"}, {}},
    {"command_left_held", "KeyC", {.meta = true}, {"MetaLeft"}, {}},
    {"shift_and_command", "KeyC", {.shift = true, .meta = true}, {}, {"ShiftLeft", "MetaLeft"}},
    {"all_four_in_order", "KeyA", {true, true, true, true}, {}, {"ShiftLeft", "ControlLeft", "AltLeft", "MetaLeft"}},
    {"only_unheld", "KeyA", {true, true, true, true}, {"ShiftRight", "AltLeft"}, {"ControlLeft", "MetaLeft"}},
    {"no_flags", "KeyA", {}, {"ShiftLeft"}, {}},
    {"modifier_shift_left", "ShiftLeft", {true, true, true, true}, {}, {}},
    {"modifier_shift_right", "ShiftRight", {true, true, true, true}, {}, {}},
    {"modifier_control_left", "ControlLeft", {.control = true}, {}, {}},
    {"modifier_control_right", "ControlRight", {.shift = true}, {}, {}},
    {"modifier_alt_left", "AltLeft", {.meta = true}, {}, {}},
    {"modifier_alt_right", "AltRight", {.alt = true}, {}, {}},
    {"modifier_meta_left", "MetaLeft", {.meta = true}, {}, {}},
    {"modifier_meta_right", "MetaRight", {.shift = true, .meta = true}, {}, {}},
    {"caps_lock_is_no_modifier", "CapsLock", {.shift = true}, {}, {"ShiftLeft"}},
};

class SyntheticModifiersTest : public ::testing::TestWithParam<ModifierCase> {};

TEST_P(SyntheticModifiersTest, PressesTheMissingLeftKeys) {
  const auto& c = GetParam();
  EXPECT_EQ(synthetic_modifiers(c.code, c.modifiers, c.held), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntheticModifiersTest, ::testing::ValuesIn(kModifierCases),
                         [](const auto& info) { return test::case_name(info.index, info.param.name); });

}  // namespace
}  // namespace qs::viewer::keys
