// Random text for names, ids and ICE credentials: characters drawn
// uniformly, without bias, from an alphabet, with the operating system's
// secure generator. The alphabets the programs use live here too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qs {

// The 52 ASCII letters.
inline constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The 62 ASCII letters and digits: what file names and temporary names use.
inline constexpr std::string_view kLettersAndDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// ICE's characters for a user fragment and password: letters, digits, '+'
// and '/'.
inline constexpr std::string_view kIceCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// `n` characters drawn from the bytes of `alphabet` (an ASCII alphabet). An
// empty alphabet gives an empty text. Aborts the program when the system's
// generator fails.
std::string random_text(std::size_t n, std::string_view alphabet);

}  // namespace qs
