// Two stored encoder limits in the encoder-limits.json list form, for the
// tests that read that file's text or the file itself.
#pragma once

#include <string>

namespace qs::host::local::testing {

inline const std::string kEntries =
    "[{\"hevc\":true,\"pixels\":8294400,\"fps\":60,\"recorded\":1700000000},"
    "{\"hevc\":false,\"pixels\":2073600,\"fps\":120,\"recorded\":0}]";

}  // namespace qs::host::local::testing
