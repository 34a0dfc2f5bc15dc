// A viewer's grant for `quillstone-host run` in process tests: the session
// the development issuer admitted, the realtime stand-in's address, a macOS
// host; and options for a small picture that decodes quickly.
#pragma once

#include <string>

#include "base/encoding.h"
#include "tests/host/agent/host_process.h"
#include "viewer/app/grant.h"
#include "viewer/session/options.h"

namespace qs::process_test {

inline viewer::Grant admitted_grant(ViewerSession& v, const RealtimeService& realtime) {
  viewer::Grant grant;
  grant.device = std::string(kDevice);
  grant.name = "Process Mac";
  grant.session = v.session_id();
  grant.channel = std::string(kChannel);
  grant.ticket = v.ticket();
  grant.key = base64_encode(ByteView(v.session_key().data(), v.session_key().size()));
  grant.realtime = {realtime.base_url(), "anon"};
  grant.platform = viewer::HostPlatform::macos;
  return grant;
}

// Loopback binds, at most 360 lines at 30 frames a second.
inline viewer::Options small_loopback_options() {
  viewer::Options options;
  options.bind = "127.0.0.1:0";
  options.max_fps = 30;
  options.auto_height = 360;
  options.max_height = 360;
  return options;
}

}  // namespace qs::process_test
