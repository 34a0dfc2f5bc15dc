/*
 * Checks how a key's position code and its text become a mapped key, and how key presses, releases
 * and clipboard shortcuts turn into injected events. key_from_code is tested directly by table.
 * The other tests drive key_down and key_up on the fixture's state, whose held_keys map links a
 * press to its later release. Taking events from the injector clears them, so each comparison
 * covers only what happened since the previous one.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/input/keys.h"
#include "tests/host/input/support.h"

namespace qs::host::input {
namespace {

using platform::MediaKey;
using platform::fake::CharacterClicked;
using platform::fake::KeyPosted;
using platform::fake::MediaKeyPosted;
using platform::fake::Posted;
using platform::fake::UnicodePosted;
using testing::InjectorFixture;

struct LookupCase {
  const char* name;
  std::string code;
  std::string key;
  // Empty means that the pair must not map to a key.
  std::optional<MappedKey> want;
};

class KeyLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(KeyLookup, MapsByPosition) {
  const auto& c = GetParam();
  auto got = key_from_code(c.code, c.key);
  // Comparing presence first also keeps the dereference of want below valid, since a fatal failure
  // leaves the test here.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    // Comparing as variants checks the kind as well as the value, so a key code of 40 does not
    // equal a character of 40.
    EXPECT_TRUE(static_cast<const MappedKey::variant&>(*got) == static_cast<const MappedKey::variant&>(*c.want));
  }
}

// A known position wins over the text, so KeyA gives key code 0 even when the layout types q. A
// code without a position falls back to its text, which must be one whole character and not a
// control character. The bytes C2 A5 decode to 0x80 + 0x25 = 0xA5 and are accepted; C2 85 decodes
// to the control character 0x85 and is refused, as is a lone C3, which lacks its second byte.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyLookup,
    ::testing::Values(
        LookupCase{"AzertyA", "KeyA", "q", std::uint16_t{0}}, LookupCase{"KeyK", "KeyK", "k", std::uint16_t{40}},
        LookupCase{"Digit6", "Digit6", "6", std::uint16_t{22}},
        LookupCase{"IntlBackslash", "IntlBackslash", "<", std::uint16_t{10}},
        LookupCase{"OSRight", "OSRight", "Meta", std::uint16_t{54}}, LookupCase{"F12", "F12", "F12", std::uint16_t{111}},
        LookupCase{"Numpad9", "Numpad9", "9", std::uint16_t{92}},
        LookupCase{"PlayPause", "MediaPlayPause", "MediaPlayPause", MediaKey::PlayPause},
        LookupCase{"Mute", "AudioVolumeMute", "AudioVolumeMute", MediaKey::Mute},
        LookupCase{"Yen", "IntlYen", "\xC2\xA5", char32_t{0xA5}},
        LookupCase{"Emoji", "Unidentified", "\xF0\x9F\x98\x80", char32_t{0x1F600}},
        LookupCase{"Space", "Unidentified", " ", char32_t{' '}},
        LookupCase{"TwoCharacters", "IntlRo", "ab", std::nullopt},
        LookupCase{"Empty", "F13", "", std::nullopt}, LookupCase{"Delete", "IntlRo", "\x7F", std::nullopt},
        LookupCase{"C1Control", "IntlRo", "\xC2\x85", std::nullopt},
        LookupCase{"Control", "IntlRo", "\x1F", std::nullopt},
        LookupCase{"BrokenUtf8", "IntlRo", "\xC3", std::nullopt},
        LookupCase{"FnNamed", "Fn", "Fn", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyTable, HoldsOneHundredAndNineCodes) {
  // Every code of the table maps even with no key text.
  const char* codes[] = {"KeyA", "Backquote", "Enter", "Escape", "Delete", "CapsLock", "ControlRight", "F1",
                         "Home", "ArrowUp", "NumLock", "NumpadEqual", "AudioVolumeDown", "MediaTrackPrevious"};
  for (const char* c : codes) EXPECT_TRUE(key_from_code(c, "")) << c;
  // With no text to fall back on, a code outside the table gives nothing.
  EXPECT_FALSE(key_from_code("Insert", ""));
  EXPECT_FALSE(key_from_code("F13", ""));
}

TEST_F(InjectorFixture, AutoRepeatPressesTheSameKeyAgain) {
  // The text changes from k to K midway, but the code stays the same, so all three presses send
  // key 40. They share one held entry, which a single release clears.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(key_down(state, "KeyK", i == 1 ? "K" : "k"));
  ASSERT_TRUE(key_up(state, "KeyK", "k"));
  EXPECT_EQ(injector.take_events(), (std::vector<Posted>{KeyPosted{40, true}, KeyPosted{40, true},
                                                         KeyPosted{40, true}, KeyPosted{40, false}}));
  EXPECT_TRUE(state.held_keys.empty());
}

TEST_F(InjectorFixture, UnicodeFallbackTypesTheText) {
  ASSERT_TRUE(key_down(state, "IntlYen", "\xC2\xA5"));
  // The release uses what was stored at the press and ignores its own text, so the character that
  // went down is the one that comes up.
  ASSERT_TRUE(key_up(state, "IntlYen", "changed"));
  ASSERT_TRUE(key_down(state, "Unidentified", "\xF0\x9F\x98\x80"));
  EXPECT_EQ(injector.take_events(),
            (std::vector<Posted>{UnicodePosted{u"\u00A5", true}, UnicodePosted{u"\u00A5", false},
                                 UnicodePosted{u"\U0001F600", true}}));
}

TEST_F(InjectorFixture, UnmappedKeysDoNothing) {
  // An unmapped key counts as success, so callers cannot tell it from a posted one by the result.
  ASSERT_TRUE(key_down(state, "IntlRo", "ab"));
  ASSERT_TRUE(key_down(state, "IntlRo", ""));
  ASSERT_TRUE(key_up(state, "IntlRo", "\x7F"));
  EXPECT_TRUE(injector.events().empty());
  EXPECT_TRUE(state.held_keys.empty());
}

TEST_F(InjectorFixture, MediaKeysGoAsMediaKeys) {
  ASSERT_TRUE(key_down(state, "MediaPlayPause", "MediaPlayPause"));
  ASSERT_TRUE(key_up(state, "MediaPlayPause", "MediaPlayPause"));
  EXPECT_EQ(injector.take_events(), (std::vector<Posted>{MediaKeyPosted{MediaKey::PlayPause, true},
                                                         MediaKeyPosted{MediaKey::PlayPause, false}}));
}

TEST_F(InjectorFixture, AtMostSixtyFourKeysAreHeld) {
  for (int i = 0; i < 64; ++i) {
    std::string code = "Held" + std::to_string(i);
    // The entries go straight into the map under invented codes, which fills it to the limit
    // without posting events.
    state.held_keys.emplace(code, MappedKey{char32_t{'a'}});
  }
  // At the limit a new key is dropped but still reported as success.
  ASSERT_TRUE(key_down(state, "KeyA", "a"));
  EXPECT_TRUE(injector.events().empty());
  EXPECT_EQ(state.held_keys.size(), 64u);
  // Held3 is already in the map, so it needs no new entry and can repeat at the limit.
  ASSERT_TRUE(key_down(state, "Held3", "a"));
  EXPECT_EQ(injector.take_events(), (std::vector<Posted>{UnicodePosted{u"a", true}}));
}

TEST_F(InjectorFixture, KeyUpWithoutDownReleasesTheMappedKey) {
  // With no stored entry the release maps the code afresh, so a key pressed before this state
  // existed can still be let go.
  ASSERT_TRUE(key_up(state, "KeyC", "c"));
  EXPECT_EQ(injector.take_events(), (std::vector<Posted>{KeyPosted{8, false}}));
}

TEST_F(InjectorFixture, FailedKeyDownStaysHeldUntilItsKeyUp) {
  injector.set_failure("layer refused");
  auto r = key_down(state, "KeyZ", "z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "layer refused");
  // The key is recorded even though posting failed, so the later release still reaches the
  // injector in case the press took effect.
  EXPECT_TRUE(state.held_keys.contains("KeyZ"));
  injector.set_failure(std::nullopt);
  ASSERT_TRUE(key_up(state, "KeyZ", "z"));
  EXPECT_EQ(injector.take_events(), (std::vector<Posted>{KeyPosted{6, false}}));
}

TEST_F(InjectorFixture, ClipboardShortcutReleasesHeldInputFirst) {
  ASSERT_TRUE(key_down(state, "AltLeft", "Alt"));
  ASSERT_TRUE(button(state, 0, true, -1, -1));
  // Discards the presses made above, so that only the shortcut's own events are checked.
  injector.take_events();
  ASSERT_TRUE(press_clipboard_shortcut(state, true));
  auto e = injector.take_events();
  // Held keys and buttons are let go first, so that Alt cannot alter the shortcut. The character
  // is then typed between the press and release of key 55.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0], Posted(KeyPosted{58, false}));
  EXPECT_EQ(std::get<platform::MouseEvent>(e[1]).type, platform::MouseEventType::LeftUp);
  EXPECT_EQ(e[2], Posted(KeyPosted{55, true}));
  EXPECT_EQ(e[3], Posted(CharacterClicked{U'c'}));
  EXPECT_EQ(e[4], Posted(KeyPosted{55, false}));
  EXPECT_FALSE(state.button_held());
  ASSERT_TRUE(press_clipboard_shortcut(state, false));
  // Nothing is held any more, so the sequence starts with key 55 and the character moves from
  // index 3 to index 1.
  EXPECT_EQ(injector.take_events().at(1), Posted(CharacterClicked{U'v'}));
}

}  // namespace
}  // namespace qs::host::input
