// The app's link routing: account links to the linking, the update link to
// the update check (the window brought forward), viewer links each to a
// viewer of their own; everything else is dropped without a word.
#include "menubar/services/link_router.h"

#include <boost/url/parse.hpp>

#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/files.h"
#include "base/process.h"
#include "menubar/services/launcher.h"

namespace qs::menubar {

LinkRoute link_route(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return LinkRoute::Ignored;
  const std::string scheme = ascii_lowercase(parsed->scheme());
  const std::string host = parsed->has_authority() ? ascii_lowercase(parsed->encoded_host()) : std::string();
  if (scheme == "quillstone-host" && host == "link") return LinkRoute::Account;
  if (Launcher::is_update_link(url)) return LinkRoute::Update;
  if (scheme == "quillstone" && (host == "connect" || host == "signed-in")) return LinkRoute::Viewer;
  return LinkRoute::Ignored;
}

Result<void> start_link_viewer(const std::string& program, const std::string& link) {
  auto null_device = open_dev_null();
  if (!null_device) return fail(null_device.error());
  auto pipe = make_pipe();
  if (!pipe) return fail(pipe.error());
  SpawnOptions options;
  options.argv = {program, "--link-stdin"};
  options.search_path = false;
  options.fds = {{0, pipe->read.get()}, {1, null_device->get()}, {2, null_device->get()}};
  auto child = spawn(options);
  if (!child) return fail(child.error());
  pipe->read.reset();
  // Reaped on a thread of its own when it ends; nothing waits for it.
  std::thread([viewer = std::move(*child)]() mutable { (void)viewer.wait(); }).detach();
  // A viewer that ended before reading makes the write fail with EPIPE
  // (the app ignores SIGPIPE).
  if (auto written = write_all(pipe->write.get(), link + "\n"); !written) return fail(written.error());
  pipe->write.reset();
  return {};
}

void Launcher::open_urls(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    switch (link_route(url)) {
      case LinkRoute::Account:
        if (platform_.flows.finish_link) platform_.flows.finish_link(url);
        break;
      case LinkRoute::Update:
        if (!ready) {
          pending_update_link = true;
          break;
        }
        // Asked for by the viewer: the check runs however recent the last.
        open_window(false);
        check_for_update();
        break;
      case LinkRoute::Viewer: {
        Result<void> started =
            platform_.open_link_in_viewer ? platform_.open_link_in_viewer(url) : Result<void>(fail("no viewer"));
        if (started) break;
        options_error = "Could not open the stream: " + started.error().to_string();
        surface_error();
        break;
      }
      case LinkRoute::Ignored:
        break;
    }
  }
}

}  // namespace qs::menubar
